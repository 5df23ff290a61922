/*
 * Encodes records of named string fields into a self-describing byte stream and decodes such a
 * stream back into records. Each message is a length followed by a body that begins with a signed
 * type id: negative for a type definition, positive for a value. Encoder::Encode sends a type's
 * definition before the first value of that type, and tracks which types it has sent in sent_.
 * Decoder::Decode stores definitions in types_ until it meets a value, then copies the string
 * fields whose names match the record and skips the rest through skipValue. typeIdFor keeps one
 * process-wide table under a mutex, so every encoder in the process gives a type name the same id.
 */
#include "valuecodec/valuecodec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "common/mutex.h"

namespace merovane::valuecodec {

namespace {

// Deepest nesting of structures the decoder follows when skipping fields it does not keep.
constexpr int kMaxSkipDepth = 64;

// Output beyond the 160-byte buffer is cut off; snprintf still ends it with a NUL.
std::string format(const char* fmt, long long a) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a);
  return buf;
}

// Appends the fields of a structure: each non-empty field as its number difference followed
// by its encoding, then the terminating 00. Fields are written by the callback for field n.
struct StructWriter {
  std::string& out;
  // Starting at -1 makes field 0 go out as difference 1, which leaves a difference of 0 free to
  // mark the end.
  int64_t last = -1;
  void field(int64_t n) {
    putUint(out, static_cast<uint64_t>(n - last));
    last = n;
  }
  void end() { out.push_back('\0'); }
};

// A type's common part and a field's definition have the same form: a name (left out when
// empty) and a type id.
void writeNameAndId(std::string& out, std::string_view name, int64_t id) {
  // For name "A" and id 5 this writes 01 01 41 01 0A 00: field 0, the name's length and byte,
  // field 1, 5 as putInt's 10, then the end.
  StructWriter w{out};
  if (!name.empty()) {
    w.field(0);
    putString(out, name);
  }
  w.field(1);
  putInt(out, id);
  w.end();
}

}  // namespace

// Below 128 a value is its own byte. Otherwise it is one byte holding 256 minus the count of
// bytes, then those bytes high first: 300 becomes FE 01 2C.
void putUint(std::string& out, uint64_t u) {
  if (u < 128) {
    out.push_back(static_cast<char>(u));
    return;
  }
  unsigned char buf[8];
  int k = 0;
  for (uint64_t v = u; v != 0; v >>= 8) buf[k++] = static_cast<unsigned char>(v & 0xFF);
  out.push_back(static_cast<char>(256 - k));
  while (k > 0) out.push_back(static_cast<char>(buf[--k]));
}

void putInt(std::string& out, int64_t i) {
  // The low bit holds the sign: 5 becomes 10, -1 becomes 1 and -3 becomes 5. INT64_MIN becomes the
  // largest uint64.
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  putUint(out, u);
}

void putString(std::string& out, std::string_view s) {
  putUint(out, s.size());
  out.append(s);
}

namespace {

// The type ids assigned so far, by type name.
struct TypeIds {
  Mutex mu;
  std::map<std::string, int64_t, std::less<>> ids MEROVANE_GUARDED_BY(mu);
  int64_t next MEROVANE_GUARDED_BY(mu) = kFirstUserId + 1;
};

}  // namespace

int64_t typeIdFor(std::string_view typeName) {
  // Built on the first call; the language runs that initialisation once even when threads race.
  // Ids are never freed, so a name keeps its id for the life of the process.
  static TypeIds t;
  MutexLock lock(t.mu);
  auto it = t.ids.find(typeName);
  if (it != t.ids.end()) return it->second;
  int64_t id = t.next++;
  t.ids.emplace(std::string(typeName), id);
  return id;
}

// Both messages are built in a local string and added to out_ only at the end. An error therefore
// leaves out_ and sent_ as they were, and the definition goes out again with the next value.
Error Encoder::Encode(const Record& rec) {
  const int64_t id = typeIdFor(rec.TypeName);
  std::string messages;

  if (!sent_.count(id)) {
    std::string body;
    // The negated id marks the message as a definition.
    putInt(body, -id);
    StructWriter wire{body};
    wire.field(2);  // struct type
    {
      StructWriter st{body};
      st.field(0);  // common part
      writeNameAndId(body, rec.TypeName, id);
      if (!rec.Fields.empty()) {
        st.field(1);
        putUint(body, rec.Fields.size());
        for (const StringField& f : rec.Fields) writeNameAndId(body, f.Name, kStringId);
      }
      st.end();
    }
    wire.end();
    putUint(messages, body.size());
    messages += body;
  }

  std::string body;
  putInt(body, id);
  StructWriter value{body};
  for (size_t n = 0; n < rec.Fields.size(); n++) {
    const std::string* v = rec.Fields[n].Value;
    // Null and empty values are left out, and their numbers are passed over by a larger
    // difference. Decode leaves the matching record fields as they were.
    if (v == nullptr || v->empty()) continue;
    value.field(static_cast<int64_t>(n));
    putString(body, *v);
  }
  value.end();
  // Decode refuses a length of kMaxMessageBody or more, so the same bound is kept here.
  if (body.size() >= kMaxMessageBody) return Error::InvalidArgument("encoded value too large");
  putUint(messages, body.size());
  messages += body;

  sent_.insert(id);
  out_ += messages;
  return Error();
}

