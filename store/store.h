#pragma once
// The model store: records kept in named buckets of one store file.
//
// Each record kind lives in its own top-level bucket (named by Bucket()); each record is one
// entry keyed by Identifier(), its value the record's complete encoded stream (a definition
// followed by the value). Every operation is one transaction on the file; nothing is cached.
//
// Thread-safety: Open and Close run during start-up and shut-down only, while no other thread
// uses the store; the handle they set is read-only in between. Insert, Update, Delete, Get and
// GetAll may be called from many threads at once: the key/value store runs one write
// transaction at a time and lets readers see the last commit. Records passed in belong to the
// caller and must not be shared between threads during a call.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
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

// Opens (creating with mode 0640 when absent) the store file and keeps the handle.
Error Open(const std::string& filePath);
// Closes the handle; later operations fail with "database not open" (kInvalidArgument).
Error Close();

// Names the state of the open store file: it changes with every commit and with every Open,
// so a value computed from the store's records may be reused while the version stays equal.
struct Version {
  uint64_t open = 0;    // which Open the file came from
  uint64_t commit = 0;  // the last commit's transaction id
  friend bool operator==(const Version&, const Version&) = default;
};
Result<Version> CurrentVersion();

// Writes m under its identifier in its bucket (made when absent), after m.Validate() (whose
// error is returned as it is). Insert refuses a stored identifier with kAlreadyExists
// ("Already found in store"), Update an absent one with kNotFound ("Not found in store"); an
// empty or too large identifier or bucket name is kInvalidArgument. A failed write changes
// nothing in the file.
Error Insert(Model& m);
Error Update(Model& m);
// Removes m's record if stored (an absent one is no error); its bucket is made when absent.
Error Delete(Model& m);

// What PutAll did.
struct PutAllCounts {
  size_t added = 0;      // records whose identifier was not stored
  size_t changed = 0;    // records stored under their identifier with other bytes
  size_t unchanged = 0;  // records stored with the same bytes (not written again)
  size_t deleted = 0;    // records removed by replace_all
};
// Stores every record of ms in one write transaction, all of the kind of prototype: each is
// validated first (its error is returned and nothing is written), then inserted or replaced
// under its identifier. With replace_all every other record in the bucket is deleted too (an
// empty ms then empties the bucket). All or nothing: on any error the file keeps its last
// commit. Two records of ms with one identifier are refused with kInvalidArgument.
Result<PutAllCounts> PutAll(const Model& prototype, const std::vector<Model*>& ms, bool replace_all);

struct GetResult {
  bool found = false;
  Error err;
};
// Loads the record stored under id in m's bucket into m.
GetResult Get(const std::string& id, Model& m);
// Every record in tpe's bucket, each decoded into a fresh record of tpe's kind, in key order.
Result<std::vector<std::unique_ptr<Model>>> GetAll(const Model& tpe);

// One complete stream (definition, then value) for m.
Result<std::string> encodeModel(Model& m);
// Decodes the first value of bs into m.
Error decodeModel(std::string_view bs, Model& m);

}  // namespace merovane::store
