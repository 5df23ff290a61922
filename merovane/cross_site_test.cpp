// The cross-site guard: its decision on a table of header combinations, the form of the
// values it logs, and the real executable refusing cross-site posts over HTTP against the
// PostgreSQL of the test environment (run under scripts/with-postgres).

#include "merovane/cross_site.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http/form.h"
#include "merovane/process_test_util.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;

// ---- the decision ------------------------------------------------------------------------

struct DecisionCase {
  // Names the instantiated test, so it may hold only letters, digits and underscores.
  std::string name;
  std::string method;
  // Added in order with Headers.Add, so a name given twice yields two values, as the two_origins
  // and second_value_cross_site cases need.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> reason;  // nothing: the request passes
};

// Lets gtest print a failing case by its name.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class CrossSiteReason : public ::testing::TestWithParam<DecisionCase> {};

// Every case uses the same insert target; only the method and the headers vary, so the decision is
// judged on those alone.
TEST_P(CrossSiteReason, Table) {
  const DecisionCase& c = GetParam();
  http::Request r;
  r.Method = c.method;
  r.Target = "/reports?action=insert";
  r.Path = "/reports";
  r.RawQuery = "action=insert";
  for (const auto& [name, value] : c.headers) r.Headers.Add(name, value);
  EXPECT_EQ(crossSiteReason(r), c.reason);
}

// The Host that most Origin cases are compared with.
const std::string kHost = "127.0.0.1:9999";
// The reason for any Origin that differs from kHost; the Host is quoted as loggedValue writes it.
const std::string kMismatch = "Origin does not match Host \"127.0.0.1:9999\"";
const std::string kMalformed = "malformed Origin";

// A case that must pass; the method is POST unless another is given, so most pass cases turn on
// headers alone.
DecisionCase pass(std::string name, std::vector<std::pair<std::string, std::string>> headers,
                  std::string method = "POST") {
  return {std::move(name), std::move(method), std::move(headers), std::nullopt};
}

// A refused case is always a POST, the only method that is judged.
DecisionCase refuse(std::string name, std::vector<std::pair<std::string, std::string>> headers,
                    std::string reason) {
  return {std::move(name), "POST", std::move(headers), std::move(reason)};
}

// An Origin against the usual Host, without Sec-Fetch-Site.
DecisionCase origin(std::string name, std::string value, std::optional<std::string> reason) {
  return {std::move(name), "POST", {{"Host", kHost}, {"Origin", std::move(value)}},
          std::move(reason)};
}

// An Origin against a given Host, without Sec-Fetch-Site.
DecisionCase originHost(std::string name, std::string originValue, std::string host,
                        std::optional<std::string> reason) {
  return {std::move(name), "POST", {{"Host", std::move(host)}, {"Origin", std::move(originValue)}},
          std::move(reason)};
}

// Any method other than POST passes whatever its headers say, even with a cross-site
// Sec-Fetch-Site or an Origin of null.
INSTANTIATE_TEST_SUITE_P(
    Methods, CrossSiteReason,
    ::testing::Values(
        pass("get_cross_site", {{"Host", kHost}, {"Sec-Fetch-Site", "cross-site"},
                                {"Origin", "https://evil.example"}}, "GET"),
        pass("head_cross_site", {{"Host", kHost}, {"Sec-Fetch-Site", "cross-site"}}, "HEAD"),
        pass("put_foreign_origin", {{"Host", kHost}, {"Origin", "https://evil.example"}}, "PUT"),
        pass("delete_null_origin", {{"Host", kHost}, {"Origin", "null"}}, "DELETE"),
        pass("options_same_site", {{"Sec-Fetch-Site", "same-site"}}, "OPTIONS")),
    [](const auto& info) { return info.param.name; });

