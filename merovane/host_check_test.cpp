// The Host check: its decision on a table of Host values for several configurations, the
// parsing of --allowed-hosts, the check in front of a real server over loopback, and the real
// executable refusing a rebound host name against the PostgreSQL of the test environment (run
// under scripts/with-postgres).

#include "merovane/host_check.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http/testing.h"
#include "logger/global.h"
#include "merovane/init.h"
#include "merovane/process_test_util.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;

// ---- the decision ------------------------------------------------------------------------

// The configurations of the table: the listen address, the machine's name, --allowed-hosts.
struct Setup {
  std::string listen;
  std::string machine;
  std::vector<std::string> allowed;
};
// The listen host here is an IPv4 literal, so it adds no name; "Build-Box." is kept as
// "build-box", which makes exactly that name (in any case, with or without one trailing dot) pass,
// but not "x.build-box".
const Setup kDefault{"127.0.0.1:9999", "Build-Box.", {}};
// rfind(':') cuts "Reports.Internal." from the port, and it is kept as "reports.internal"; the
// empty machine name fails isName, so this setup adds one name only.
const Setup kNamedListen{"Reports.Internal.:9999", "", {}};
// "[::1]" fails isName, so the listen host adds nothing. ".corp.example" becomes the domain
// "corp.example", and "[::2]" lands in the names as it stands.
const Setup kListed{"[::1]:9999", "build-box", {"reports.example.org", ".corp.example", "[::2]"}};
// The "*" sets the flag that Allows checks before it parses anything, so even values that are not
// hosts pass.
const Setup kAny{"127.0.0.1:9999", "build-box", {"reports.example.org", "*"}};

struct DecisionCase {
  std::string name;
  // Points at one of the setups above, whose lifetime spans the whole run; allow and refuse store
  // the address of the Setup they are given, so they must be passed one that outlives the test.
  const Setup* setup;
  std::string host;
  bool allowed;
};

// Lets gtest show a failing case by its name instead of a dump of its bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class HostDecision : public ::testing::TestWithParam<DecisionCase> {};

// A fresh policy is built for every case, so no case depends on another.
TEST_P(HostDecision, Table) {
  const DecisionCase& c = GetParam();
  const HostPolicy policy(c.setup->listen, c.setup->machine, c.setup->allowed);
  EXPECT_EQ(policy.Allows(c.host), c.allowed) << "Host: " << c.host;
}

DecisionCase allow(std::string name, std::string host, const Setup& s = kDefault) {
  return {std::move(name), &s, std::move(host), true};
}
DecisionCase refuse(std::string name, std::string host, const Setup& s = kDefault) {
  return {std::move(name), &s, std::move(host), false};
}

INSTANTIATE_TEST_SUITE_P(
    Literals, HostDecision,
    ::testing::Values(
        allow("ipv4", "127.0.0.1"), allow("ipv4_with_port", "127.0.0.1:9999"),
        allow("ipv4_other_address", "10.1.2.3:80"), allow("ipv4_broadcast", "255.255.255.255"),
        allow("ipv4_trailing_dot", "127.0.0.1.:9999"), allow("ipv4_empty_port", "127.0.0.1:"),
        allow("ipv4_padded", " 127.0.0.1:9999\t"),
        refuse("ipv4_part_too_large", "256.0.0.1"), refuse("ipv4_three_parts", "127.0.1"),
        refuse("ipv4_five_parts", "1.2.3.4.5"), refuse("ipv4_bad_port", "127.0.0.1:port"),
        refuse("ipv4_port_too_large", "127.0.0.1:65536"),
        refuse("ipv4_port_too_long", "127.0.0.1:009999"),
        refuse("ipv4_two_ports", "127.0.0.1:1:2"),
        allow("ipv6", "[::1]"), allow("ipv6_with_port", "[::1]:9999"),
        allow("ipv6_upper_case", "[FE80::1]:80"), allow("ipv6_mapped_ipv4", "[::ffff:127.0.0.1]"),
        refuse("ipv6_without_brackets", "::1"), refuse("ipv6_unclosed", "[::1:9999"),
        refuse("ipv6_empty", "[]:9999"), refuse("ipv6_name_inside", "[evil.example]"),
        refuse("ipv6_zone", "[fe80::1%25eth0]"), refuse("ipv6_text_after", "[::1]x"),
        refuse("ipv6_bad_port", "[::1]:x"), refuse("ipv6_trailing_dot", "[::1].")),
    [](const auto& info) { return info.param.name; });

