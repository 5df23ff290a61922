// Crash safety of saving at the service level: the service is killed with SIGKILL while
// saves run, many times; after each kill every save that was answered with its redirect is
// still there, and the store file passes `merovane-store check`.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http/form.h"
#include "merovane/report.h"

namespace merovane {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// ok stays false whenever connecting, writing or reading throws, so a caller can tell a service
// that has gone away from one that answered with an error status.
struct Response {
  bool ok = false;
  int status = 0;
  std::string location;
  std::string body;
};

// Makes one request on its own loopback connection with Connection: close, so every request stands
// alone; a POST goes out as a url-encoded form with its length set by prepare_payload, and any
// exception leaves the other fields at their defaults.
Response request(uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = "") {
  Response out;
  try {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::connection, "close");
    if (method == "POST") {
      req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
      req.body() = body;
      req.prepare_payload();
    }
    bhttp::write(sock, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    out.status = res.result_int();
    out.location = std::string(res[bhttp::field::location]);
    out.body = res.body();
    out.ok = true;
  } catch (const std::exception&) {
  }
  return out;
}

// Binds port 0 on loopback so the system picks a free port, reads that port, and frees it again
// when the acceptor goes out of scope; the child service binds it afterwards.
uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The identifier the service derives from a name, computed by the same Report code, so the
// redirect a save must answer with can be predicted from the name alone.
std::string idOf(const std::string& name) {
  Report r;
  r.Name = name;
  return r.Identifier();
}

// The service as a child process.
class Service {
 public:
  // Forks the service: the child points its stdout and stderr at the log file in append mode, so
  // all rounds add to one log, then execs the binary with the store path and listen address; exit
  // code 127 marks a failed exec.
  Service(const std::string& binary, const std::string& storePath, uint16_t port,
          const std::string& logPath)
      : port_(port) {
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(binary.c_str(), binary.c_str(), "--store", storePath.c_str(), "--pq",
            "application_name=merovane_crash_test", "--listen", listen.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Killing in the destructor reaps the child even when an ASSERT leaves the round early.
  ~Service() { kill(); }

  // Waits until the service answers; false when it exited first or never answered.
  bool waitReady() {
    // Up to 600 polls 50 ms apart, about 30 seconds; a child that has already exited is reaped and
    // its pid cleared, so kill() later does nothing.
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      Response r = request(port_, "GET", "/assets/style.css");
      if (r.ok && r.status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // SIGKILL cannot be caught, so the service gets no chance to flush or close anything, which is
  // the crash under test; waitpid reaps it before the next round reopens the same store file.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_;
};

TEST(WebCrash, AcknowledgedSavesSurviveKill) {
  // The service needs the PostgreSQL settings that script puts into the environment.
  ASSERT_NE(std::getenv("PGHOST"), nullptr) << "run under scripts/with-postgres";
  // The build folder: from the environment, or two levels above this test executable.
  const std::string build =
      std::getenv("MEROVANE_BUILD_DIR")
          ? std::getenv("MEROVANE_BUILD_DIR")
          : std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
  const std::string binary = build + "/merovane/merovane";
  const std::string tool = build + "/storetool/merovane-store";
  ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;

  const auto dir = std::filesystem::temp_directory_path() /
                   ("merovane_crash_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string storePath = (dir / "store.db").string();
  const std::string logPath = (dir / "service.log").string();

  std::mutex mu;
  std::vector<std::string> acknowledged;  // guarded by mu
  // A fixed seed gives the same kill delays on every run.
  std::mt19937 rng(12345);
  // The loop runs kRounds + 1 services: rounds 0 to 7 save and end in a kill, and round 8 only
  // checks what the kills left.
  const int kRounds = 8;

  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint16_t port = freePort();
    Service service(binary, storePath, port, logPath);
    ASSERT_TRUE(service.waitReady()) << "the service did not come up; see " << logPath;

    // Every save that got its redirect before a kill is there.
    {
      // The savers of the previous round are joined by now, so the lock is uncontended; every name
      // acknowledged in any earlier round must still open its edit page.
      std::lock_guard lock(mu);
      for (const auto& name : acknowledged) {
        Response r = request(port, "GET", "/reports/" + idOf(name) + "?action=edit");
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.status, 200) << name;
      }
    }
    if (round == kRounds) break;

    // Each round gets a new stop flag, and the savers capture it by reference; the threads are
    // joined before it goes out of scope.
    std::atomic<bool> stop{false};
    std::vector<std::thread> savers;
    for (int s = 0; s < 2; ++s) {
      // Each saver posts names "crash ROUND-SAVER-N", unique over the whole test, so no insert
      // collides with one made earlier and is refused.
      savers.emplace_back([&, s] {
        for (int n = 0; !stop.load(); ++n) {
          const std::string name =
              "crash " + std::to_string(round) + "-" + std::to_string(s) + "-" + std::to_string(n);
          Response r = request(port, "POST", "/reports?action=insert",
                               http::EncodeForm({{"name", {name}},
                                                 {"type", {"table"}},
                                                 {"query", {"SELECT 1"}}}));
          if (!r.ok) break;  // the service is gone
          // A save counts only when the answer is the 303 redirect to the new report's page; a
          // save cut off by the kill is not checked, whether or not it reached the store.
          if (r.status == 303 && r.location == "/reports/" + idOf(name)) {
            std::lock_guard lock(mu);
            acknowledged.push_back(name);
          }
        }
      });
    }
    // Waits between 100 and 399 ms (100 plus a value from 0 to 299), so the kill lands at a
    // different point of the saves in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
    // The kill comes before stop is set, so saves are in flight when the process dies; the savers
    // then fail their next request and leave their loop.
    service.kill();
    stop = true;
    for (auto& t : savers) t.join();

    // The file is sound after the kill.
    const std::string check = tool + " check " + storePath + " >> " + logPath + " 2>&1";
    // std::system yields 0 only when the check command exits with status 0; its output is appended
    // to the same log as the service's.
    ASSERT_EQ(std::system(check.c_str()), 0) << "merovane-store check failed; see " << logPath;
  }
  // At least one save over all rounds must have been answered, otherwise the checks after each
  // kill had nothing to verify.
  EXPECT_GT(acknowledged.size(), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace merovane
