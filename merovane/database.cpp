#include "merovane/database.h"

namespace merovane {

const QueryTrimPattern queryTrimRx{};

std::string QueryTrimPattern::ReplaceAllString(std::string_view query, std::string_view with) const {
  size_t end = query.size();
  while (end > 0 && (query[end - 1] == ';' || query[end - 1] == '\n' || query[end - 1] == ' ')) --end;
  std::string out(query.substr(0, end));
  if (end < query.size()) out += with;
  return out;
}

std::string limitResultRows(std::string_view query) {
  return "SELECT * FROM ( " + queryTrimRx.ReplaceAllString(query, "") + " ) xs LIMIT " +
         std::to_string(128);
}

Result<std::shared_ptr<pg::Pool>> dial(const std::string& pqStr) {
  auto pool = pg::Pool::create(pqStr, pg::PoolOptions{3, 1});
  if (pool.err) return pool;
  if (Error err = pool.value->ping()) {
    pool.value->close();
    return {nullptr, err};
  }
  return pool;
}

void closeDb(std::shared_ptr<pg::Pool>& db) {
  if (db) {
    db->close();
    db.reset();
  }
}

}  // namespace merovane
