#pragma once
// The rows of one statement, as the server sent them in text form.

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace merovane::pg {

// Cheap to copy (shares the underlying libpq result); readable from any thread.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<PGresult> res, std::string timeZone)
      : res_(std::move(res)), timeZone_(std::move(timeZone)) {}

  int columnCount() const { return res_ ? PQnfields(res_.get()) : 0; }
  int rowCount() const { return res_ ? PQntuples(res_.get()) : 0; }
  std::string_view columnName(int c) const { return PQfname(res_.get(), c); }
  Oid columnType(int c) const { return PQftype(res_.get(), c); }
  bool isNull(int r, int c) const { return PQgetisnull(res_.get(), r, c) != 0; }
  std::string_view text(int r, int c) const {
    return {PQgetvalue(res_.get(), r, c), static_cast<size_t>(PQgetlength(res_.get(), r, c))};
  }
  // The connection's TimeZone setting as the server reported it when the connection opened.
  const std::string& timeZone() const { return timeZone_; }

 private:
  std::shared_ptr<PGresult> res_;
  std::string timeZone_;
};

}  // namespace merovane::pg
