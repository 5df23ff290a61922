#pragma once
// The PostgreSQL connection pool of the service and the statement wrapper that caps every
// report result at 128 rows.
//
// dial and closeDb run during start-up and shut-down only; the pool itself is safe for
// concurrent use.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "pg/pool.h"

namespace merovane {

// Creates a pool from a connection string (key/value or URL form; PG* environment variables
// and libpq's defaults fill what it leaves out) with at most 3 open and 1 idle connection,
// then opens one connection and keeps it as the idle one. Returns the pool, or the error of
// either step (and no pool: one made is closed again).
Result<std::shared_ptr<pg::Pool>> dial(const std::string& pqStr);
// Closes every connection of db and resets it. Safe to call with no pool.
void closeDb(std::shared_ptr<pg::Pool>& db);

// The trimming of a query's final run of semicolons, line feeds and spaces (the pattern
// "[;\n ]+$": the class, one or more times, at the very end of the text).
struct QueryTrimPattern {
  std::string ReplaceAllString(std::string_view query, std::string_view with) const;
};
extern const QueryTrimPattern queryTrimRx;

// "SELECT * FROM ( <query without its final run> ) xs LIMIT 128".
std::string limitResultRows(std::string_view query);

}  // namespace merovane
