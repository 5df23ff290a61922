#pragma once
// The model store: records kept in named buckets of one store file.
//
// Each record kind lives in its own top-level bucket (named by Bucket()); each record is one
// entry keyed by Identifier(), its value the record's complete encoded stream (a definition
// followed by the value). Every operation is one transaction on the file; nothing is cached.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kvstore/db.h"
#include "valuecodec/valuecodec.h"

namespace merovane::store {

// What the store requires of a record.
class Model {
 public:
  virtual ~Model() = default;
  // Name of the bucket holding records of this kind.
  virtual std::string Bucket() const = 0;
  // The record's key inside its bucket; may update the record.
  virtual std::string Identifier() = 0;
  // None when the record may be written.
  virtual Error Validate() const = 0;

  // The record's type name and string fields, for the value encoding.
  virtual valuecodec::Record Fields() = 0;
  // A fresh, empty record of the same kind (GetAll fills one per stored entry).
  virtual std::unique_ptr<Model> NewEmpty() const = 0;
};

// Names the state of an open store file: it changes with every commit and with every Open,
// so a value computed from the store's records may be reused while the version stays equal.
struct Version {
  uint64_t open = 0;    // which Open of this store the file came from
  uint64_t commit = 0;  // the last commit's transaction id
  friend bool operator==(const Version&, const Version&) = default;
};

// What PutAll did.
struct PutAllCounts {
  size_t added = 0;      // records whose identifier was not stored
  size_t changed = 0;    // records stored under their identifier with other bytes
  size_t unchanged = 0;  // records stored with the same bytes (not written again)
  size_t deleted = 0;    // records removed by replace_all
};

// The records of one store file. A Store starts without a file, when every operation fails
// with "database not open" (kInvalidArgument); Open gives it one, or it wraps a key/value
// store that is open already (the store tool opens its files its own way).
//
// Thread-safety: Open and Close run while no other thread uses the store (start-up,
// shut-down); in between, every other operation may be called from many threads at once: the
// key/value store runs one write transaction at a time and lets readers see the last commit.
// Records passed in belong to the caller and must not be shared between threads during a
// call.
class Store {
 public:
  Store() = default;
  explicit Store(std::unique_ptr<kvstore::DB> db);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating with mode 0640 when absent) the store file, in place of any file held
  // before (which must be closed). On failure the store holds no file.
  Error Open(const std::string& filePath);
  // Closes the file; later operations get the key/value store's error for a closed file
  // ("database not open", kInvalidArgument).
  Error Close();

  Result<Version> CurrentVersion() const;

  // Writes m under its identifier in its bucket (made when absent), after m.Validate() (whose
  // error is returned as it is). Insert refuses a stored identifier with kAlreadyExists
  // ("Already found in store"), Update an absent one with kNotFound ("Not found in store");
  // an empty or too large identifier or bucket name is kInvalidArgument. A failed write
  // changes nothing in the file.
  Error Insert(Model& m);
  Error Update(Model& m);
  // Removes m's record if stored (an absent one is no error); its bucket is made when absent.
  Error Delete(Model& m);

  // Stores every record of ms in one write transaction, all of the kind of prototype: each
  // is validated first (its error is returned and nothing is written), then inserted or
  // replaced under its identifier. With replace_all every other record in the bucket is
  // deleted too (an empty ms then empties the bucket). All or nothing: on any error the file
  // keeps its last commit. Two records of ms with one identifier are refused with
  // kInvalidArgument.
  Result<PutAllCounts> PutAll(const Model& prototype, const std::vector<Model*>& ms,
                              bool replace_all);

  // Loads the record stored under id in m's bucket into m; the value says whether there was
  // one (m is left as it was when not).
  Result<bool> Get(const std::string& id, Model& m) const;
  // Every record in prototype's bucket, each decoded into a fresh record of its kind, in key
  // order.
  Result<std::vector<std::unique_ptr<Model>>> GetAll(const Model& prototype) const;

  // Calls visit with the key and the stored bytes of each entry of bucket, in key order and
  // in one read transaction; a nested bucket comes with a value whose data() is null. The
  // first error of visit ends the walk and is returned. A missing bucket has no entries.
  // The bytes belong to the transaction: copy or decode them inside visit.
  Error ForEachEntry(const std::string& bucket,
                     const std::function<Error(std::string_view key, std::string_view value)>&
                         visit) const;

 private:
  std::unique_ptr<kvstore::DB> db_;
  // Counts the successful Opens of this store, so that versions of different files never
  // compare equal.
  uint64_t opens_ = 0;
};

// One complete stream (definition, then value) for m.
Result<std::string> encodeModel(Model& m);
// Decodes the first value of bs into m.
Error decodeModel(std::string_view bs, Model& m);

}  // namespace merovane::store
