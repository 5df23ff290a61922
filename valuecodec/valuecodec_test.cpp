/*
 * Tests for the codec. Small helpers turn spaced hex text into bytes and back, and build streams
 * by hand: framed messages, struct definitions, value messages and encoded strings. With these,
 * the tests check the primitive integer forms, the exact bytes the Encoder writes, and how the
 * Decoder matches fields by name and skips stream fields the record lacks. They also check the
 * corruption error and message for each malformed stream. Because typeIdFor is shared by the whole
 * process, the expected bytes assume Report is the first type given an id (65).
 */
#include "valuecodec/valuecodec.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace merovane::valuecodec {
namespace {

// Parses pairs of hex digits into bytes and skips spaces, so "FF 82" gives the two bytes 0xFF,
// 0x82. Any character that is not 0-9 or a-f is treated as an uppercase letter without checking. A
// final unpaired digit is dropped.
std::string hex(std::string_view text) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c == ' ') continue;
    unsigned d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    value = value * 16 + d;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

// Renders bytes as uppercase digit pairs separated by single spaces, so a failed comparison prints
// readable text. Empty input gives an empty string.
std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A record shaped like a stored report.
struct Rep {
  // Rep's field order Id, Name, Type, Query gives these fields the numbers 1 to 4 that value
  // messages step through by difference.
  std::string Id, Name, Type, Query;
  Record rec() {
    // The Record points into this Rep, so it is only usable while this Rep is alive and not moved;
    // tests call rec() afresh on each use.
    return Record{"Report", {{"Id", &Id}, {"Name", &Name}, {"Type", &Type}, {"Query", &Query}}};
  }
};

// A fresh Encoder always sends the definition first, so the result is the definition followed by
// one value message. An error becomes a test failure, and whatever is in out is still returned.
std::string encode(Rep r) {
  std::string out;
  Encoder enc(out);
  Error err = enc.Encode(r.rec());
  EXPECT_FALSE(err) << err.message();
  return out;
}

// The expected definition message for Report: a length followed by its body, 56 bytes in all, as
// DefinitionIsAlways56Bytes checks.
const std::string kDefinition = hex(
    "37 FF 81 03 01 01 06 52 65 70 6F 72 74 01 FF 82 00 01 04"
    "01 02 49 64 01 0C 00"
    "01 04 4E 61 6D 65 01 0C 00"
    "01 04 54 79 70 65 01 0C 00"
    "01 05 51 75 65 72 79 01 0C 00"
    "00 00");

// The expected value message for the worked record: 100 - 56 = 44 bytes, with FF 82, the encoded
// id 65, after the length.
const std::string kAbcValue = hex(
    "2B FF 82"
    "01 10 65 37 31 66 61 32 31 39 30 35 34 31 35 37 34 62"
    "01 03 61 62 63"
    "01 05 74 61 62 6C 65"
    "01 08 53 45 4C 45 43 54 20 31"
    "00");

// Builders for hand-made streams.
std::string message(const std::string& body) {
  // Frames a body with its length written by putUint, so a 3-byte body gets the single length byte
  // 03.
  std::string m;
  putUint(m, body.size());
  return m + body;
}

// Builds one definition message for a struct type. The negated id marks the message as a
// definition. Then come the name, the id again, the field count, and each field's name and type
// id, with constant framing bytes between them.
std::string structDef(int64_t id, std::string_view name,
                      const std::vector<std::pair<std::string, int64_t>>& fields) {
  std::string b;
  putInt(b, -id);
  b += "\x03\x01\x01";
  putString(b, name);
  b += "\x01";
  putInt(b, id);
  b.push_back('\0');
  b += "\x01";
  putUint(b, fields.size());
  // Each field is a marker, its name, a marker, its type id as a signed integer, and a zero byte.
  for (const auto& [fname, tid] : fields) {
    b += "\x01";
    putString(b, fname);
    b += "\x01";
    putInt(b, tid);
    b.push_back('\0');
  }
  // Two zero bytes close the definition.
  b += std::string(2, '\0');
  return message(b);
}

