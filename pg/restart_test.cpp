// A database restart while the pool holds an idle connection: the next query succeeds on a
// new connection. Restarts the cluster named by PGPORT (a throwaway cluster under
// scripts/with-postgres); registered to run alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "pg/pool.h"
#include "pg/test_util.h"

namespace merovane::pg {
namespace {

// "VERSION NAME" of the local cluster listening on PGPORT, from pg_lsclusters.
std::string clusterOnPort() {
  const char* port = std::getenv("PGPORT");
  if (port == nullptr) return "";
  FILE* f = popen("pg_lsclusters -h", "r");
  if (f == nullptr) return "";
  std::string found;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::istringstream in(line);
    std::string version, name, p;
    in >> version >> name >> p;
    if (p == port) found = version + " " + name;
  }
  pclose(f);
  return found;
}

TEST(PoolRestart, NextQuerySucceedsAfterDatabaseRestart) {
  const std::string cluster = clusterOnPort();
  ASSERT_FALSE(cluster.empty()) << "no local cluster listens on PGPORT "
                                << (std::getenv("PGPORT") ? std::getenv("PGPORT") : "(unset)");
  const std::string app = "merovane_pool_restart_" + std::to_string(getpid());
  auto created = Pool::create("application_name=" + app);
  ASSERT_FALSE(created.err) << created.err.message();
  auto pool = created.value;
  auto before = runQuery(pool, "SELECT pg_backend_pid()");
  ASSERT_FALSE(before.err) << before.err.message();
  ASSERT_EQ(pool->stats().idle, 1);

  std::string output;
  FILE* restart = popen(("pg_ctlcluster " + cluster + " restart 2>&1").c_str(), "r");
  ASSERT_NE(restart, nullptr);
  char buf[256];
  while (fgets(buf, sizeof buf, restart) != nullptr) output += buf;
  ASSERT_EQ(pclose(restart), 0) << "pg_ctlcluster " << cluster << " restart: " << output;

  auto after = runQuery(pool, "SELECT pg_backend_pid()");
  ASSERT_FALSE(after.err) << after.err.message();
  EXPECT_NE(after.value.text(0, 0), before.value.text(0, 0));
  PoolStats st = pool->stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
}

}  // namespace
}  // namespace merovane::pg