// ".localhost" is refused because atOrBelow needs the name to be longer than the domain plus its
// dot: here that is 10 > 10, which is false. "evillocalhost" is refused because the character
// before the suffix is 'l', not '.'.
INSTANTIATE_TEST_SUITE_P(
    Names, HostDecision,
    ::testing::Values(
        allow("localhost", "localhost"), allow("localhost_upper_case_with_port", "LOCALHOST:9999"),
        allow("localhost_trailing_dot", "localhost.:9999"),
        refuse("localhost_two_trailing_dots", "localhost.."),
        allow("below_localhost", "app.localhost:9999"), allow("deep_below_localhost", "a.B.LocalHost."),
        refuse("localhost_as_a_prefix", "localhost.evil.example"),
        refuse("localhost_as_a_suffix", "evillocalhost"), refuse("dot_localhost_alone", ".localhost"),
        allow("machine_name", "build-box"), allow("machine_name_in_any_case", "BUILD-Box:9999"),
        allow("machine_name_trailing_dot", "build-box."),
        refuse("below_machine_name", "x.build-box"),
        refuse("machine_name_as_a_prefix", "build-box.evil.example"),
        refuse("rebound_name", "rebind.attacker.example:9999"),
        refuse("rebound_name_trailing_dot", "rebind.attacker.example.:9999"),
        refuse("listen_name_of_another_setup", "reports.internal:9999"),
        allow("listen_name", "reports.internal:9999", kNamedListen),
        allow("listen_name_upper_case", "REPORTS.INTERNAL", kNamedListen),
        refuse("machine_name_when_there_is_none", "build-box", kNamedListen),
        allow("localhost_with_a_listen_name", "localhost", kNamedListen),
        // What is not a host: refused whatever the setup.
        refuse("empty", ""), refuse("blank", " "), refuse("port_alone", ":9999"),
        refuse("user_info", "evil.example@127.0.0.1"), refuse("space_inside", "127.0.0.1 evil"),
        refuse("percent_encoded", "local%68ost"), refuse("non_ascii", "b\xc3\xbc" "cher.example"),
        refuse("slash", "localhost/x"), refuse("scheme", "http://localhost")),
    [](const auto& info) { return info.param.name; });

// "a.b.c.CORP.EXAMPLE." loses its trailing dot, then its last 12 characters equal "corp.example"
// in any case and a dot precedes them. In "evilcorp.example" an 'l' precedes them, so it is
// refused.
INSTANTIATE_TEST_SUITE_P(
    AllowedHostsOption, HostDecision,
    ::testing::Values(
        allow("listed_name", "reports.example.org", kListed),
        allow("listed_name_any_case_dot_port", "REPORTS.Example.org.:443", kListed),
        refuse("below_listed_name", "x.reports.example.org", kListed),
        refuse("listed_name_as_a_prefix", "reports.example.org.evil", kListed),
        allow("domain_itself", "corp.example", kListed),
        allow("below_domain", "reports.corp.example:8080", kListed),
        allow("deep_below_domain", "a.b.c.CORP.EXAMPLE.", kListed),
        refuse("domain_as_a_suffix_without_dot", "evilcorp.example", kListed),
        refuse("domain_as_a_prefix", "corp.example.evil", kListed),
        allow("literals_still_pass", "127.0.0.1:9999", kListed),
        allow("localhost_still_passes", "localhost", kListed),
        allow("machine_name_still_passes", "build-box", kListed),
        refuse("rebound_name", "rebind.attacker.example", kListed),
        allow("any_rebound_name", "rebind.attacker.example:9999", kAny),
        allow("any_garbage", "not a host at all", kAny), allow("any_empty", "", kAny)),
    [](const auto& info) { return info.param.name; });