namespace {

// Reads primitives from [p, end), never past end.
class Reader {
 public:
  Reader(const char* p, const char* end) : p_(p), end_(end) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const char* pos() const { return p_; }

  Error uint(uint64_t& u) {
    if (p_ == end_) return Error::Corruption("unexpected end of data");
    unsigned char b = static_cast<unsigned char>(*p_++);
    if (b < 128) {
      u = b;
      return Error();
    }
    size_t n = 256 - b;
    // A first byte from 0x80 to 0xF7 claims 9 to 128 bytes, more than any uint64 needs.
    if (n > 8) return Error::Corruption("unsigned integer has more than 8 bytes");
    if (remaining() < n) return Error::Corruption("unexpected end of data");
    u = 0;
    for (size_t i = 0; i < n; i++) u = (u << 8) | static_cast<unsigned char>(*p_++);
    return Error();
  }

  Error sint(int64_t& i) {
    uint64_t u;
    if (Error err = uint(u)) return err;
    // The inverse of putInt: 10 gives 5, 1 gives -1 and 5 gives -3.
    i = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return Error();
  }

  // The view points into the input without copying. n is compared with remaining() before any
  // cast, so a huge length cannot wrap.
  Error bytes(std::string_view& s) {
    uint64_t n;
    if (Error err = uint(n)) return err;
    if (n > remaining()) return Error::Corruption("unexpected end of data");
    s = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    return Error();
  }

  Error string(std::string& s) {
    std::string_view v;
    if (Error err = bytes(v)) return err;
    s.assign(v);
    return Error();
  }

 private:
  const char* p_;
  const char* end_;
};

// Walks the fields of a structure: next() gives the number of the following field, or -1 at
// the terminating 00. Numbers above last are an error.
class FieldWalker {
 public:
  FieldWalker(Reader& r, int64_t last, const char* what) : r_(r), last_(last), what_(what) {}
  Error next(int64_t& field) {
    uint64_t delta;
    if (Error err = r_.uint(delta)) return err;
    if (delta == 0) {
      field = -1;
      return Error();
    }
    // Differences of at least 1 make field numbers strictly increase, so no field repeats. With
    // last_ at -1, for a type without fields, any field is an error. The check also keeps n_ from
    // overflowing.
    if (delta > static_cast<uint64_t>(last_ - n_)) {
      return Error::Corruption(std::string("field number out of range in ") + what_);
    }
    n_ += static_cast<int64_t>(delta);
    field = n_;
    return Error();
  }

 private:
  Reader& r_;
  int64_t n_ = -1;
  int64_t last_;
  const char* what_;
};

// The id inside the common part is read and dropped; Decode keys types by the message's own id.
Error readCommon(Reader& r, std::string& name) {
  FieldWalker w(r, 1, "type definition");
  for (;;) {
    int64_t f;
    if (Error err = w.next(f)) return err;
    if (f < 0) return Error();
    if (f == 0) {
      if (Error err = r.string(name)) return err;
    } else {
      int64_t id;
      if (Error err = r.sint(id)) return err;
    }
  }
}

Error readFieldDef(Reader& r, Decoder::FieldDef& fd) {
  FieldWalker w(r, 1, "type definition");
  for (;;) {
    int64_t f;
    if (Error err = w.next(f)) return err;
    if (f < 0) return Error();
    if (f == 0) {
      if (Error err = r.string(fd.name)) return err;
    } else {
      if (Error err = r.sint(fd.typeId)) return err;
    }
  }
}

Error readStructType(Reader& r, Decoder::TypeDef& def) {
  FieldWalker w(r, 1, "type definition");
  for (;;) {
    int64_t f;
    if (Error err = w.next(f)) return err;
    if (f < 0) return Error();
    if (f == 0) {
      if (Error err = readCommon(r, def.name)) return err;
    } else {
      uint64_t count;
      if (Error err = r.uint(count)) return err;
      // Every entry takes at least its terminating byte.
      if (count > r.remaining()) return Error::Corruption("unexpected end of data");
      // Entries are added as they are read, so memory follows the bytes actually present.
      def.fields.clear();
      def.fields.reserve(static_cast<size_t>(std::min<uint64_t>(count, 64)));
      for (uint64_t i = 0; i < count; i++) {
        Decoder::FieldDef fd{"", 0};
        if (Error err = readFieldDef(r, fd)) return err;
        def.fields.push_back(std::move(fd));
      }
    }
  }
}

Error readTypeDescription(Reader& r, Decoder::TypeDef& def) {
  // Numbers up to 6 pass the walker, but only field 2, a struct type, is accepted; any other kind
  // is an error.
  FieldWalker w(r, 6, "type definition");
  bool haveStruct = false;
  for (;;) {
    int64_t f;
    if (Error err = w.next(f)) return err;
    if (f < 0) break;
    if (f != 2) return Error::Corruption("unsupported kind of type definition");
    if (Error err = readStructType(r, def)) return err;
    haveStruct = true;
  }
  if (!haveStruct) return Error::Corruption("type definition without a type");
  return Error();
}

}  // namespace

