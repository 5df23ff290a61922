// The pool through a real PgBouncer in transaction pooling mode with its default settings,
// which refuses the "options" start-up parameter, and with multi-host connection strings.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "pg/pooler_test_util.h"
#include "pg/test_util.h"

namespace merovane::pg {
namespace {

using testing::Bouncer;

const char kCancelled[] = "pq: canceling statement due to user request";

// The roles the pooler's entries log in as: the test's own server role, a role whose sessions
// are read-only (a standby's stand-in) and one whose DateStyle is German.
const char kReadOnlyRole[] = "merovane_pooler_ro";
const char kGermanRole[] = "merovane_pooler_german";
const char kRolePassword[] = "pooler-test";

Bouncer::Database entry(const std::string& name, const std::string& user, const std::string& password) {
  return {name, user, password};
}
Bouncer::Database serverRole(const std::string& name) {
  return entry(name, testing::envOr("PGUSER", "postgres"), testing::envOr("PGPASSWORD", ""));
}

class Pooler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("PGHOST"), nullptr) << "run under scripts/with-postgres";
    // Tests of this suite may run in parallel processes: a role made meanwhile is fine.
    for (const auto& [role, setting] : {std::pair{kReadOnlyRole, "default_transaction_read_only = on"},
                                        std::pair{kGermanRole, "DateStyle = 'German'"}}) {
      const std::string made = adminQuery(
          std::string("DO $$ BEGIN CREATE ROLE ") + role + " LOGIN PASSWORD '" + kRolePassword +
          "'; EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$; "
          "ALTER ROLE " + role + " SET " + setting + "; SELECT 'ok'");
      ASSERT_EQ(made, "ok");
    }
  }

  static std::shared_ptr<Pool> pool(const std::string& conninfo) {
    auto p = Pool::create(conninfo, PoolOptions{3, 1});
    EXPECT_FALSE(p.err) << p.err.message();
    return p.value;
  }

  // Runs a long statement through p, abandons it once the server runs it, and checks that it
  // ends with the server's cancel message and that the server no longer runs it. `filter`
  // narrows down the server's sessions that count.
  static void abandonRunningStatement(const std::shared_ptr<Pool>& p, const std::string& marker,
                                      const std::string& filter) {
    const std::string running =
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%/* " + marker +
        " */%' AND pid <> pg_backend_pid() " + filter;
    std::stop_source stop;
    Collector result(1);
    boost::asio::io_context ioc;
    auto work = boost::asio::make_work_guard(ioc);
    spawnQuery(ioc, p, "SELECT pg_sleep(60) /* " + marker + " */", stop.get_token(), result.callback());
    std::thread runner([&] { ioc.run(); });
    EXPECT_TRUE(waitUntil([&] { return adminQuery(running) == "1"; }));
    stop.request_stop();
    const bool returned = result.waitFor(std::chrono::seconds(20));
    EXPECT_TRUE(returned) << "the abandoned query still runs";
    if (!returned) p->close();  // ends the statement, so that the test can go on
    work.reset();
    runner.join();
    auto r = result.take();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].err.message(), kCancelled);
    EXPECT_TRUE(waitUntil([&] { return adminQuery(running) == "0"; }));
  }

  // The values of the first row, as text, "NULL" for a null.
  static std::vector<std::string> firstRow(const Result<Rows>& r) {
    std::vector<std::string> out;
    if (r.err || r.value.rowCount() == 0) return {"error: " + r.err.message()};
    for (int c = 0; c < r.value.columnCount(); ++c) {
      out.push_back(r.value.isNull(0, c) ? "NULL" : std::string(r.value.text(0, c)));
    }
    return out;
  }
};

// Values whose text the connection settings decide (date style, float digits) read through
// the pooler exactly as they do on a direct connection with the service's own settings.
TEST_F(Pooler, ConnectsWithoutOptionsAndReadsValuesAsDirectly) {
  Bouncer bouncer({serverRole("reports")});
  auto through = pool(bouncer.conninfo("reports"));
  auto direct = pool("");
  const std::string sql =
      "SELECT date '2015-08-07', timestamp '2015-08-07 10:30:00.5', "
      "timestamptz '2015-08-07 10:30:00+02', real '0.1', double precision '0.1', "
      "real '3.4028235e38', float8 '-0.000123456789012345678', float8 '1e300', "
      "date '08/13/2015', current_setting('DateStyle'), current_setting('client_encoding')";
  ASSERT_TRUE(through);
  const auto viaPooler = firstRow(runQuery(through, sql));
  EXPECT_EQ(viaPooler, firstRow(runQuery(direct, sql)));
  ASSERT_EQ(viaPooler.size(), 11u) << viaPooler[0];
  EXPECT_EQ(viaPooler[3], "0.1");
  EXPECT_EQ(viaPooler[4], "0.1");
  EXPECT_EQ(viaPooler[8], "2015-08-13");  // the query's own literal reads month first
  EXPECT_EQ(viaPooler[9], "ISO, MDY");
  EXPECT_EQ(viaPooler[10], "UTF8");
  // The refusal was met once; later connections go without the parameter at once.
  std::vector<std::thread> many;
  for (int i = 0; i < 3; ++i) {
    many.emplace_back([&] { EXPECT_FALSE(runQuery(through, "SELECT pg_sleep(0.2)").err); });
  }
  for (auto& t : many) t.join();
  const std::string log = bouncer.log();
  auto count = [&log](const std::string& what) {
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count("login attempt"), 2u) << log;
  EXPECT_EQ(count("closing because: unsupported startup parameter: options"), 1u) << log;
}

