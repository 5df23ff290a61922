#include "merovane/database.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace merovane {
namespace {

TEST(LimitResultRows, TrimsOnlyTheFinalRun) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"SELECT 1", "SELECT * FROM ( SELECT 1 ) xs LIMIT 128"},
      {"SELECT 1;", "SELECT * FROM ( SELECT 1 ) xs LIMIT 128"},
      {"SELECT 1;  \n\n \n;", "SELECT * FROM ( SELECT 1 ) xs LIMIT 128"},
      {"SELECT 1;\r\n", "SELECT * FROM ( SELECT 1;\r ) xs LIMIT 128"},
      {"SELECT 1\t ", "SELECT * FROM ( SELECT 1\t ) xs LIMIT 128"},
      {"SELECT ';' ;\nFROM x", "SELECT * FROM ( SELECT ';' ;\nFROM x ) xs LIMIT 128"},
      {"SELECT 1 -- note", "SELECT * FROM ( SELECT 1 -- note ) xs LIMIT 128"},
      {" \n;", "SELECT * FROM (  ) xs LIMIT 128"},
      {"", "SELECT * FROM (  ) xs LIMIT 128"},
  };
  for (const auto& c : cases) EXPECT_EQ(limitResultRows(c.query), c.want) << c.query;
  EXPECT_EQ(queryTrimRx.ReplaceAllString("a; \n", "X"), "aX");
  EXPECT_EQ(queryTrimRx.ReplaceAllString("a", "X"), "a");
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_.empty()) {
      unsetenv(name_.c_str());
    } else {
      setenv(name_.c_str(), old_.c_str(), 1);
    }
  }

 private:
  std::string name_, old_;
};

TEST(Dial, RefusesOtherEncodingsAndDateStyles) {
  struct Case {
    const char* conninfo;
    const char* want;
  } cases[] = {
      {"client_encoding=LATIN1",
       "pq: client_encoding must be UTF8, the connection settings ask for \"LATIN1\""},
      {"postgresql:///?client_encoding=SQL_ASCII",
       "pq: client_encoding must be UTF8, the connection settings ask for \"SQL_ASCII\""},
      {"options='-c client_encoding=latin1'",
       "pq: client_encoding must be UTF8, the connection options ask for \"latin1\""},
      {"options='-c DateStyle=German'",
       "pq: DateStyle must be ISO, MDY, the connection options ask for \"German\""},
      {"options='--datestyle=ISO,DMY'",
       "pq: DateStyle must be ISO, MDY, the connection options ask for \"ISO,DMY\""},
      {"host=localhost password=abc def",
       "pq: invalid connection string: expected key=value pairs or a postgresql:// URL"},
  };
  for (const auto& c : cases) {
    auto pool = dial(c.conninfo);
    EXPECT_EQ(pool.err.message(), c.want) << c.conninfo;
    EXPECT_EQ(pool.value, nullptr);
  }
  {
    ScopedEnv env("PGCLIENTENCODING", "WIN1252");
    EXPECT_EQ(dial("").err.message(), "pq: client_encoding must be UTF8, the connection settings ask for \"WIN1252\"");
  }
  {
    ScopedEnv env("PGDATESTYLE", "SQL, DMY");
    EXPECT_EQ(dial("").err.message(), "pq: DateStyle must be ISO, MDY, the connection settings ask for \"SQL, DMY\"");
  }
}

TEST(Dial, AcceptsEquivalentSettings) {
  ScopedEnv env("PGDATESTYLE", "iso, mdy");
  for (const char* conninfo : {"client_encoding=utf8", "client_encoding=UNICODE",
                               "options='-c DateStyle=ISO,\\\\ MDY -c extra_float_digits=1'", ""}) {
    auto pool = dial(conninfo);
    EXPECT_FALSE(pool.err) << conninfo << ": " << pool.err.message();
    closeDb(pool.value);
  }
}

TEST(Dial, UrlFormAndEnvironment) {
  // The URL names only the application; host, port, user, password and database come from
  // the PG* variables.
  auto pool = dial("postgresql:///?application_name=merovane_url_form");
  EXPECT_FALSE(pool.err) << pool.err.message();
  closeDb(pool.value);
}

TEST(Dial, FailedPingReportsWithoutPassword) {
  auto pool = dial("host=127.0.0.1 port=1 password=sekret-value connect_timeout=5");
  const Error& e = pool.err;
  ASSERT_TRUE(e);
  EXPECT_EQ(pool.value, nullptr);
  EXPECT_EQ(e.message().rfind("pq: ", 0), 0u) << e.message();
  EXPECT_EQ(e.message().find("sekret-value"), std::string::npos) << e.message();
  Error bad = dial("postgresql://user:sekret-value@localhost:1/db?connect_timeout=5").err;
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message().find("sekret-value"), std::string::npos) << bad.message();
}

TEST(Dial, WrongPasswordIsReported) {
  Error e = dial("password=surely-not-the-password").err;
  // Under pg_virtualenv the server checks passwords over TCP.
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("password authentication failed"), std::string::npos) << e.message();
  EXPECT_EQ(e.message().find("surely-not-the-password"), std::string::npos);
}

TEST(Dial, PingKeepsOneIdleConnection) {
  auto pool = dial("");
  ASSERT_FALSE(pool.err) << pool.err.message();
  std::shared_ptr<pg::Pool> db = pool.value;
  pg::PoolStats st = db->stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
  closeDb(db);
  EXPECT_EQ(db, nullptr);
  closeDb(db);  // a second close is harmless
  // The pool is closed, not only let go: another holder of it finds no connection open.
  EXPECT_EQ(pool.value->stats().open, 0);
}

}  // namespace
}  // namespace merovane