// A value message: each element is a field-number difference and the field's encoded bytes.
std::string valueMsg(int64_t id, const std::vector<std::pair<uint64_t, std::string>>& fields) {
  std::string b;
  putInt(b, id);
  for (const auto& [delta, bytes] : fields) {
    // Field numbers start before field 1, so the differences {2, x}, {1, y} set fields 2 and 3. A
    // field that is not listed is simply not written.
    putUint(b, delta);
    b += bytes;
  }
  // A difference of zero ends the value.
  b.push_back('\0');
  return message(b);
}

// An encoded string field: its length via putUint, then its bytes. "abc" becomes 03 61 62 63, as
// in ShortFormsForEmptyFields.
std::string str(std::string_view s) {
  std::string out;
  putString(out, s);
  return out;
}

// Four string fields (type 6) in Rep's order. The defaults give the id and name the encoder uses
// for Report.
std::string reportDef(int64_t id = 65, std::string_view name = "Report") {
  return structDef(id, name, {{"Id", 6}, {"Name", 6}, {"Type", 6}, {"Query", 6}});
}

// Values below 128 take one byte. Larger values take a byte holding the negated byte count, then
// the bytes big-endian. 256 needs two bytes, so it is FE (-2) followed by 01 00, and the largest
// value is F8 (-8) followed by eight bytes.
TEST(Primitives, UnsignedIntegers) {
  struct Case {
    uint64_t in;
    std::string want;
  } cases[] = {
      {0, "00"},          {1, "01"},
      {127, "7F"},        {128, "FF 80"},
      {130, "FF 82"},     {255, "FF FF"},
      {256, "FE 01 00"},  {65535, "FE FF FF"},
      {65536, "FD 01 00 00"},
      {~uint64_t{0}, "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    std::string out;
    putUint(out, c.in);
    EXPECT_EQ(toHex(out), c.want) << c.in;
  }
}

// Signed values are folded before being written: n >= 0 becomes 2n and n < 0 becomes 2(-n)-1. So 6
// gives 12 (0C), -65 gives 129 (FF 81), and 64 gives 128, the first signed value that needs two
// bytes.
TEST(Primitives, SignedIntegers) {
  struct Case {
    int64_t in;
    std::string want;
  } cases[] = {
      {0, "00"}, {6, "0C"}, {-1, "01"}, {65, "FF 82"}, {-65, "FF 81"}, {63, "7E"}, {64, "FF 80"},
  };
  for (const Case& c : cases) {
    std::string out;
    putInt(out, c.in);
    EXPECT_EQ(toHex(out), c.want) << c.in;
  }
}

// 56 bytes of definition plus 44 bytes of value give 100.
TEST(Encode, WorkedExampleIs100Bytes) {
  std::string got = encode({"e71fa2190541574b", "abc", "table", "SELECT 1"});
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(toHex(got), toHex(kDefinition + kAbcValue));
}

TEST(Encode, DefinitionIsAlways56Bytes) {
  // The definition does not depend on field contents, even with empty fields or a 300-byte field.
  for (Rep r : {Rep{}, Rep{"1", "2", "3", "4"}, Rep{"", std::string(300, 'x'), "", ""}}) {
    std::string got = encode(r);
    ASSERT_GE(got.size(), 56u);
    EXPECT_EQ(toHex(got.substr(0, 56)), toHex(kDefinition));
  }
}

// Empty strings are not written, so the next written field's difference grows. {"", "abc",
// "table", ""} starts with difference 2 and ends after Type. An all-empty record is just the type
// id and the closing zero.
TEST(Encode, ShortFormsForEmptyFields) {
  struct Case {
    Rep in;
    std::string value;
  } cases[] = {
      {{"", "abc", "table", ""}, "0F FF 82 02 03 61 62 63 01 05 74 61 62 6C 65 00"},
      {{"", "", "", ""}, "03 FF 82 00"},
      {{"", "", "", "q"}, "06 FF 82 04 01 71 00"},
      {{"i", "", "t", ""}, "09 FF 82 01 01 69 02 01 74 00"},
  };
  for (const Case& c : cases) {
    std::string got = encode(c.in);
    EXPECT_EQ(toHex(got.substr(56)), c.value);
  }
}

TEST(Encode, LengthsOfOneAndTwoBytes) {
  struct Case {
    size_t size;
    std::string lengthBytes;
  } cases[] = {
      {127, "7F"}, {128, "FF 80"}, {200, "FF C8"}, {255, "FF FF"}, {256, "FE 01 00"}, {300, "FE 01 2C"},
      {65535, "FE FF FF"}, {65536, "FD 01 00 00"},
  };
  for (const Case& c : cases) {
    // The field length uses the same integer form as the primitives, so each size is checked at
    // the boundaries where that form changes width.
    std::string q(c.size, 'q');
    std::string got = encode({"", "", "", q}).substr(56);
    // Message length, type id FF 82, difference 04, then the field's length and bytes.
    std::string body = hex("FF 82 04") + hex(c.lengthBytes) + q + std::string(1, '\0');
    EXPECT_EQ(got, message(body)) << c.size;
  }
}

// The second Encode on the same encoder writes only its value. Each Decode then reads exactly one
// value, and a third Decode finds none left.
TEST(Encode, OneEncoderDefinesTheTypeOnce) {
  Rep a{"", "a", "table", ""};
  Rep b{"", "b", "ratio", ""};
  std::string out;
  Encoder enc(out);
  ASSERT_FALSE(enc.Encode(a.rec()));
  ASSERT_FALSE(enc.Encode(b.rec()));
  EXPECT_EQ(out, kDefinition + encode(a).substr(56) + encode(b).substr(56));

  Rep first, second;
  Decoder dec(out);
  ASSERT_FALSE(dec.Decode(first.rec()));
  ASSERT_FALSE(dec.Decode(second.rec()));
  EXPECT_EQ(first.Name, "a");
  EXPECT_EQ(second.Name, "b");
  EXPECT_EQ(second.Type, "ratio");
  EXPECT_EQ(dec.Decode(second.rec()).message(), "end of data");
}

TEST(Encode, ConcurrentFirstEncodingsAgreeOn65) {
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (auto& out : outs) {
    // Each thread has its own output and Encoder; only the assignment of type ids is shared, and
    // every output must carry id 65.
    threads.emplace_back([&out] { out = encode({"e71fa2190541574b", "abc", "table", "SELECT 1"}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : outs) EXPECT_EQ(toHex(out), toHex(kDefinition + kAbcValue));
}

TEST(Decode, WorkedExample) {
  Rep r;
  const std::string stream = kDefinition + kAbcValue;
  Decoder dec(stream);
  Error err = dec.Decode(r.rec());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.Id, "e71fa2190541574b");
  EXPECT_EQ(r.Name, "abc");
  EXPECT_EQ(r.Type, "table");
  EXPECT_EQ(r.Query, "SELECT 1");
}

TEST(Decode, RoundTripsLongAndBinaryFields) {
  // The 70000-byte field needs a length of three bytes after FD. Embedded zero bytes and high
  // bytes must come back unchanged.
  Rep in{"id", std::string("a\0b", 3), std::string(70000, 'x'), "\xff\xfe"};
  Rep out;
  const std::string stream = encode(in);
  Decoder dec(stream);
  ASSERT_FALSE(dec.Decode(out.rec()));
  EXPECT_EQ(out.Id, in.Id);
  EXPECT_EQ(out.Name, in.Name);
  EXPECT_EQ(out.Type, in.Type);
  EXPECT_EQ(out.Query, in.Query);
}

TEST(Decode, AnyDefinitionIdAndTypeName) {
  struct Case {
    int64_t id;
    std::string name;
  } cases[] = {{64, "Report"}, {65, "Report"}, {66, "Report"}, {1000, "Report"},
               {65, "Other"},  {70, ""},       {65, "Réport"}};
  // The decoder accepts any definition id from 64 up and any type name, because it matches only
  // field names. Id stays empty because the value starts at difference 2.
  for (const Case& c : cases) {
    std::string stream = reportDef(c.id, c.name) +
                         valueMsg(c.id, {{2, str("abc")}, {1, str("table")}, {1, str("SELECT 1")}});
    Rep r;
    Decoder dec(stream);
    Error err = dec.Decode(r.rec());
    ASSERT_FALSE(err) << c.id << " " << c.name << ": " << err.message();
    EXPECT_EQ(r.Id, "");
    EXPECT_EQ(r.Name, "abc");
    EXPECT_EQ(r.Type, "table");
    EXPECT_EQ(r.Query, "SELECT 1");
  }
}

TEST(Decode, FieldsMatchedByNameNotPosition) {
  // The stream's field 1 is Query and field 2 is Name, and each is stored into the record field
  // with the same name.
  std::string stream = structDef(65, "Report", {{"Query", 6}, {"Name", 6}}) +
                       valueMsg(65, {{1, str("SELECT 2")}, {1, str("n")}});
  Rep r;
  Decoder dec(stream);
  ASSERT_FALSE(dec.Decode(r.rec()));
  EXPECT_EQ(r.Query, "SELECT 2");
  EXPECT_EQ(r.Name, "n");
}

TEST(Decode, ExtraStreamFieldsAreSkipped) {
  std::string nested = structDef(66, "Inner", {{"A", 6}, {"B", 2}});
  std::string def = structDef(65, "Report",
                              {{"Id", 6},
                               {"Flag", 1},
                               {"Count", 2},
                               {"Size", 3},
                               {"Ratio", 4},
                               {"Blob", 5},
                               {"Note", 6},
                               {"Pair", 7},
                               {"Inner", 66},
                               {"Name", 6},
                               {"Type", 6},
                               {"Query", 6},
                               {"Extra", 6}});
  // Every field whose name the record lacks, or whose type is not string, is read past according
  // to its stream type. This covers the built-in kinds, the nested struct of type 66, and the
  // unmatched Extra.
  std::string value = valueMsg(65, {{1, str("id")},
                                    {1, hex("01")},
                                    {1, hex("FE 01 00")},
                                    {1, hex("FF C8")},
                                    {1, hex("FE F0 3F")},
                                    {1, str(std::string("\0\1\2", 3))},
                                    {1, str("note")},
                                    {1, hex("FE 40 00 FE 08 40")},
                                    {1, hex("01 01 61 01 04 00")},
                                    {1, str("abc")},
                                    {1, str("table")},
                                    {1, str("q")},
                                    {1, str("extra")}});
  Rep r;
  const std::string stream = nested + def + value;
  Decoder dec(stream);
  Error err = dec.Decode(r.rec());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.Id, "id");
  EXPECT_EQ(r.Name, "abc");
  EXPECT_EQ(r.Type, "table");
  EXPECT_EQ(r.Query, "q");
}

TEST(Decode, MissingFieldsKeepTheirValues) {
  // Only Name is written, so fields the stream defines but the value omits keep their earlier
  // contents, as does Query, which is not defined at all.
  std::string stream = structDef(65, "Report", {{"Id", 6}, {"Name", 6}, {"Type", 6}}) +
                       valueMsg(65, {{2, str("abc")}});
  Rep r{"old id", "old name", "old type", "old query"};
  Decoder dec(stream);
  ASSERT_FALSE(dec.Decode(r.rec()));
  EXPECT_EQ(r.Id, "old id");      // defined, but absent from the value
  EXPECT_EQ(r.Name, "abc");
  EXPECT_EQ(r.Type, "old type");  // defined, but absent from the value
  EXPECT_EQ(r.Query, "old query");  // not defined at all

  Rep fresh;
  Decoder dec2(stream);
  // A fresh Rep shows the untouched Query stays empty rather than being filled.
  ASSERT_FALSE(dec2.Decode(fresh.rec()));
  EXPECT_EQ(fresh.Query, "");
}

TEST(Decode, OnlyTheFirstValueIsRead) {
  // Decode stops after the first value message, so the later value and the trailing bytes are
  // never read.
  std::string stream = kDefinition + kAbcValue + valueMsg(65, {{2, str("second")}}) + "\xF7garbage";
  Rep r;
  Decoder dec(stream);
  ASSERT_FALSE(dec.Decode(r.rec()));
  EXPECT_EQ(r.Name, "abc");
}

TEST(Decode, BytesAfterTheValueInsideItsMessageAreIgnored) {
  // The value ends at its zero difference, and the two bytes after it in the same message are not
  // examined.
  std::string body = hex("FF 82 02 03 61 62 63 00 05 05");
  Rep r;
  const std::string stream = kDefinition + message(body);
  Decoder dec(stream);
  ASSERT_FALSE(dec.Decode(r.rec()));
  EXPECT_EQ(r.Name, "abc");
}

TEST(Decode, DefinitionsDoNotCarryOverBetweenStreams) {
  std::string first = encode({"", "a", "table", ""});
  std::string second = encode({"", "b", "ratio", ""});
  Rep a, b;
  // Each Decoder has its own table of definitions, so each stream must carry its own.
  ASSERT_FALSE(Decoder(first).Decode(a.rec()));
  ASSERT_FALSE(Decoder(second).Decode(b.rec()));
  EXPECT_EQ(a.Name, "a");
  EXPECT_EQ(b.Name, "b");
  // A value without its definition is not readable on its own.
  Rep c;
  EXPECT_EQ(Decoder(std::string_view(second).substr(56)).Decode(c.rec()).message(), "value of undefined type 65");
}

TEST(Decode, DefinitionWithoutFieldsDecodesNothing) {
  // A hand-built definition with a field count of zero. Unlike the "no field matches" case, such a
  // type is accepted and leaves every record field as it was.
  std::string b;
  putInt(b, -70);
  b += hex("03 01 01 01 45 01") ;
  putInt(b, 70);
  b += hex("00 00 00");
  std::string stream = message(b) + valueMsg(70, {});
  Rep r{"i", "n", "t", "q"};
  Decoder dec(stream);
  Error err = dec.Decode(r.rec());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.Name, "n");
}

TEST(Decode, MalformedInput) {
  const std::string def = reportDef();
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"empty input", "", "end of data"},
      {"length cut short", hex("FE 01"), "unexpected end of data"},
      {"body cut short", hex("05 FF 81 03"), "unexpected end of data"},
      {"definition only", def, "unexpected end of data"},
      {"length of 2^30", hex("FC 40 00 00 00") + std::string(16, '\0'), "message too large"},
      {"length of 2^64-1", hex("F8 FF FF FF FF FF FF FF FF"), "message too large"},
      {"length with 9 bytes", hex("F7 00 00 00 00 00 00 00 00 01"),
       "unsigned integer has more than 8 bytes"},
      {"type id with 9 bytes", message(hex("F7 00 00 00 00 00 00 00 00 01")),
       "unsigned integer has more than 8 bytes"},
      {"empty message", message(""), "unexpected end of data"},
      {"type id 0", message(hex("00 00")), "invalid type id 0"},
      {"smallest type id", message(hex("F8 FF FF FF FF FF FF FF FF 00")),
       "invalid type id -9223372036854775808"},
      {"definition for id 63", reportDef(63), "type definition for reserved id 63"},
      {"definition for id 6", reportDef(6), "type definition for reserved id 6"},
      {"type defined twice", def + def, "type 65 defined twice"},
      {"extra data after definition", message(def.substr(1) + "x") + kAbcValue,
       "extra data after type definition"},
      {"definition of no type", message(hex("FF 81 00")), "type definition without a type"},
      {"definition of a slice type", message(hex("FF 81 02 01 01 01 01 41 00 01 0C 00 00")),
       "unsupported kind of type definition"},
      {"field number beyond the type description", message(hex("FF 81 08 00")),
       "field number out of range in type definition"},
      {"field count beyond the body", message(hex("FF 81 03 02 7F 00 00")), "unexpected end of data"},
      {"name beyond the body", message(hex("FF 81 03 01 01 7F 00")), "unexpected end of data"},
      {"value of an undefined type", def + valueMsg(66, {}), "value of undefined type 66"},
      {"value of a built-in type", valueMsg(6, {}), "value of undefined type 6"},
      {"field number beyond the fields", def + valueMsg(65, {{5, str("x")}}),
       "field number out of range in value"},
      {"difference past the last field", def + valueMsg(65, {{4, str("x")}, {1, str("y")}}),
       "field number out of range in value"},
      {"string beyond the message", def + message(hex("FF 82 02 10 61")) + std::string(20, 'a'),
       "unexpected end of data"},
      {"value without its end", def + message(hex("FF 82 02 01 61")), "unexpected end of data"},
      {"field of another type", structDef(65, "Report", {{"Name", 2}}) + valueMsg(65, {}),
       "field Name has type 2 in the stream, not a string"},
      {"field of a byte string", structDef(65, "Report", {{"Name", 5}}) + valueMsg(65, {}),
       "field Name has type 5 in the stream, not a string"},
      {"no field matches", structDef(65, "Report", {{"Title", 6}}) + valueMsg(65, {{1, str("x")}}),
       "no field of type Report matches the record"},
      {"unskippable field", structDef(65, "Report", {{"Any", 8}, {"Name", 6}}) +
                                valueMsg(65, {{1, hex("00")}, {1, str("x")}}),
       "cannot skip a field of type 8"},
      {"field of an undefined type", structDef(65, "Report", {{"Sub", 90}, {"Name", 6}}) +
                                         valueMsg(65, {{1, hex("00")}}),
       "cannot skip a field of type 90"},
  };
  // Each case starts from known contents, so a failed Decode can be seen to leave the record
  // unchanged and to report kCorruption.
  for (const Case& c : cases) {
    Rep r{"i", "n", "t", "q"};
    Decoder dec(c.input);
    Error err = dec.Decode(r.rec());
    EXPECT_EQ(err.message(), c.want) << c.name;
    // A stream that cannot be read is damage, whichever way it breaks.
    EXPECT_TRUE(err.Is(ErrorKind::kCorruption)) << c.name;
    EXPECT_EQ(r.Id, "i") << c.name;
    EXPECT_EQ(r.Name, "n") << c.name;
    EXPECT_EQ(r.Type, "t") << c.name;
    EXPECT_EQ(r.Query, "q") << c.name;
  }
}

