#pragma once
// The rows of one statement, as the server sent them in text form.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace merovane::pg {

// A TimeZone setting's name, held once for the life of the process: rows carry it without a
// copy of their own and stay readable after their connection closed. The names are the
// settings of the servers the process connects to, a small set.
class ZoneName {
 public:
  ZoneName() = default;
  // The held name equal to name (made on the first call for it). Takes a lock: call it once
  // per connection, not per statement.
  static ZoneName of(std::string_view name);
  std::string_view view() const { return name_ ? std::string_view(*name_) : std::string_view(); }

 private:
  explicit ZoneName(const std::string* name) : name_(name) {}
  const std::string* name_ = nullptr;  // null for the empty name
};

// Owns one libpq result; moves, never copies. Readable from any thread, also after the
// connection it came from went back to its pool or closed.
class Rows {
 public:
  Rows() = default;
  // Takes res, which it clears when it goes.
  Rows(PGresult* res, ZoneName timeZone) : res_(res), timeZone_(timeZone) {}

  int columnCount() const { return res_ ? PQnfields(res_.get()) : 0; }
  int rowCount() const { return res_ ? PQntuples(res_.get()) : 0; }
  std::string_view columnName(int c) const { return PQfname(res_.get(), c); }
  Oid columnType(int c) const { return PQftype(res_.get(), c); }
  bool isNull(int r, int c) const { return PQgetisnull(res_.get(), r, c) != 0; }
  std::string_view text(int r, int c) const {
    return {PQgetvalue(res_.get(), r, c), static_cast<size_t>(PQgetlength(res_.get(), r, c))};
  }
  // The connection's TimeZone setting as the server reported it when the connection opened.
  std::string_view timeZone() const { return timeZone_.view(); }

 private:
  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> res_;
  ZoneName timeZone_;
};

}  // namespace merovane::pg
