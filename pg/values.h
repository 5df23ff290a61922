#pragma once
// Conversion of the text form of a column value, as the server sends it (client encoding
// UTF8, DateStyle ISO, MDY), into the delivered value of its column type.
//
// Pure functions; safe from any thread.

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "text/value.h"

namespace date {
class time_zone;
}
namespace merovane::pg::zonerule {
struct ZoneFileTail;
}

namespace merovane::pg {

// Type OIDs with a delivered kind of their own.
enum TypeOid : Oid {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kFloat4 = 700,
  kFloat8 = 701,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kTimetz = 1266,
};

// For tests (the service reads through Decoder): the value of one column text.
// boolean, integers, real (read at single precision), double, date/timestamp (zone without
// name at offset 0), timestamptz (placed in timeZone when the time-zone database knows it
// with the same offset, else a zone without name at the offset sent), time (0000-01-01 UTC),
// timetz (0000-01-01 at the offset sent), bytea (hex or escape form, decoded), infinite dates
// and every other type as a byte string of the text.
Result<text::Value> decodeValueForTest(Oid type, std::string_view s, std::string_view timeZone);

class Rows;

namespace detail {
// The time-zone database's entry for a zone name, and the span of instants around the last
// one placed in it, during which the zone keeps one offset and abbreviation.
struct ZoneCache {
  std::string_view name;
  bool looked = false;                    // zone has been looked up
  const date::time_zone* zone = nullptr;  // null when unknown
  // The rule for instants from the zone file's last transition on; null when there is none.
  const zonerule::ZoneFileTail* tail = nullptr;
  bool haveSpan = false;
  int64_t begin = 0, end = 0;  // [begin, end) in seconds since the epoch
  int32_t offset = 0;
  const text::ZoneLabel* label = nullptr;  // the zone's name and abbreviation in the span
  // The last date read (none while dayMonth is 0) and its day number since 1970-01-01: the
  // times of one result mostly share their dates.
  int64_t dayYear = 0;
  int dayMonth = 0, dayOfMonth = 0;
  int64_t days = 0;
};

// For tests: decodeValueForTest of a date, timestamp or timestamptz through the reader for
// every form the server may send, without the quicker reading of the usual forms, which must
// agree with it.
Result<text::Value> decodeTimeGeneralForTest(Oid type, std::string_view s,
                                             std::string_view timeZone);
// For tests: decodeValueForTest of each text in turn through one zone cache, as a Decoder
// reads the values of a column.
std::vector<Result<text::Value>> decodeColumnForTest(Oid type, const std::vector<std::string>& texts,
                                                     std::string_view timeZone);
}  // namespace detail

// Reads the values of one set of rows, as decodeValueForTest does, into values owned by the
// caller.
// The connection's time zone is looked up once, and what the time-zone database says about
// one instant is reused for the following instants that fall into the same span. When
// bytesAsText is set, every byte string is delivered as text (std::string) with the same
// bytes instead.
//
// A Decoder belongs to one thread at a time; rows must outlive it.
class Decoder {
 public:
  explicit Decoder(const Rows& rows, bool bytesAsText = false);
  // Sets out to the value at row r, column c; on an error out is left unspecified.
  Error decode(int r, int c, text::Value& out);
  // Appends to out the page text of the value at row r, column c: what text::appendValue
  // writes for the value decode gives, with the same errors. Where that text is the server's
  // own (integers in their usual form, text and every type without a kind of its own) it is
  // copied without making the value. On an error out holds an unspecified tail.
  Error appendText(int r, int c, std::string& out);
  // True when column c is of a type without a kind of its own: decode delivers each of its
  // values as the text the server sent (or SQL NULL, whose text is empty).
  bool deliversText(int c) const;
  // Appends to out the JSON of the value at row r, column c (text::appendJsonValue of what
  // decode gives) when it is a date, timestamp or timestamptz sent in the usual form, written
  // from the server's text: "2015-08-07T10:30:00.5+02:00", "Z" for offset zero. False, with
  // out untouched, for anything else (SQL NULL, other types, other forms, and a date or clock
  // that the value would not print back as sent), which goes through decode.
  bool appendUsualTimeJson(int r, int c, std::string& out);
  // True when column c is of a type whose values, read as a double, read as the decimal
  // number their text names: integers, double precision, and the types decode delivers as
  // text (numeric among them). Not real, whose values are read at single precision.
  bool numbersAsSent(int c) const;

 private:
  const Rows& rows_;
  bool bytesAsText_;
  detail::ZoneCache zone_;
  // What the decoder knows of each column: its type, and for a date, timestamp or
  // timestamptz column the last text read by decode and its value, which the next row
  // with the same text gets again (a column of one moment, or of few, repeats its texts).
  struct Column {
    Oid type = 0;
    bool haveLast = false;  // last and lastText are set
    std::string_view lastText;
    text::Time last;
  };
  std::vector<Column> columns_;
};

}  // namespace merovane::pg