TEST(Decode, DeeplyNestedSkippedStructuresAreRefused) {
  // Type 66 holds a field of its own type; a value nests it deeper than the decoder follows.
  std::string def = structDef(66, "Loop", {{"Next", 66}}) +
                    structDef(65, "Report", {{"Loop", 66}, {"Name", 6}});
  std::string body;
  putInt(body, 65);
  // 200 differences of 1 open 200 nested Loop values, and 201 zeros would close them and Report.
  // The decoder must refuse before it reaches that depth.
  body += std::string(200, '\x01') + std::string(201, '\0');
  Rep r;
  const std::string stream = def + message(body);
  Decoder dec(stream);
  const Error deep = dec.Decode(r.rec());
  EXPECT_EQ(deep.message(), "structures nested too deeply");
  EXPECT_TRUE(deep.Is(ErrorKind::kCorruption));

  // A shallow nesting of the same type is skipped.
  std::string shallow;
  putInt(shallow, 65);
  // Three nested Loop values, three zeros to close them, then difference 1 to Name, its string,
  // and the zero that ends Report.
  shallow += std::string(3, '\x01') + std::string(3, '\0') + "\x01" + str("x") + std::string(1, '\0');
  Rep s;
  const std::string stream2 = def + message(shallow);
  Decoder dec2(stream2);
  Error err = dec2.Decode(s.rec());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Name, "x");
}

// Runs last in a whole-binary run so that Report keeps id 65 in the tests above.
TEST(TypeIds, EachTypeGetsItsOwnLastingId) {
  // An id is at least 65, distinct for each type name, and the same on every later call.
  int64_t report = typeIdFor("Report");
  int64_t other = typeIdFor("ZOtherType");
  EXPECT_GE(report, 65);
  EXPECT_NE(report, other);
  EXPECT_EQ(typeIdFor("ZOtherType"), other);
  EXPECT_EQ(typeIdFor("Report"), report);
}

}  // namespace
}  // namespace merovane::valuecodec
