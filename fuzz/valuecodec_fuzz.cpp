// Feeds arbitrary bytes to decodeModel as a stored record. Decoding must never crash, hang or
// read out of bounds; a record that decodes must survive an encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/store.h"

namespace {

// Shaped like the stored report record.
struct FuzzRecord : merovane::store::Model {
  std::string Id, Name, Type, Query;
  std::string Bucket() const override { return "reports"; }
  std::string Identifier() override { return Id; }
  merovane::Error Validate() const override { return merovane::Error(); }
  merovane::valuecodec::Record Fields() override {
    return {"Report", {{"Id", &Id}, {"Name", &Name}, {"Type", &Type}, {"Query", &Query}}};
  }
  std::unique_ptr<Model> NewEmpty() const override { return std::make_unique<FuzzRecord>(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FuzzRecord r;
  if (merovane::store::decodeModel(bytes, r)) return 0;

  auto encoded = merovane::store::encodeModel(r);
  if (encoded.err) std::abort();
  FuzzRecord again;
  if (merovane::store::decodeModel(encoded.value, again)) std::abort();
  if (again.Id != r.Id || again.Name != r.Name || again.Type != r.Type || again.Query != r.Query) {
    std::abort();
  }
  return 0;
}