// "" still runs the loop once (from 0 <= size 0), finds an empty entry and returns nothing. ".x."
// is checked as "x" but kept as ".x", because only its trailing dot is dropped.
TEST(ParseAllowedHosts, Entries) {
  struct {
    std::string list;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"reports.example.org", {"reports.example.org"}},
      {" Reports.Example.org. , .Corp.Example\t,*", {"reports.example.org", ".corp.example", "*"}},
      {",,a,,", {"a"}},
      {"build_box,10.0.0.7,[::1]", {"build_box", "10.0.0.7", "[::1]"}},
      {".x.", {".x"}},
  };
  // Each list is parsed on its own; any error here would carry its message.
  for (const auto& c : cases) {
    const auto got = parseAllowedHosts(c.list);
    EXPECT_FALSE(got.err) << c.list << ": " << got.err.message();
    EXPECT_EQ(got.value, c.want) << c.list;
  }
}

// "..x" loses one leading dot and then still starts with '.', so it is refused. "." becomes empty
// and fails isName. Control bytes are quoted escaped, as loggedValue writes them.
TEST(ParseAllowedHosts, RefusesWhatIsNotANameADomainOrAStar) {
  struct {
    std::string list;
    std::string message;
  } cases[] = {
      {"a.example,b.example:80", "\"b.example:80\" is not a host name, a .domain or *"},
      {"*.corp.example", "\"*.corp.example\" is not a host name, a .domain or *"},
      {"http://a", "\"http://a\" is not a host name, a .domain or *"},
      {"a/b", "\"a/b\" is not a host name, a .domain or *"},
      {"..x", "\"..x\" is not a host name, a .domain or *"},
      {".", "\".\" is not a host name, a .domain or *"},
      {"a b", "\"a b\" is not a host name, a .domain or *"},
      {"**", "\"**\" is not a host name, a .domain or *"},
      {"[evil.example]", "\"[evil.example]\" is not a host name, a .domain or *"},
      {"ok, caf\xc3\xa9", "\"caf\xc3\xa9\" is not a host name, a .domain or *"},
      {"ok,\x1b[2J", "\"\\x1b[2J\" is not a host name, a .domain or *"},
  };
  for (const auto& c : cases) {
    const auto got = parseAllowedHosts(c.list);
    EXPECT_EQ(got.err.message(), c.message) << c.list;
    // On failure the entries already accepted are cleared, for example "a.example" in the first
    // case, so a caller never gets a partial list.
    EXPECT_TRUE(got.value.empty()) << c.list;
  }
}

// ---- in front of a real server -----------------------------------------------------------

