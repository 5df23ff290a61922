// The serving phase: start-up failures with their exit statuses, log lines and closes, and
// the service serving, against the PostgreSQL of the test environment (PG* variables).

#include "merovane/serve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logger/global.h"
#include "logger/stdout.h"
#include "merovane/flags.h"
#include "merovane/process_test_util.h"
#include "store/store.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;

const std::string kExe = MEROVANE_EXE;
// Reaches the test database: the PG* variables supply everything else.
const std::string kPq = "application_name=merovane_serve_test";
// Nothing listens on port 1: the database is unreachable.
const std::string kUnreachablePq = "host=127.0.0.1 port=1 connect_timeout=10";

using testing::TempDir;

// A TCP socket listening on a loopback port, to make that port busy.
class BusyPort {
 public:
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using testing::freePort;

// Sends one HTTP/1.0 request and returns the whole answer.
std::string httpGet(int port, const std::string& target) {
  return testing::exchangeRaw(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// Whether an HTTP answer has the given status code.
bool statusIs(const std::string& response, int status) {
  return std::regex_search(response, std::regex("^HTTP/1\\.[01] " + std::to_string(status) + " "));
}

// One standard-output log line at the given tag, the text being `text` (a regex).
std::regex logLine(const std::string& tag, const std::string& text) {
  return std::regex(R"([A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \[)" + tag + R"(\] )" + text +
                    "\n");
}

// The in-process tests: config is set per test, the log goes to a file that is read back,
// and the real steps are wrapped to record the order of the calls.
class ServePhase : public ::testing::Test {
 protected:
  void SetUp() override {
    config = Config{};
    char path[] = "/tmp/merovane-serve-log-XXXXXX";
    logFd_ = mkstemp(path);
    unlink(path);
    sink_ = std::make_unique<logger::StdoutLogger>(logFd_);
    sink_->MinLevel(6);
    logger::Log = sink_.get();
  }
  void TearDown() override {
    logger::Log = &logger::defaultLogger();
    config = Config{};
    close(logFd_);
  }

  std::string logText() const {
    std::string s;
    char buf[8192];
    off_t off = 0;
    for (;;) {
      const ssize_t n = pread(logFd_, buf, sizeof buf, off);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return s;
  }

  // The real steps, each recording its name (and the errors it returned) before and after.
  ServingSteps recordingSteps() {
    const ServingSteps real = ServingSteps::standard();
    ServingSteps s;
    s.openStore = [this, real](store::Store& st, const std::string& p) {
      calls.push_back("openStore");
      Error err = real.openStore(st, p);
      errors.push_back(err);
      return err;
    };
    s.closeStore = [this, real](store::Store& st) {
      calls.push_back("closeStore");
      real.closeStore(st);
    };
    s.dial = [this, real](const std::string& pq) {
      calls.push_back("dial");
      auto pool = real.dial(pq);
      errors.push_back(pool.err);
      return pool;
    };
    s.closeDb = [this, real](std::shared_ptr<pg::Pool>& db) {
      calls.push_back("closeDb");
      real.closeDb(db);
    };
    return s;
  }

  int serveWithRecording() {
    Closers closers;
    const int status = serve(closers, pages_, recordingSteps());
    calls.push_back("return");
    return status;  // closers run here, after "return"
  }

  std::vector<std::string> calls;
  std::vector<Error> errors;

 private:
  int logFd_ = -1;
  PageSet pages_ = initWeb();
  std::unique_ptr<logger::StdoutLogger> sink_;
};

TEST_F(ServePhase, StoreFailureIs3AndReachesNoDatabase) {
  TempDir dir;
  config.StorePath = dir.file("missing-dir/store.db");
  config.Database.Pq = kPq;
  EXPECT_EQ(serveWithRecording(), 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"openStore", "return"}));
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(errors[0]);
  EXPECT_EQ(logText().substr(15), " [CRT] " + errors[0].message() + "\n");
}

TEST_F(ServePhase, UnreachableDatabaseIs4AndClosesTheStore) {
  TempDir dir;
  config.StorePath = dir.file("store.db");
  config.Database.Pq = kUnreachablePq;
  EXPECT_EQ(serveWithRecording(), 4);
  EXPECT_EQ(calls, (std::vector<std::string>{"openStore", "dial", "return", "closeStore"}));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_FALSE(errors[0]);
  ASSERT_TRUE(errors[1]);
  // libpq's message spans two lines (the error and its hint); the log keeps it on one.
  std::string oneLine = errors[1].message();
  while (!oneLine.empty() && oneLine.back() == '\n') oneLine.pop_back();
  oneLine = std::regex_replace(oneLine, std::regex("\n"), "\\n");
  EXPECT_EQ(logText().substr(15), " [CRT] " + oneLine + "\n");
  EXPECT_TRUE(fs::exists(dir.file("store.db")));
  // Closed: the file can be opened again.
  store::Store again;
  EXPECT_FALSE(again.Open(dir.file("store.db")));
  EXPECT_FALSE(again.Close());
}

TEST_F(ServePhase, BusyListenAddressIs5AndClosesPoolThenStore) {
  TempDir dir;
  BusyPort busy;
  config.StorePath = dir.file("store.db");
  config.Database.Pq = kPq;
  config.Listen = "127.0.0.1:" + std::to_string(busy.port());
  EXPECT_EQ(serveWithRecording(), 5);
  EXPECT_EQ(calls, (std::vector<std::string>{"openStore", "dial", "return", "closeDb",
                                             "closeStore"}));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_FALSE(errors[0]) << errors[0].message();
  EXPECT_FALSE(errors[1]) << errors[1].message();
  const std::string log = logText();
  EXPECT_TRUE(std::regex_match(log, logLine("CRT", "[^\n][\\s\\S]*"))) << log;
  EXPECT_EQ(log.find("Start serving"), std::string::npos);
}

TEST_F(ServePhase, MalformedListenAddressIs5) {
  TempDir dir;
  config.StorePath = dir.file("store.db");
  config.Database.Pq = kPq;
  config.Listen = "no port here";
  EXPECT_EQ(serveWithRecording(), 5);
  const std::string log = logText();
  EXPECT_TRUE(std::regex_match(log, logLine("CRT", "[^\n][\\s\\S]*"))) << log;
}

// Through the real executable: the Crit lines appear on standard output, not standard error.
struct ExeCase {
  std::string name;
  std::function<std::vector<std::string>(const TempDir&, int busyPort)> args;
  int status;
  std::string mentions = {};  // a text the Crit line must hold, when set
};

void PrintTo(const ExeCase& c, std::ostream* os) { *os << c.name; }

class StartUpFailure : public ::testing::TestWithParam<ExeCase> {};

TEST_P(StartUpFailure, StatusAndCritLineOnStandardOutput) {
  const ExeCase& c = GetParam();
  TempDir dir;
  BusyPort busy;
  std::vector<std::string> argv{kExe};
  for (auto& a : c.args(dir, busy.port())) argv.push_back(a);
  const auto r = testing::runProcess(kExe, argv);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(r.out, logLine("CRT", "[^\n][\\s\\S]*"))) << r.out;
  if (!c.mentions.empty()) {
    EXPECT_NE(r.out.find(c.mentions), std::string::npos) << r.out;
  }
}

// A listen address whose port is not a number from 1 to 65535 fails at the listening step.
ExeCase badListenPort(std::string name, std::string address) {
  return ExeCase{std::move(name),
                 [address](const TempDir& d, int) {
                   return std::vector<std::string>{"--store=" + d.file("s.db"), "--pq=" + kPq,
                                                   "--listen=" + address};
                 },
                 5, "listen tcp " + address + ": "};
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartUpFailure,
    ::testing::Values(
        ExeCase{"store_in_missing_directory",
                [](const TempDir& d, int) {
                  return std::vector<std::string>{"--store=" + d.file("none/s.db"), "--pq=" + kPq};
                },
                3},
        ExeCase{"store_is_a_directory",
                [](const TempDir& d, int) {
                  fs::create_directories(d.file("dir.db"));
                  return std::vector<std::string>{"--store=" + d.file("dir.db"), "--pq=" + kPq};
                },
                3},
        ExeCase{"unreachable_database",
                [](const TempDir& d, int) {
                  return std::vector<std::string>{"--store=" + d.file("s.db"),
                                                  "--pq=" + kUnreachablePq};
                },
                4},
        ExeCase{"malformed_connection_string",
                [](const TempDir& d, int) {
                  return std::vector<std::string>{"--store=" + d.file("s.db"), "--pq=host"};
                },
                4},
        ExeCase{"listen_address_in_use",
                [](const TempDir& d, int port) {
                  return std::vector<std::string>{"--store=" + d.file("s.db"), "--pq=" + kPq,
                                                  "--listen=127.0.0.1:" + std::to_string(port)};
                },
                5},
        badListenPort("listen_port_above_65535", "127.0.0.1:99999"),
        badListenPort("listen_port_zero", "127.0.0.1:0"),
        badListenPort("listen_port_a_name", "127.0.0.1:http"),
        badListenPort("listen_port_missing", "127.0.0.1:")),
    [](const ::testing::TestParamInfo<ExeCase>& info) { return info.param.name; });

TEST(Serving, ServesThenASecondInstanceOnTheSameStoreEndsWith3) {
  TempDir dir;
  const std::string storePath = dir.file("store.db");
  const int port = freePort();
  testing::Child first(kExe, {kExe, "--store=" + storePath, "--pq=" + kPq,
                              "--listen=127.0.0.1:" + std::to_string(port)});
  const std::string out = first.readUntil("Start serving\n");
  ASSERT_TRUE(std::regex_match(out, logLine("NTC", "Start serving"))) << out;

  // The route table is mounted: a built-in file and the plain-text 404.
  const std::string css = httpGet(port, "/assets/style.css");
  EXPECT_TRUE(statusIs(css, 200)) << css.substr(0, 200);
  const std::string missing = httpGet(port, "/no/such/page");
  EXPECT_TRUE(statusIs(missing, 404)) << missing.substr(0, 200);
  EXPECT_NE(missing.find("404 page not found"), std::string::npos);

  // The store file is locked by the first instance: the second gives up with status 3.
  const auto second = testing::runProcess(
      kExe, {kExe, "--store=" + storePath, "--pq=" + kPq, "--listen=127.0.0.1:0"});
  EXPECT_EQ(second.status, 3);
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(std::regex_match(second.out, logLine("CRT", "timeout"))) << second.out;

  // The first instance is still serving, and a termination signal ends it with status 2.
  EXPECT_TRUE(statusIs(httpGet(port, "/assets/style.css"), 200));
  EXPECT_EQ(first.signalAndWait(SIGTERM), 2);
}

TEST(Serving, InterruptAndHangUpEndWithStatus2) {
  for (const int sig : {SIGINT, SIGHUP}) {
    TempDir dir;
    const int port = freePort();
    testing::Child child(kExe, {kExe, "--store=" + dir.file("s.db"), "--pq=" + kPq,
                                "--listen=127.0.0.1:" + std::to_string(port)});
    const std::string out = child.readUntil("Start serving\n");
    ASSERT_NE(out.find("Start serving"), std::string::npos) << out;
    EXPECT_EQ(child.signalAndWait(sig), 2) << sig;
  }
}

TEST(Serving, TakesEveryDescriptorTheSystemAllows) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  rlimit low = saved;
  low.rlim_cur = 256;
  TempDir dir;
  const int port = freePort();
  // The child inherits the lowered soft limit; the test's own is restored at once.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  testing::Child child(kExe, {kExe, "--store=" + dir.file("s.db"), "--pq=" + kPq,
                              "--listen=127.0.0.1:" + std::to_string(port)});
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(child.readUntil("Start serving\n").find("Start serving"), std::string::npos);

  std::ifstream limits("/proc/" + std::to_string(child.pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(child.signalAndWait(SIGTERM), 2);
}

}  // namespace
}  // namespace merovane