namespace {

// Primitive ids read one uint, two for the complex id, or a length and its bytes. Any other id
// must be a type defined earlier in the stream.
Error skipValue(Reader& r, int64_t typeId, const std::map<int64_t, Decoder::TypeDef>& types,
                int depth) {
  uint64_t u;
  std::string_view s;
  switch (typeId) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      return r.uint(u);
    case kComplexId:
      if (Error err = r.uint(u)) return err;
      return r.uint(u);
    case kBytesId:
    case kStringId:
      return r.bytes(s);
    default:
      break;
  }
  auto it = types.find(typeId);
  if (it == types.end()) return Error::Corruption(format("cannot skip a field of type %lld", typeId));
  // Without this limit, a type whose field has its own id would recurse without end.
  if (depth >= kMaxSkipDepth) return Error::Corruption("structures nested too deeply");
  const Decoder::TypeDef& def = it->second;
  FieldWalker w(r, static_cast<int64_t>(def.fields.size()) - 1, "value");
  for (;;) {
    int64_t f;
    if (Error err = w.next(f)) return err;
    if (f < 0) return Error();
    if (Error err = skipValue(r, def.fields[f].typeId, types, depth + 1)) return err;
  }
}

}  // namespace

Error Decoder::Decode(const Record& rec) {
  if (p_ == end_) return Error::Corruption("end of data");
  for (;;) {
    Reader in(p_, end_);
    uint64_t len;
    if (Error err = in.uint(len)) return err;
    if (len >= kMaxMessageBody) return Error::Corruption("message too large");
    if (len > in.remaining()) return Error::Corruption("unexpected end of data");
    const char* bodyEnd = in.pos() + len;
    // p_ moves past the message before its body is parsed, so after an error in the body the next
    // call starts at the following message.
    p_ = bodyEnd;

    Reader body(in.pos(), bodyEnd);
    int64_t id;
    if (Error err = body.sint(id)) return err;
    // 0 names no type, and INT64_MIN cannot be negated below.
    if (id == 0 || id == std::numeric_limits<int64_t>::min()) {
      return Error::Corruption(format("invalid type id %lld", id));
    }

    if (id < 0) {
      int64_t t = -id;
      if (t < kFirstUserId) return Error::Corruption(format("type definition for reserved id %lld", t));
      if (types_.count(t)) return Error::Corruption(format("type %lld defined twice", t));
      TypeDef def;
      if (Error err = readTypeDescription(body, def)) return err;
      if (body.remaining() != 0) return Error::Corruption("extra data after type definition");
      types_.emplace(t, std::move(def));
      // A definition must be followed by another message; the stream may not end right after one.
      if (p_ == end_) return Error::Corruption("unexpected end of data");
      continue;
    }

    auto it = types_.find(id);
    if (it == types_.end()) return Error::Corruption(format("value of undefined type %lld", id));
    const TypeDef& def = it->second;

    // Match the stream's fields to the record's by name.
    std::vector<int> target(def.fields.size(), -1);
    bool anyMatch = false;
    for (size_t i = 0; i < def.fields.size(); i++) {
      // If the record has two fields with one name, the later of them takes the stream field.
      for (size_t j = 0; j < rec.Fields.size(); j++) {
        if (rec.Fields[j].Name != def.fields[i].name) continue;
        if (def.fields[i].typeId != kStringId) {
          return Error::Corruption("field " + def.fields[i].name + " has type " +
                       std::to_string(def.fields[i].typeId) + " in the stream, not a string");
        }
        target[i] = static_cast<int>(j);
        anyMatch = true;
      }
    }
    // A type with fields that shares no name with the record is an error, while a type without
    // fields matches any record.
    if (!def.fields.empty() && !anyMatch) {
      return Error::Corruption("no field of type " + def.name + " matches the record");
    }

    // Values wait in got until the whole body has been read, so an error leaves the record
    // untouched.
    std::vector<std::optional<std::string>> got(rec.Fields.size());
    FieldWalker w(body, static_cast<int64_t>(def.fields.size()) - 1, "value");
    for (;;) {
      int64_t f;
      if (Error err = w.next(f)) return err;
      if (f < 0) break;
      if (target[f] >= 0) {
        std::string v;
        if (Error err = body.string(v)) return err;
        got[target[f]] = std::move(v);
      } else if (Error err = skipValue(body, def.fields[f].typeId, types_, 0)) {
        return err;
      }
    }
    for (size_t j = 0; j < got.size(); j++) {
      // Fields absent from the message, including those Encode left out for being empty, keep
      // whatever the record held.
      if (got[j] && rec.Fields[j].Value != nullptr) *rec.Fields[j].Value = std::move(*got[j]);
    }
    return Error();
  }
}

}  // namespace merovane::valuecodec
