#include "store/store.h"

#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "kvstore/db.h"

namespace merovane::store {

namespace {

// The open store file. Written only by Open and Close, which run while no other thread uses
// the store; read by every other operation. The key/value store guards itself.
std::unique_ptr<kvstore::DB> handle;
// Counts the successful Opens, so that versions of different store files never compare equal.
uint64_t opens = 0;

// The error of every operation while no store file is open, as the key/value store words it.
Error NotOpen() { return Error::InvalidArgument("database not open"); }

}  // namespace

Error Open(const std::string& filePath) {
  kvstore::Options options;
  options.lock_timeout = std::chrono::seconds(1);
  options.read_only = false;
  options.no_grow_sync = false;
  options.mmap_flags = 0;
  auto opened = kvstore::DB::Open(filePath, 0640, options);
  if (opened.err) {
    handle.reset();
    return opened.err;
  }
  handle = std::move(opened.value);
  ++opens;
  return Error();
}

Result<Version> CurrentVersion() {
  Result<Version> result;
  if (!handle) {
    result.err = NotOpen();
    return result;
  }
  result.err = handle->View([&](kvstore::Tx& tx) -> Error {
    result.value = Version{opens, tx.ID()};
    return Error();
  });
  return result;
}

Error Close() {
  // The handle stays, closed, so that later operations get the key/value store's own error.
  if (!handle) return NotOpen();
  return handle->Close();
}

namespace {

// Insert and Update: the same write, told apart by whether the key must be new or present.
Error WriteRecord(Model& m, bool replace) {
  if (Error err = m.Validate()) return err;
  const std::string key = m.Identifier();
  if (!handle) return NotOpen();
  return handle->Update([&](kvstore::Tx& tx) -> Error {
    auto bucket = tx.CreateBucketIfNotExists(m.Bucket());
    if (bucket.err) return bucket.err;
    // Failing here discards the whole transaction, a bucket it just created included.
    const bool present = bucket.value->Get(key).has_value();
    if (!replace && present) return Error::AlreadyExists("Already found in store");
    if (replace && !present) return Error::NotFound("Not found in store");
    auto encoded = encodeModel(m);
    if (encoded.err) return encoded.err;
    return bucket.value->Put(key, encoded.value);
  });
}

}  // namespace

Error Insert(Model& m) { return WriteRecord(m, false); }

Error Update(Model& m) { return WriteRecord(m, true); }

Error Delete(Model& m) {
  if (Error err = m.Validate()) return err;
  if (!handle) return NotOpen();
  return handle->Update([&](kvstore::Tx& tx) -> Error {
    auto bucket = tx.CreateBucketIfNotExists(m.Bucket());
    if (bucket.err) return bucket.err;
    return bucket.value->Delete(m.Identifier());
  });
}

Result<PutAllCounts> PutAll(const Model& prototype, const std::vector<Model*>& ms, bool replace_all) {
  Result<PutAllCounts> result;
  // Identifiers and encodings first, outside the transaction, as Insert and Update do.
  std::map<std::string, std::string> records;  // identifier -> encoded record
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
  if (!handle) {
    result.err = NotOpen();
    return result;
  }
  result.err = handle->Update([&](kvstore::Tx& tx) -> Error {
    PutAllCounts counts;
    auto bucket = tx.CreateBucketIfNotExists(prototype.Bucket());
    if (bucket.err) return bucket.err;
    if (replace_all) {
      std::vector<std::string> others;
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
      if (stored && *stored == bytes) {
        ++counts.unchanged;
        continue;
      }
      ++(stored ? counts.changed : counts.added);
      if (Error err = bucket.value->Put(key, bytes)) return err;
    }
    if (tx.Err()) return tx.Err();
    result.value = counts;
    return Error();
  });
  return result;
}

GetResult Get(const std::string& id, Model& m) {
  GetResult result;
  if (!handle) {
    result.err = NotOpen();
    return result;
  }
  result.err = handle->View([&](kvstore::Tx& tx) -> Error {
    kvstore::Bucket* bucket = tx.Bucket(m.Bucket());
    if (bucket == nullptr) return Error();
    auto value = bucket->Get(id);
    if (!value) return Error();
    result.found = true;
    // The bytes belong to the transaction: decode before it ends.
    return decodeModel(*value, m);
  });
  return result;
}

Result<std::vector<std::unique_ptr<Model>>> GetAll(const Model& tpe) {
  Result<std::vector<std::unique_ptr<Model>>> result;
  if (!handle) {
    result.err = NotOpen();
    return result;
  }
  result.err = handle->View([&](kvstore::Tx& tx) -> Error {
    kvstore::Bucket* bucket = tx.Bucket(tpe.Bucket());
    if (bucket == nullptr) return Error();
    return bucket->ForEach([&](std::string_view, std::string_view value) -> Error {
      std::unique_ptr<Model> m = tpe.NewEmpty();
      if (Error err = decodeModel(value, *m)) return err;
      result.value.push_back(std::move(m));
      return Error();
    });
  });
  return result;
}

Result<std::string> encodeModel(Model& m) {
  Result<std::string> result;
  valuecodec::Encoder encoder(result.value);
  result.err = encoder.Encode(m.Fields());
  return result;
}

Error decodeModel(std::string_view bs, Model& m) {
  valuecodec::Decoder decoder(bs.data(), bs.size());
  return decoder.Decode(m.Fields());
}

}  // namespace merovane::store