// The user's own options would be lost without the parameter: the pool fails instead, pointing
// to the role settings.
TEST_F(Pooler, UsersOwnOptionsAreNotDropped) {
  Bouncer bouncer({serverRole("reports")});
  auto withOptions = pool(bouncer.conninfo("reports") + " options='-c statement_timeout=5s'");
  ASSERT_TRUE(withOptions);
  Error err = runQuery(withOptions, "SELECT 1").err;
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("refuses the options connection parameter"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("README"), std::string::npos) << err.message();

  ::setenv("PGOPTIONS", "-c statement_timeout=5s", 1);
  auto fromEnvironment = pool(bouncer.conninfo("reports"));
  ::unsetenv("PGOPTIONS");
  ASSERT_TRUE(fromEnvironment);
  err = runQuery(fromEnvironment, "SELECT 1").err;
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("PGOPTIONS"), std::string::npos) << err.message();
}

// A role whose DateStyle is not ISO, MDY cannot be read correctly: the start-up fails and says
// how to set it, for the role the service logs in as (here the pooler maps it to another).
TEST_F(Pooler, DateStyleOfTheRoleMustBeIsoMdy) {
  Bouncer bouncer({entry("german", kGermanRole, kRolePassword)});
  auto p = pool(bouncer.conninfo("german"));
  ASSERT_TRUE(p);
  Error err = p->ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), std::string("pq: the server's DateStyle is \"German, DMY\", and a connection pooler "
                                       "refuses to let the service set it to ISO, MDY: set it for the database "
                                       "role (ALTER ROLE ") + testing::envOr("PGUSER", "postgres") +
                                       " SET DateStyle = 'ISO, MDY')");
  // The same role connected directly gets the service's own setting.
  auto direct = pool(std::string("user=") + kGermanRole + " password=" + kRolePassword);
  EXPECT_EQ(firstRow(runQuery(direct, "SELECT current_setting('DateStyle')")),
            std::vector<std::string>{"ISO, MDY"});
}

// An abandoned statement is cancelled on the server through the pooler, and the connection
// serves the next query.
TEST_F(Pooler, AbandonedStatementIsCancelledThroughThePooler) {
  Bouncer bouncer({serverRole("reports")});
  auto p = pool(bouncer.conninfo("reports"));
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->ping());
  abandonRunningStatement(p, "pooler_cancel_" + std::to_string(getpid()), "");
  EXPECT_EQ(firstRow(runQuery(p, "SELECT 'next'")), std::vector<std::string>{"next"});
}

// The pooler restarts while the pool holds a connection to it: the next query gets its rows
// on a new connection.
TEST_F(Pooler, RestartOfThePoolerWhileServing) {
  Bouncer bouncer({serverRole("reports")});
  auto p = pool(bouncer.conninfo("reports"));
  ASSERT_TRUE(p);
  EXPECT_EQ(firstRow(runQuery(p, "SELECT 'before'")), std::vector<std::string>{"before"});
  EXPECT_EQ(p->stats().idle, 1);
  bouncer.restart();
  EXPECT_EQ(firstRow(runQuery(p, "SELECT 'after'")), std::vector<std::string>{"after"});
}

// libpq's multi-host strings: the first host down, and a choice of the read-only session (a
// role with default_transaction_read_only stands in for a standby), whose statements the
// cancel request reaches.
TEST_F(Pooler, MultiHostConnectionStrings) {
  const std::string down = std::to_string(testing::freeLoopbackPort());
  auto firstDown = pool("host=127.0.0.1,127.0.0.1 port=" + down + "," + testing::envOr("PGPORT", "5432") +
                        " sslmode=disable");
  ASSERT_TRUE(firstDown);
  EXPECT_EQ(firstRow(runQuery(firstDown, "SELECT 'second host'")), std::vector<std::string>{"second host"});

  Bouncer primary({serverRole("reports")});
  Bouncer standby({entry("reports", kReadOnlyRole, kRolePassword)});
  const std::string hosts = "host=127.0.0.1,127.0.0.1,127.0.0.1 port=" + down + "," +
                            std::to_string(primary.port()) + "," + std::to_string(standby.port()) +
                            " dbname=reports sslmode=disable target_session_attrs=";
  auto readOnly = pool(hosts + "read-only");
  auto readWrite = pool(hosts + "read-write");
  EXPECT_EQ(firstRow(runQuery(readOnly, "SELECT current_user::text, current_setting('transaction_read_only')")),
            (std::vector<std::string>{kReadOnlyRole, "on"}));
  EXPECT_EQ(firstRow(runQuery(readWrite, "SELECT current_setting('transaction_read_only')")),
            std::vector<std::string>{"off"});

  abandonRunningStatement(readOnly, "pooler_multi_" + std::to_string(getpid()),
                          std::string("AND usename = '") + kReadOnlyRole + "'");
}

}  // namespace
}  // namespace merovane::pg
