#pragma once
// Conversion of the text form of a column value, as the server sends it (client encoding
// UTF8, DateStyle ISO, MDY), into the delivered value of its column type.
//
// Pure functions; safe from any thread.

#include <libpq-fe.h>

#include <string_view>

#include "common/error.h"
#include "text/value.h"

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

// boolean, integers, real (read at single precision), double, date/timestamp (zone without
// name at offset 0), timestamptz (placed in timeZone when the time-zone database knows it
// with the same offset, else a zone without name at the offset sent), time (0000-01-01 UTC),
// timetz (0000-01-01 at the offset sent), bytea (hex or escape form, decoded), infinite dates
// and every other type as a byte string of the text.
Result<text::Value> decodeValue(Oid type, std::string_view s, std::string_view timeZone);

// The value at row r, column c of rows (null for SQL NULL).
class Rows;
Result<text::Value> valueAt(const Rows& rows, int r, int c);

}  // namespace merovane::pg