// Sec-Fetch-Site values are trimmed of spaces and tabs and compared in any case against
// same-origin and none, but the reason quotes the value untrimmed: " same-site " is logged with
// its spaces. Each value of a repeated header is checked, and the first one that fails is named.
// When the header is present the Origin is never consulted, which is why a rewritten Host still
// passes and a matching Origin cannot outweigh a cross-site verdict.
INSTANTIATE_TEST_SUITE_P(
    SecFetchSite, CrossSiteReason,
    ::testing::Values(
        pass("same_origin", {{"Host", kHost}, {"Sec-Fetch-Site", "same-origin"},
                             {"Origin", "http://127.0.0.1:9999"}}),
        pass("none", {{"Host", kHost}, {"Sec-Fetch-Site", "none"}}),
        pass("upper_case_same_origin", {{"Sec-Fetch-Site", "SAME-ORIGIN"}}),
        pass("mixed_case_none", {{"Sec-Fetch-Site", "None"}}),
        pass("padded_same_origin", {{"Sec-Fetch-Site", " \tSame-Origin\t "}}),
        // The browser's own header decides: the Origin is not looked at.
        pass("same_origin_behind_a_proxy_that_rewrites_host",
             {{"Host", "10.0.0.7:9999"}, {"Sec-Fetch-Site", "same-origin"},
              {"Origin", "https://reports.example"}}),
        refuse("same_site", {{"Host", kHost}, {"Sec-Fetch-Site", "same-site"},
                             {"Origin", "http://127.0.0.1:8080"}},
               "Sec-Fetch-Site \"same-site\""),
        refuse("cross_site", {{"Host", kHost}, {"Sec-Fetch-Site", "cross-site"},
                              {"Origin", "https://evil.example"}},
               "Sec-Fetch-Site \"cross-site\""),
        refuse("upper_case_cross_site", {{"Sec-Fetch-Site", "CROSS-SITE"}},
               "Sec-Fetch-Site \"CROSS-SITE\""),
        refuse("padded_same_site", {{"Sec-Fetch-Site", " same-site "}},
               "Sec-Fetch-Site \" same-site \""),
        refuse("empty", {{"Sec-Fetch-Site", ""}}, "Sec-Fetch-Site \"\""),
        refuse("unknown_value", {{"Sec-Fetch-Site", "same-origin-ish"}},
               "Sec-Fetch-Site \"same-origin-ish\""),
        // A matching Origin does not outweigh the browser's own verdict.
        refuse("cross_site_with_matching_origin",
               {{"Host", kHost}, {"Sec-Fetch-Site", "cross-site"},
                {"Origin", "http://127.0.0.1:9999"}},
               "Sec-Fetch-Site \"cross-site\""),
        refuse("second_value_cross_site",
               {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
               "Sec-Fetch-Site \"cross-site\""),
        refuse("value_with_escapes", {{"Sec-Fetch-Site", "x\"\\\x7f\xff"}},
               "Sec-Fetch-Site \"x\\\"\\\\\\x7f\\xff\"")),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Origin, CrossSiteReason,
    ::testing::Values(
        // Neither header: scripts, curl, old browsers.
        pass("no_headers_at_all", {}),
        pass("host_alone", {{"Host", kHost}}),
        pass("foreign_referer_alone", {{"Host", kHost}, {"Referer", "https://evil.example/"}}),
        // Same host and port.
        origin("same_host_and_port", "http://127.0.0.1:9999", std::nullopt),
        origin("upper_case_scheme", "HTTP://127.0.0.1:9999", std::nullopt),
        origin("padded", " http://127.0.0.1:9999\t", std::nullopt),
        originHost("host_names_in_any_case", "http://Reports.Example:9999",
                   "reports.EXAMPLE:9999", std::nullopt),
        // Default ports on either side.
        originHost("http_default_port_both", "http://reports.example", "reports.example",
                   std::nullopt),
        originHost("http_port_80_in_host", "http://reports.example", "reports.example:80",
                   std::nullopt),
        originHost("http_port_80_in_origin", "http://reports.example:80", "reports.example",
                   std::nullopt),
        originHost("https_behind_a_proxy", "https://reports.example", "reports.example",
                   std::nullopt),
        originHost("https_port_443_in_host", "https://reports.example", "reports.example:443",
                   std::nullopt),
        originHost("https_explicit_port", "https://reports.example:8443",
                   "reports.example:8443", std::nullopt),
        originHost("https_against_port_80", "https://reports.example", "reports.example:80",
                   "Origin does not match Host \"reports.example:80\""),
        originHost("http_against_port_443", "http://reports.example", "reports.example:443",
                   "Origin does not match Host \"reports.example:443\""),
        originHost("https_explicit_port_against_none", "https://reports.example:8443",
                   "reports.example", "Origin does not match Host \"reports.example\""),
        // Bracketed IPv6 hosts.
        originHost("ipv6_same", "http://[::1]:9999", "[::1]:9999", std::nullopt),
        originHost("ipv6_default_port", "http://[::1]", "[::1]", std::nullopt),
        originHost("ipv6_hex_in_any_case", "http://[FE80::1]:9999", "[fe80::1]:9999",
                   std::nullopt),
        originHost("ipv6_other_port", "http://[::1]:9999", "[::1]:9998",
                   "Origin does not match Host \"[::1]:9998\""),
        originHost("ipv6_against_no_port", "http://[::1]:9999", "[::1]",
                   "Origin does not match Host \"[::1]\""),
        originHost("ipv6_other_address", "http://[::2]:9999", "[::1]:9999",
                   "Origin does not match Host \"[::1]:9999\""),
        origin("ipv6_against_ipv4", "http://[::1]:9999", kMismatch),
        // Another host or port.
        origin("other_host", "http://localhost:9999", kMismatch),
        origin("other_port", "http://127.0.0.1:8080", kMismatch),
        origin("default_port_against_explicit", "http://127.0.0.1", kMismatch),
        origin("foreign_site", "https://evil.example", kMismatch),
        origin("host_name_suffix", "http://127.0.0.1.evil.example:9999", kMismatch),
        // null, and what is not an origin.
        origin("null", "null", "Origin is null"),
        origin("null_upper_case", "NULL", "Origin is null"),
        origin("empty", "", kMalformed),
        origin("no_scheme", "127.0.0.1:9999", kMalformed),
        origin("empty_scheme", "://127.0.0.1:9999", kMalformed),
        origin("one_slash", "http:/127.0.0.1:9999", kMalformed),
        origin("scheme_alone", "http://", kMalformed),
        origin("port_alone", "http://:9999", kMalformed),
        origin("trailing_slash", "http://127.0.0.1:9999/", kMalformed),
        origin("with_path", "http://127.0.0.1:9999/reports", kMalformed),
        origin("with_user", "http://user@127.0.0.1:9999", kMalformed),
        origin("empty_port", "http://127.0.0.1:", kMalformed),
        origin("port_too_large", "http://127.0.0.1:99999", kMalformed),
        origin("port_too_long", "http://127.0.0.1:009999", kMalformed),
        origin("port_not_a_number", "http://127.0.0.1:99a9", kMalformed),
        origin("two_ports", "http://127.0.0.1:9999:9999", kMalformed),
        origin("space_in_host", "http://127.0.0.1 :9999", kMalformed),
        origin("non_ascii_host", "http://\xc3\xa9vil.example", kMalformed),
        origin("unclosed_bracket", "http://[::1:9999", kMalformed),
        origin("empty_brackets", "http://[]:9999", kMalformed),
        origin("letters_in_brackets", "http://[evil.example]:9999", kMalformed),
        origin("text_after_brackets", "http://[::1]x:9999", kMalformed),
        origin("scheme_starting_with_digit", "1http://127.0.0.1:9999", kMalformed),
        origin("other_scheme", "ftp://127.0.0.1:9999", "Origin is neither http nor https"),
        origin("extension_scheme", "chrome-extension://abcdef",
               "Origin is neither http nor https"),
        // The Host it is compared with.
        refuse("no_host", {{"Origin", "http://127.0.0.1:9999"}}, "no Host"),
        refuse("empty_host", {{"Host", " "}, {"Origin", "http://127.0.0.1:9999"}}, "no Host"),
        refuse("malformed_host", {{"Host", "127.0.0.1:port"}, {"Origin", "http://127.0.0.1"}},
               "malformed Host \"127.0.0.1:port\""),
        refuse("two_origins", {{"Host", kHost}, {"Origin", "http://127.0.0.1:9999"},
                               {"Origin", "http://127.0.0.1:9999"}},
               "more than one Origin"),
        refuse("long_host", {{"Host", std::string(300, 'h')}, {"Origin", "http://h"}},
               "Origin does not match Host \"" + std::string(200, 'h') + "\"...")),
    [](const auto& info) { return info.param.name; });

// Values are cut by bytes at 200 before quoting, so a 201-byte value keeps 200 and gains "...";
// control characters, quotes, backslashes and invalid bytes are escaped, while valid UTF-8 stays
// as is. In the last case the cut falls after the first byte of a two-byte character, and that
// lone byte is escaped as \xc3.
TEST(LoggedValue, QuotesAndCuts) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"https://evil.example", "\"https://evil.example\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\r\nforged [NTC] line", "\"line\\r\\nforged [NTC] line\""},
      {"\x1b[31mred\x1b[0m", "\"\\x1b[31mred\\x1b[0m\""},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \\xff\""},
      {std::string(200, 'x'), "\"" + std::string(200, 'x') + "\""},
      {std::string(201, 'x'), "\"" + std::string(200, 'x') + "\"..."},
      {std::string(5000, 'y'), "\"" + std::string(200, 'y') + "\"..."},
      // A cut through a character leaves its bytes escaped, never half a character.
      {std::string(199, 'z') + "\xc3\xa9", "\"" + std::string(199, 'z') + "\\xc3\"..."},
  };
  // Streams the expected text, so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(loggedValue(c.in), c.want) << c.want;
}