// Collects the lines logged at error level.
class CaptureLogger : public logger::Logger {
 public:
  // Server threads may log while the test thread calls take, hence the lock; lines below error
  // level are dropped.
  void Log(logger::Level lvl, std::string_view msg, std::span<const logger::Arg> args) override {
    std::lock_guard lock(mu_);
    if (lvl == logger::LevelErr) lines_.push_back(logger::Format(msg, args));
  }
  // Level changes are ignored, so every error line reaches Log.
  void MinLevel(logger::Level) override {}
  Error Close() override { return {}; }
  // Hands back the lines gathered so far and leaves the list empty, so each case sees only its own
  // lines.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

class HostCheckServer : public ::testing::Test {
 protected:
  // The templates are compiled once for the suite; the refusal's error page is rendered from its
  // tplError.
  static void SetUpTestSuite() {
    auto compiled = initWebTemplates();
    ASSERT_FALSE(compiled.err) << compiled.err.message();
    pages_ = compiled.value;
  }
  static inline PageSet pages_;
  // Routes the global logger into this fixture; TearDown restores the default before capture_ is
  // destroyed.
  void SetUp() override { logger::Log = &capture_; }
  void TearDown() override { logger::Log = &logger::defaultLogger(); }
  CaptureLogger capture_;
};

// Answers "served METHOD TARGET" for what passes the check.
http::Handler served() {
  // Echoes the method and target, so a 200 body proves that the request got past the check and
  // reached a handler.
  return [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("served " + r.Method + " " + r.Target);
    co_return;
  };
}

TEST_F(HostCheckServer, EveryRequestIsCheckedBeforeRouting) {
  http::ServerOptions options;
  // The listen host is a literal and adds no name, so this policy names only "build-box" and the
  // domain "corp.example".
  options.admit = admitKnownHosts(HostPolicy("127.0.0.1:9999", "build-box", {".corp.example"}),
                                  pages_.tplError);
  http::testing::TestServer server(served(), options);
  // 308 characters long; the log line keeps 200 of them, followed by "...".
  const std::string longHost = std::string(300, 'h') + ".example";
  struct Case {
    std::string name;
    std::string request;  // sent as it is, "Connection: close" added for HTTP/1.1
    int status;
    std::string logged;   // the log line of a refusal
  };
  const std::string refusal = "refuseForeignHost(): Host not allowed: ";
  // The last two cases check that the server itself answers 400 for a duplicate or missing Host
  // before admit runs, so the hook's several-Host branch is never reached through the server.
  const std::vector<Case> cases = {
      {"ipv4", "GET / HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n", 200, ""},
      {"ipv6", "GET / HTTP/1.1\r\nHost: [::1]:9999\r\n", 200, ""},
      {"localhost", "GET /reports HTTP/1.1\r\nHost: LocalHost.:9999\r\n", 200, ""},
      {"below localhost", "GET / HTTP/1.1\r\nHost: app.localhost\r\n", 200, ""},
      {"machine name", "GET / HTTP/1.1\r\nHost: Build-Box\r\n", 200, ""},
      {"allowed domain", "POST /x HTTP/1.1\r\nHost: reports.corp.example:443\r\nContent-Length: 0\r\n", 200, ""},
      {"no host in HTTP/1.0", "GET /old HTTP/1.0\r\n", 200, ""},
      {"rebound name", "GET / HTTP/1.1\r\nHost: rebind.attacker.example:9999\r\n", 403,
       refusal + "GET \"/\" for Host \"rebind.attacker.example:9999\""},
      {"rebound name, HTTP/1.0", "GET /old HTTP/1.0\r\nHost: rebind.attacker.example\r\n", 403,
       refusal + "GET \"/old\" for Host \"rebind.attacker.example\""},
      {"rebound name posting", "POST /reports?action=insert HTTP/1.1\r\nHost: evil.example\r\n"
                               "Content-Length: 0\r\n", 403,
       refusal + "POST \"/reports?action=insert\" for Host \"evil.example\""},
      {"rebound name, head", "HEAD /assets/style.css HTTP/1.1\r\nHost: evil.example\r\n", 403,
       refusal + "HEAD \"/assets/style.css\" for Host \"evil.example\""},
      {"rebound name, unclean path", "GET //reports/../x HTTP/1.1\r\nHost: evil.example\r\n", 403,
       refusal + "GET \"//reports/../x\" for Host \"evil.example\""},
      {"rebound name, asterisk", "OPTIONS * HTTP/1.1\r\nHost: evil.example\r\n", 403,
       refusal + "OPTIONS \"*\" for Host \"evil.example\""},
      {"rebound name, any method", "DELETE /reports/ab HTTP/1.1\r\nHost: evil.example\r\n", 403,
       refusal + "DELETE \"/reports/ab\" for Host \"evil.example\""},
      {"near the domain", "GET / HTTP/1.1\r\nHost: evilcorp.example\r\n", 403,
       refusal + "GET \"/\" for Host \"evilcorp.example\""},
      {"garbage", "GET / HTTP/1.1\r\nHost: \xff\"x\" <a>\r\n", 403,
       refusal + "GET \"/\" for Host \"\\xff\\\"x\\\" <a>\""},
      {"empty", "GET / HTTP/1.1\r\nHost: \r\n", 403, refusal + "GET \"/\" for Host \"\""},
      {"long", "GET / HTTP/1.1\r\nHost: " + longHost + "\r\n", 403,
       refusal + "GET \"/\" for Host \"" + std::string(200, 'h') + "\"..."},
      // The server refuses these itself, before the check.
      {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n", 400, ""},
      {"no host in HTTP/1.1", "GET / HTTP/1.1\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    // Only HTTP/1.1 keeps the connection open by default; closing it lets Exchange read the answer
    // to its end.
    if (request.find("HTTP/1.1") != std::string::npos) request += "Connection: close\r\n";
    request += "\r\n";
    // The third argument is true only for the HEAD case, whose 403 answer carries no body to
    // check.
    auto res = http::testing::Exchange(server.Port(), request, c.name == "rebound name, head");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      // The request line up to " HTTP/": for example "GET /reports HTTP/1.1" expects "served GET
      // /reports".
      EXPECT_EQ(res->body, "served " + request.substr(0, request.find(" HTTP/")));
    } else if (c.status == 403 && c.name != "rebound name, head") {
      EXPECT_NE(res->body.find("<pre>Host not allowed: start the service with --allowed-hosts</pre>"),
                std::string::npos)
          << res->body;
      // Both headers come from the error page that renderError writes.
      EXPECT_EQ(res->headers.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(res->headers.Get("X-Frame-Options"), "DENY");
    }
    const auto logged = capture_.take();
    if (c.logged.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, that is, when the
      // vector is not empty, so front() is never called on an empty one.
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{c.logged});
    }
  }
}

// "x y" is not a host at all, yet it passes; with "*" no line is logged either.
TEST_F(HostCheckServer, AStarLetsEveryHostThrough) {
  http::ServerOptions options;
  options.admit = admitKnownHosts(HostPolicy("127.0.0.1:9999", "", {"reports.example.org", "*"}),
                                  pages_.tplError);
  http::testing::TestServer server(served(), options);
  for (const char* host : {"rebind.attacker.example:9999", "x y", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto res = http::testing::Exchange(
        server.Port(), std::string("GET /a HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "served GET /a");
  }
  EXPECT_TRUE(capture_.take().empty());
}

// ---- the real executable -----------------------------------------------------------------

struct Answer {
  // Stays 0 when the answer has no status line to match.
  int status = 0;
  std::string raw;
};

Answer get(int port, const std::string& host, const std::string& target = "/") {
  Answer a;
  a.raw = testing::exchangeRaw(port, "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                         "\r\nConnection: close\r\n\r\n");
  std::smatch m;
  // With the default grammar "^" anchors at the start of the text only, so the status is read from
  // the first line.
  if (std::regex_search(a.raw, m, std::regex("^HTTP/1\\.1 ([0-9]{3}) "))) a.status = std::stoi(m[1]);
  return a;
}

TEST(HostCheckService, RefusesReboundNamesAndServesItsOwn) {
  // The executable needs a PostgreSQL reachable through the environment that scripts/with-postgres
  // sets up.
  ASSERT_NE(std::getenv("PGHOST"), nullptr) << "run under scripts/with-postgres";
  const char* buildDir = std::getenv("MEROVANE_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr) << "run through CTest, which names the build folder";
  const std::string exe = std::string(buildDir) + "/merovane/merovane";
  ASSERT_TRUE(fs::exists(exe)) << exe;

  testing::TempDir dir;
  const int port = testing::freePort();
  const std::string p = std::to_string(port);
  // Listens on loopback with a literal host, so apart from literals and localhost names, only the
  // machine's name and names at or below corp.example are served.
  testing::Child service(exe, {exe, "--store=" + dir.file("store.db"),
                               "--pq=application_name=merovane_host_check_test",
                               "--listen=127.0.0.1:" + p, "--allowed-hosts=.corp.example"});
  // Requests are sent only once the service reports that it is serving.
  ASSERT_NE(service.readUntil("Start serving\n").find("Start serving"), std::string::npos);

  // The attack: the list and a report's page asked for under a rebound name.
  for (const std::string& target :
       std::vector<std::string>{"/", "/reports/00ff", "/assets/style.css", "//x/../"}) {
    SCOPED_TRACE(target);
    const Answer a = get(port, "rebind.attacker.example:" + p, target);
    EXPECT_EQ(a.status, 403) << a.raw;
    EXPECT_NE(a.raw.find("<pre>Host not allowed: start the service with --allowed-hosts</pre>"),
              std::string::npos)
        << a.raw;
    // The list page's text must not leak into a refusal.
    EXPECT_EQ(a.raw.find("Create report"), std::string::npos);
    const std::string line = "[ERR] refuseForeignHost(): Host not allowed: GET \"" + target +
                             "\" for Host \"rebind.attacker.example:" + p + "\"\n";
    // Reads the child's output until the expected log line appears, so each refusal is matched to
    // its own line.
    const std::string log = service.readUntil(line);
    EXPECT_NE(log.find(line), std::string::npos) << "wanted: " << line << "log:\n" << log;
  }
  // 250 characters plus ".example" exceeds the 200 that the log keeps.
  const Answer longHost = get(port, std::string(250, 'x') + ".example");
  EXPECT_EQ(longHost.status, 403);
  const std::string cut = "[ERR] refuseForeignHost(): Host not allowed: GET \"/\" for Host \"" +
                          std::string(200, 'x') + "\"...\n";
  EXPECT_NE(service.readUntil(cut).find(cut), std::string::npos);

  // The names it answers to.
  const std::string machine = machineHostName();
  ASSERT_FALSE(machine.empty());
  for (const std::string& host : {"127.0.0.1:" + p, "[::1]:" + p, "localhost:" + p,
                                 "reports.localhost:" + p, machine + ":" + p,
                                 std::string("reports.corp.example"), "corp.example:" + p}) {
    SCOPED_TRACE(host);
    const Answer a = get(port, host);
    EXPECT_EQ(a.status, 200) << a.raw;
    // A 200 with the list page's text shows that each of these names reaches the page.
    EXPECT_NE(a.raw.find("Create report"), std::string::npos);
  }
  // HTTP/1.0 without a Host.
  const std::string old = testing::exchangeRaw(port, "GET / HTTP/1.0\r\n\r\n");
  // Without a Host there is nothing to check, so the request is served; the status line still
  // reads HTTP/1.1.
  EXPECT_EQ(old.rfind("HTTP/1.1 200 ", 0), 0u) << old;

  // Exactly one line for each refusal, and none for the rest: the whole log, read once the
  // service has stopped.
  EXPECT_EQ(service.signalAndWait(SIGTERM), 2);
  // Waits for a line that never comes, so it returns the whole output left after the service has
  // stopped.
  const std::string log = service.readUntil("\n-- never logged --\n");
  std::size_t refusals = 0;
  for (auto at = log.find("Host not allowed"); at != std::string::npos;
       at = log.find("Host not allowed", at + 1)) {
    ++refusals;
  }
  // Four targets under the rebound name plus the long host make five refusals, and each log line
  // holds the phrase once.
  EXPECT_EQ(refusals, 5u) << log;
}

}  // namespace
}  // namespace merovane
