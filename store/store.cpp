/*
 * Keeps model records in a key/value store file. Every operation first checks for a handle and
 * then runs inside one View or Update transaction; an error returned from an Update callback
 * discards that transaction, so a failed write changes nothing in the file. Records become bytes
 * through encodeModel and come back through decodeModel, both driven by the record's Fields.
 * Insert and Update share WriteRecord, and GetAll walks a bucket through ForEachEntry. opens_
 * counts successful opens and is paired with the transaction id in each Version.
 */
#include "store/store.h"

#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "kvstore/db.h"

namespace merovane::store {

namespace {

// The error of every operation while no store file is open, as the key/value store words it.
Error NotOpen() { return Error::InvalidArgument("database not open"); }

}  // namespace

// A handle passed in counts as the first open, so the versions of a wrapped store have a non-zero
// open.
Store::Store(std::unique_ptr<kvstore::DB> db) : db_(std::move(db)), opens_(db_ ? 1 : 0) {}

Store::~Store() = default;

Error Store::Open(const std::string& filePath) {
  kvstore::Options options;
  options.lock_timeout = std::chrono::seconds(1);
  options.read_only = false;
  options.no_grow_sync = false;
  options.mmap_flags = 0;
  auto opened = kvstore::DB::Open(filePath, 0640, options);
  if (opened.err) {
    // Drops any earlier handle, so after a failed open every operation reports "database not
    // open"; opens_ is left unchanged.
    db_.reset();
    return opened.err;
  }
  db_ = std::move(opened.value);
  // Counted only after success: two opens of the same file get different open numbers even when
  // the commit id repeats.
  ++opens_;
  return Error();
}

Result<Version> Store::CurrentVersion() const {
  Result<Version> result;
  if (!db_) {
    result.err = NotOpen();
    return result;
  }
  result.err = db_->View([&](kvstore::Tx& tx) -> Error {
    // The id of the read transaction identifies the last commit it can see, so reading alone does
    // not change the version.
    result.value = Version{opens_, tx.ID()};
    return Error();
  });
  return result;
}

Error Store::Close() {
  // The handle stays, closed, so that later operations get the key/value store's own error.
  if (!db_) return NotOpen();
  return db_->Close();
}

namespace {

// Insert and Update: the same write, told apart by whether the key must be new or present.
Error WriteRecord(kvstore::DB* db, Model& m, bool replace) {
  // Validation and Identifier run before the handle check, so an invalid record reports its own
  // error even on a closed store.
  if (Error err = m.Validate()) return err;
  const std::string key = m.Identifier();
  if (!db) return NotOpen();
  return db->Update([&](kvstore::Tx& tx) -> Error {
    auto bucket = tx.CreateBucketIfNotExists(m.Bucket());
    if (bucket.err) return bucket.err;
    // Failing here discards the whole transaction, a bucket it just created included.
    const bool present = bucket.value->Get(key).has_value();
    // Both checks run before encoding, so a refused write never pays for it. A nested bucket under
    // key reads as absent here; Insert then reaches Put, which fails with "incompatible value".
    if (!replace && present) return Error::AlreadyExists("Already found in store");
    if (replace && !present) return Error::NotFound("Not found in store");
    auto encoded = encodeModel(m);
    if (encoded.err) return encoded.err;
    return bucket.value->Put(key, encoded.value);
  });
}

}  // namespace

Error Store::Insert(Model& m) { return WriteRecord(db_.get(), m, false); }

Error Store::Update(Model& m) { return WriteRecord(db_.get(), m, true); }

Error Store::Delete(Model& m) {
  if (Error err = m.Validate()) return err;
  if (!db_) return NotOpen();
  // Delete creates the bucket just as writes do, so deleting an absent record still leaves an
  // empty bucket behind.
  return db_->Update([&](kvstore::Tx& tx) -> Error {
    auto bucket = tx.CreateBucketIfNotExists(m.Bucket());
    if (bucket.err) return bucket.err;
    return bucket.value->Delete(m.Identifier());
  });
}

Result<PutAllCounts> Store::PutAll(const Model& prototype, const std::vector<Model*>& ms,
                                   bool replace_all) {
  Result<PutAllCounts> result;
  // Identifiers and encodings first, outside the transaction, as Insert and Update do.
  std::map<std::string, std::string> records;  // identifier -> encoded record
  // Every record is checked, validated and encoded before the transaction opens, so an error in
  // any of them writes nothing. The map orders the writes by key and catches duplicates: two
  // records with key "k" fail at the second emplace.
  for (Model* m : ms) {
    if (m->Bucket() != prototype.Bucket()) {
      result.err = Error::InvalidArgument("records of another kind: " + m->Bucket());
      return result;
    }
    if ((result.err = m->Validate())) return result;
    std::string key = m->Identifier();
    auto encoded = encodeModel(*m);
    if ((result.err = encoded.err)) return result;
    if (!records.emplace(std::move(key), std::move(encoded.value)).second) {
      result.err = Error::InvalidArgument("two records with the identifier " + m->Identifier());
      return result;
    }
  }
  if (!db_) {
    result.err = NotOpen();
    return result;
  }
  result.err = db_->Update([&](kvstore::Tx& tx) -> Error {
    PutAllCounts counts;
    auto bucket = tx.CreateBucketIfNotExists(prototype.Bucket());
    if (bucket.err) return bucket.err;
    if (replace_all) {
      std::vector<std::string> others;
      // Keys are collected during the walk and deleted only after it, so the bucket is not changed
      // while ForEach is walking it.
      Error err = bucket.value->ForEach([&](std::string_view key, std::string_view) -> Error {
        if (!records.count(std::string(key))) others.emplace_back(key);
        return Error();
      });
      if (err) return err;
      for (const std::string& key : others)
        if ((err = bucket.value->Delete(key))) return err;
      counts.deleted = others.size();
    }
    for (const auto& [key, bytes] : records) {
      std::optional<std::string_view> stored = bucket.value->Get(key);
      // Compares the stored bytes with the new encoding. For three records, one new, one identical
      // and one different, the counts come out as added 1, unchanged 1 and changed 1; the
      // identical one is not written.
      if (stored && *stored == bytes) {
        ++counts.unchanged;
        continue;
      }
      // The conditional picks which counter to increment: changed when a value was stored, added
      // otherwise.
      ++(stored ? counts.changed : counts.added);
      if (Error err = bucket.value->Put(key, bytes)) return err;
    }
    if (tx.Err()) return tx.Err();
    result.value = counts;
    return Error();
  });
  return result;
}

Result<bool> Store::Get(const std::string& id, Model& m) const {
  Result<bool> result;
  if (!db_) {
    result.err = NotOpen();
    return result;
  }
  result.err = db_->View([&](kvstore::Tx& tx) -> Error {
    kvstore::Bucket* bucket = tx.Bucket(m.Bucket());
    // A missing bucket or key is not an error: value stays false and m is left as it was.
    if (bucket == nullptr) return Error();
    auto value = bucket->Get(id);
    if (!value) return Error();
    // Set before decoding, so an undecodable entry gives value true together with the decode
    // error.
    result.value = true;
    // The bytes belong to the transaction: decode before it ends.
    return decodeModel(*value, m);
  });
  return result;
}

Error Store::ForEachEntry(
    const std::string& bucket,
    const std::function<Error(std::string_view key, std::string_view value)>& visit) const {
  if (!db_) return NotOpen();
  return db_->View([&](kvstore::Tx& tx) -> Error {
    kvstore::Bucket* b = tx.Bucket(bucket);
    if (b == nullptr) return Error();
    return b->ForEach(visit);
  });
}

Result<std::vector<std::unique_ptr<Model>>> Store::GetAll(const Model& prototype) const {
  Result<std::vector<std::unique_ptr<Model>>> result;
  // Each entry is decoded into a fresh record from NewEmpty. The first decode error stops the walk
  // and is returned, with the records decoded up to that point still in result.value.
  result.err = ForEachEntry(prototype.Bucket(), [&](std::string_view, std::string_view value) {
    std::unique_ptr<Model> m = prototype.NewEmpty();
    if (Error err = decodeModel(value, *m)) return err;
    result.value.push_back(std::move(m));
    return Error();
  });
  return result;
}

Result<std::string> encodeModel(Model& m) {
  Result<std::string> result;
  // A new encoder per call writes the definition again, so every string is a complete stream on
  // its own and two encodings of one record are identical.
  valuecodec::Encoder encoder(result.value);
  result.err = encoder.Encode(m.Fields());
  return result;
}

Error decodeModel(std::string_view bs, Model& m) {
  // Decodes straight from the viewed bytes, so bs must stay valid for the whole call.
  valuecodec::Decoder decoder(bs.data(), bs.size());
  return decoder.Decode(m.Fields());
}

}  // namespace merovane::store