// ---- the real executable over HTTP -------------------------------------------------------

using testing::freePort;
using testing::TempDir;

struct Answer {
  // Stays 0 when the answer has no recognisable status line.
  int status = 0;
  std::string location;
  std::string raw;  // the whole answer, head and body
};

// Sends raw bytes as one request and reads the answer until the service closes.
Answer roundTrip(int port, const std::string& request) {
  Answer out;
  out.raw = testing::exchangeRaw(port, request);
  std::smatch m;
  // Only a status line at the very start of the answer counts; its three digits become status.
  if (std::regex_search(out.raw, m, std::regex("^HTTP/1\\.[01] ([0-9]{3}) "))) {
    out.status = std::stoi(m[1]);
  }
  // The header name may start in either case; the value runs to the carriage return.
  if (std::regex_search(out.raw, m, std::regex("\r\n[Ll]ocation: ([^\r]*)\r\n"))) {
    out.location = m[1];
  }
  return out;
}

// A request with exactly the given header lines (each without its line end), a form body
// when there is one, and a close after the answer.
std::string rawRequest(const std::string& method, const std::string& target,
                       const std::string& version, const std::vector<std::string>& headers,
                       const std::string& body) {
  // The version is sent as given, so HTTP/1.0 cases can be written too.
  std::string r = method + " " + target + " " + version + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  // An HTTP/1.1 connection stays open by default, so close is asked for, and the service ends the
  // connection after one answer, which is what roundTrip reads until; HTTP/1.0 closes by default
  // and gets no such line.
  if (version == "HTTP/1.1") r += "Connection: close\r\n";
  // Posts carry a form content type and the body's exact length so that the service reads the
  // whole form; GETs get neither.
  if (method == "POST") {
    r += "Content-Type: application/x-www-form-urlencoded\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // The blank line ends the head; the body follows unchanged.
  return r + "\r\n" + body;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Insert posts a new report; Delete posts an update carrying delete=1 to an existing report.
enum class Post { Insert, Delete };

struct HttpCase {
  std::string name;
  Post post;
  std::string version;               // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::string> headers;  // "{port}" stands for the service's port
  // For a refused post: the end of its log line, from the target on ("{port}" and "{id}",
  // the report to delete, filled in). Empty for a post that passes with its 303.
  std::string logged;
};

TEST(CrossSiteService, RefusesCrossSitePostsAndKeepsTheStore) {
  // The --pq string below names only the application, so libpq takes the server from the
  // environment.
  ASSERT_NE(std::getenv("PGHOST"), nullptr) << "run under scripts/with-postgres";
  const char* buildDir = std::getenv("MEROVANE_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr) << "run through CTest, which names the build folder";
  // The service binary is looked for inside the build folder that CTest names.
  const std::string exe = std::string(buildDir) + "/merovane/merovane";
  ASSERT_TRUE(fs::exists(exe)) << exe;

  const std::string longHost = std::string(1000, 'a') + ".example";
  // A case with empty logged text must pass with a 303; a delete aimed at the victim's update URL
  // shows up in the log with {id} in place of its id.
  const std::vector<HttpCase> cases = {
      // Current browsers: Sec-Fetch-Site decides.
      {"browser_cross_site_insert", Post::Insert, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Sec-Fetch-Site: cross-site", "Origin: https://evil.example"},
       "\"/reports?action=insert\" from \"https://evil.example\" "
       "(Sec-Fetch-Site \"cross-site\")"},
      {"browser_same_site_delete", Post::Delete, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Sec-Fetch-Site: same-site", "Origin: http://127.0.0.1:1"},
       "\"/reports/{id}?action=update\" from \"http://127.0.0.1:1\" "
       "(Sec-Fetch-Site \"same-site\")"},
      {"browser_upper_case_cross_site_delete", Post::Delete, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Sec-Fetch-Site: CROSS-SITE"},
       "\"/reports/{id}?action=update\" from no Origin (Sec-Fetch-Site \"CROSS-SITE\")"},
      {"browser_same_origin_insert", Post::Insert, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Sec-Fetch-Site: same-origin",
        "Origin: http://127.0.0.1:{port}"},
       ""},
      {"browser_same_origin_upper_case_delete", Post::Delete, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Sec-Fetch-Site: SAME-ORIGIN",
        "Origin: http://127.0.0.1:{port}"},
       ""},
      {"browser_user_initiated_insert", Post::Insert, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Sec-Fetch-Site: none"}, ""},
      // Older browsers: Origin against Host.
      {"origin_same_delete", Post::Delete, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Origin: http://127.0.0.1:{port}"}, ""},
      {"origin_other_host_insert", Post::Insert, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Origin: http://localhost:{port}"},
       "\"/reports?action=insert\" from \"http://localhost:{port}\" "
       "(Origin does not match Host \"127.0.0.1:{port}\")"},
      {"origin_other_port_delete", Post::Delete, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Origin: http://127.0.0.1:1"},
       "\"/reports/{id}?action=update\" from \"http://127.0.0.1:1\" "
       "(Origin does not match Host \"127.0.0.1:{port}\")"},
      {"origin_null_delete", Post::Delete, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Origin: null"},
       "\"/reports/{id}?action=update\" from \"null\" (Origin is null)"},
      {"origin_malformed_insert", Post::Insert, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Origin: 127.0.0.1:{port}"},
       "\"/reports?action=insert\" from \"127.0.0.1:{port}\" (malformed Origin)"},
      {"origin_https_behind_proxy_insert", Post::Insert, "HTTP/1.1",
       {"Host: reports.example", "Origin: https://reports.example"}, ""},
      {"origin_https_against_other_port_delete", Post::Delete, "HTTP/1.1",
       {"Host: reports.example:8080", "Origin: https://reports.example"},
       "\"/reports/{id}?action=update\" from \"https://reports.example\" "
       "(Origin does not match Host \"reports.example:8080\")"},
      {"origin_ipv6_insert", Post::Insert, "HTTP/1.1",
       {"Host: [::1]:{port}", "Origin: http://[::1]:{port}"}, ""},
      {"origin_ipv6_other_address_delete", Post::Delete, "HTTP/1.1",
       {"Host: [::1]:{port}", "Origin: http://[::2]:{port}"},
       "\"/reports/{id}?action=update\" from \"http://[::2]:{port}\" "
       "(Origin does not match Host \"[::1]:{port}\")"},
      {"origin_without_host_insert", Post::Insert, "HTTP/1.0",
       {"Origin: http://127.0.0.1:{port}"},
       "\"/reports?action=insert\" from \"http://127.0.0.1:{port}\" (no Host)"},
      // Values from outside are logged quoted and cut.
      {"origin_long_insert", Post::Insert, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Origin: http://" + longHost},
       "\"/reports?action=insert\" from \"http://" + std::string(193, 'a') +
           "\"... (Origin does not match Host \"127.0.0.1:{port}\")"},
      {"origin_raw_bytes_delete", Post::Delete, "HTTP/1.1",
       {"Host: 127.0.0.1:{port}", "Origin: http://ev\xffil.example\t\"x\""},
       "\"/reports/{id}?action=update\" from \"http://ev\\xffil.example\\t\\\"x\\\"\" "
       "(malformed Origin)"},
      // Scripts and curl send neither header.
      {"script_insert", Post::Insert, "HTTP/1.1", {"Host: 127.0.0.1:{port}"}, ""},
      {"script_delete", Post::Delete, "HTTP/1.1", {"Host: 127.0.0.1:{port}"}, ""},
      {"script_without_host_insert", Post::Insert, "HTTP/1.0", {}, ""},
  };

  TempDir dir;
  const int port = freePort();
  const std::string portText = std::to_string(port);
  // The Host line used by the setup posts and the GETs, matching the listen address.
  const std::string host = "Host: 127.0.0.1:" + portText;
  // The proxy cases name reports.example, which a proxy in front would pass through.
  testing::Child service(exe, {exe, "--store=" + dir.file("store.db"),
                               "--pq=application_name=merovane_cross_site_test",
                               "--listen=127.0.0.1:" + portText,
                               "--allowed-hosts=reports.example"});
  // Requests go out only after the service says it is serving; the assertion catches a start that
  // failed before that line appeared.
  const std::string started = service.readUntil("Start serving\n");
  ASSERT_NE(started.find("Start serving"), std::string::npos) << started;

  // Every GET here uses the listen address as Host and reads the answer until the close.
  const auto get = [&](const std::string& target) {
    return roundTrip(port, rawRequest("GET", target, "HTTP/1.1", {host}, ""));
  };
  // A form for a table report running SELECT 1; delete=1 marks a deletion, and the name is left
  // out when empty, as it is in the delete posts.
  const auto reportBody = [](const std::string& name, bool remove) {
    http::Values v{{"type", {"table"}}, {"query", {"SELECT 1"}}};
    if (remove) v["delete"] = {"1"};
    if (!name.empty()) v["name"] = {name};
    return http::EncodeForm(v);
  };

  // The number of refused cases, which must match the number of refusal lines in the whole log at
  // the end.
  std::size_t refused = 0;
  for (const HttpCase& c : cases) {
    // Each failure below is reported with the case name.
    SCOPED_TRACE(c.name);
    // A report of its own for the case to try to delete, created the way scripts do.
    const Answer created =
        roundTrip(port, rawRequest("POST", "/reports?action=insert", "HTTP/1.1", {host},
                                  reportBody("victim " + c.name, false)));
    // Setup uses a plain post without browser headers, which must pass and redirect to the new
    // report's page, /reports/ followed by a hex id.
    ASSERT_EQ(created.status, 303) << created.raw;
    ASSERT_TRUE(std::regex_match(created.location, std::regex("/reports/[0-9a-f]+")))
        << created.location;
    const std::string victim = created.location;
    // The hex id fills {id} in the expected log line of a delete case.
    const std::string victimId = victim.substr(std::string("/reports/").size());

    std::vector<std::string> headers;
    // Only the case's own headers get the port filled in; rawRequest adds the connection and form
    // lines.
    for (const auto& h : c.headers) headers.push_back(replaceAll(h, "{port}", portText));
    const std::string newName = "new " + c.name;
    // Insert posts a fresh report named after the case; Delete posts a deleting update to the
    // victim, with no name field.
    const Answer answer =
        c.post == Post::Insert
            ? roundTrip(port, rawRequest("POST", "/reports?action=insert", c.version, headers,
                                        reportBody(newName, false)))
            : roundTrip(port, rawRequest("POST", victim + "?action=update", c.version, headers,
                                        reportBody("", true)));

    if (!c.logged.empty()) {
      ++refused;
      // A refusal must bring status 403 and the error page text.
      EXPECT_EQ(answer.status, 403) << answer.raw;
      EXPECT_NE(answer.raw.find("<pre>Cross-site request refused</pre>"), std::string::npos)
          << answer.raw;
      // A refusal carries no Location, unlike the 303 of a passing post.
      EXPECT_EQ(answer.location, "");
      // The line is written before the answer is sent, so it is there to read by now.
      const std::string line =
          "[ERR] refuseCrossSite(): Cross-site request refused: POST " +
          replaceAll(replaceAll(c.logged, "{port}", portText), "{id}", victimId) + "\n";
      // The log is searched only after a refusal, so a post that was wrongly let through fails on
      // its status alone.
      if (answer.status == 403) {
        const std::string log = service.readUntil(line);
        EXPECT_NE(log.find(line), std::string::npos) << "wanted: " << line << "log:\n" << log;
      }
    } else {
      // A passing post redirects, as the setup post does.
      EXPECT_EQ(answer.status, 303) << answer.raw;
    }

    // The store: a refused insert left no report behind and a refused delete kept its report;
    // a post that passed did what it asked.
    const bool done = c.logged.empty();
    // The report list from / shows which reports exist after the post.
    const Answer list = get("/");
    ASSERT_EQ(list.status, 200) << list.raw;
    if (c.post == Post::Insert) {
      // The new report is listed exactly when the insert passed; the victim, untouched by an
      // insert, is listed either way.
      EXPECT_EQ(list.raw.find(">" + newName + "<") != std::string::npos, done) << list.raw;
      EXPECT_NE(list.raw.find(">victim " + c.name + "<"), std::string::npos) << list.raw;
    } else {
      // A passing delete leaves the victim's page answering 404 and drops it from the list; a
      // refused one keeps both.
      EXPECT_EQ(get(victim).status, done ? 404 : 200);
      EXPECT_EQ(list.raw.find(">victim " + c.name + "<") != std::string::npos, !done)
          << list.raw;
    }
  }

  // A refused post logs one line, and nothing else is refused: the whole log, read to its
  // end once the service has stopped.
  EXPECT_EQ(service.signalAndWait(SIGTERM), 2);
  const std::string log = service.readUntil("\n-- never logged --\n");
  std::size_t lines = 0;
  // Each occurrence counts once, since the search resumes one byte past it.
  for (std::size_t at = log.find("Cross-site request refused"); at != std::string::npos;
       at = log.find("Cross-site request refused", at + 1)) {
    ++lines;
  }
  // Equal counts mean that every refused case logged once and that neither the setup posts nor the
  // passing posts were refused.
  EXPECT_EQ(lines, refused) << log;
}

// Reading is never refused: the pages answer a cross-site GET as any other.
TEST(CrossSiteService, CrossSiteGetsAreServed) {
  ASSERT_NE(std::getenv("PGHOST"), nullptr) << "run under scripts/with-postgres";
  const char* buildDir = std::getenv("MEROVANE_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr) << "run through CTest, which names the build folder";
  const std::string exe = std::string(buildDir) + "/merovane/merovane";

  TempDir dir;
  const int port = freePort();
  const std::string portText = std::to_string(port);
  testing::Child service(exe, {exe, "--store=" + dir.file("store.db"),
                               "--pq=application_name=merovane_cross_site_test",
                               "--listen=127.0.0.1:" + portText});
  ASSERT_NE(service.readUntil("Start serving\n").find("Start serving"), std::string::npos);

  // The headers of a foreign browser page, which would have a POST carrying them refused.
  const std::vector<std::string> foreign = {"Host: 127.0.0.1:" + portText,
                                            "Sec-Fetch-Site: cross-site",
                                            "Origin: https://evil.example"};
  // The report is created by a plain post with no browser headers, so it passes.
  const Answer created = roundTrip(
      port, rawRequest("POST", "/reports?action=insert", "HTTP/1.1",
                       {"Host: 127.0.0.1:" + portText},
                       http::EncodeForm({{"name", {"shown"}}, {"type", {"table"}},
                                         {"query", {"SELECT 7 AS seven"}}})));
  ASSERT_EQ(created.status, 303) << created.raw;
  // The list, the report index, the report page, its edit form and a static file must all answer
  // 200 to a cross-site GET, with no trace of the refusal page.
  for (const std::string& target :
       {std::string("/"), std::string("/reports"), created.location,
        created.location + "?action=edit", std::string("/assets/style.css")}) {
    const Answer a = roundTrip(port, rawRequest("GET", target, "HTTP/1.1", foreign, ""));
    EXPECT_EQ(a.status, 200) << target << "\n" << a.raw;
    EXPECT_EQ(a.raw.find("Cross-site request refused"), std::string::npos) << target;
  }
  // The report page shows its query's result, so a cross-site GET is answered in full and not with
  // an empty page.
  const Answer shown = roundTrip(port, rawRequest("GET", created.location, "HTTP/1.1", foreign, ""));
  EXPECT_NE(shown.raw.find("<td>7</td>"), std::string::npos) << shown.raw;
  // The service is expected to exit with status 2 on SIGTERM.
  EXPECT_EQ(service.signalAndWait(SIGTERM), 2);
}

}  // namespace
}  // namespace merovane
