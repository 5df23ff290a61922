#pragma once
// Self-describing binary encoding of stored records.
//
// A stream is a sequence of messages; each message is its body length followed by the body.
// A body starts with a signed type id: a negative id -t defines type t (a type description),
// a positive id t carries a value of type t. Records are structures of string fields; the
// encoder writes a record's definition before its first value, and the decoder matches the
// stream's fields to the record's fields by name.
//
// Thread-safety: Encoder and Decoder objects are not shared; make one per stream. The
// process-wide assignment of type ids (typeIdFor) is guarded by a mutex and may be called
// from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace merovane::valuecodec {

// Built-in type ids of the wire format.
enum : int64_t {
  kBoolId = 1,
  kIntId = 2,
  kUintId = 3,
  kFloatId = 4,
  kBytesId = 5,
  kStringId = 6,
  kComplexId = 7,
  kInterfaceId = 8,
  kWireTypeId = 16,
  kStructTypeId = 20,
  kFieldTypeId = 21,
  kFirstUserId = 64,  // lowest id a definition may carry
};

// Bodies must be shorter than this.
inline constexpr uint64_t kMaxMessageBody = uint64_t{1} << 30;

// One string field of a record, as the codec sees it: its name and where its value lives.
struct StringField {
  std::string_view Name;
  std::string* Value;
};

// A record of string fields: the name of its type and its fields in declaration order.
struct Record {
  std::string_view TypeName;
  std::vector<StringField> Fields;
};

// Primitive writers, appending to out.
void putUint(std::string& out, uint64_t u);
void putInt(std::string& out, int64_t i);
void putString(std::string& out, std::string_view s);

// The process-wide id of a record type, assigned on first use from 65 upward in the order of
// first use. Concurrent first calls for one type agree on one id.
int64_t typeIdFor(std::string_view typeName);

// Writes records to one stream. Each record type is defined once per encoder, before its
// first value.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  // Appends the definition (when not yet sent) and the value of rec. On error nothing is
  // appended: kInvalidArgument when the value's body would reach kMaxMessageBody.
  Error Encode(const Record& rec);

 private:
  std::string& out_;
  std::set<int64_t> sent_;
};

// Reads values from one stream held in [data, data + size).
class Decoder {
 public:
  Decoder(const char* data, size_t size) : p_(data), end_(data + size) {}
  explicit Decoder(std::string_view bytes) : Decoder(bytes.data(), bytes.size()) {}
  // The decoder keeps a view of its input: a temporary string would not outlive it.
  explicit Decoder(std::string&&) = delete;

  // Reads definitions up to and including the next value message and stores that value's
  // fields into the matching fields of rec. Fields the value does not carry keep their
  // contents. On error rec is left unchanged. Every failure is kCorruption: a malformed or
  // cut-off stream, one whose fields do not fit rec, and one with no value left ("end of data").
  Error Decode(const Record& rec);

  // A struct type read from the stream: its name and fields (name, type id) in order.
  struct FieldDef {
    std::string name;
    int64_t typeId;
  };
  struct TypeDef {
    std::string name;
    std::vector<FieldDef> fields;
  };

 private:
  const char* p_;
  const char* end_;
  std::map<int64_t, TypeDef> types_;
};

}  // namespace merovane::valuecodec
