// The browser security headers: the script nonces, and the headers of every kind of answer of
// the real executable (pages, error pages, static files, the router's 404, redirects, and the
// server's own refusals of malformed requests), against the PostgreSQL of the test environment
// (run under scripts/with-postgres).

#include "merovane/security_headers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/headers.h"
#include "merovane/process_test_util.h"

namespace merovane {
namespace {

namespace fs = std::filesystem;

// The bytes a base64 text stands for; nothing for a text with another character or length.
std::optional<std::string> base64Decode(const std::string& s) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Only whole groups of four characters are accepted and "=" is not in the alphabet, so padded
  // text is refused; a 24-character nonce is six groups and decodes to 18 bytes.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t d = alphabet.find(s[i + k]);
      if (d == std::string::npos) return std::nullopt;
      // Each character adds 6 bits, so four of them fill 24 bits: "AAAB" gives v = 1, which
      // decodes to the bytes 0, 0 and 1.
      v = v << 6 | static_cast<unsigned>(d);
    }
    // v never holds more than 24 bits, so shifting by 16 leaves the top byte without a mask.
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8 & 0xff);
    out += static_cast<char>(v & 0xff);
  }
  return out;
}

TEST(ScriptNonce, Base64Of144BitsFreshEveryTimeOnEveryThread) {
  // Several threads, each past several refills of its batch of random bytes.
  constexpr int kThreads = 4, kEach = 1000;
  // mu guards only all; each thread gathers its nonces in its own vector first, so it takes the
  // lock once.
  std::mutex mu;
  std::vector<std::string> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      // Each thread's pool holds 64 nonces (18 × 64 bytes), so 1000 calls fill it 16 times, the
      // first fill included, and every refill boundary is crossed.
      for (int i = 0; i < kEach; ++i) mine.push_back(scriptNonce());
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // The set drops duplicates, so equal sizes mean all 4000 nonces differ.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  // Every byte position takes many values: the bytes are not a counter or a constant.
  std::vector<std::set<char>> seen(18);
  for (const auto& n : all) {
    ASSERT_EQ(n.size(), 24u) << n;
    const auto bytes = base64Decode(n);
    ASSERT_TRUE(bytes.has_value()) << n;
    ASSERT_EQ(bytes->size(), 18u);
    for (std::size_t i = 0; i < 18; ++i) seen[i].insert((*bytes)[i]);
  }
  // With 4000 draws of a random byte, a position should show nearly all 256 values; a counter, a
  // constant byte or a reused pool shows far fewer.
  for (std::size_t i = 0; i < 18; ++i) EXPECT_GT(seen[i].size(), 200u) << "byte " << i;
}

TEST(ContentSecurityPolicy, NonceOnlyWhereGiven) {
  const std::string without = contentSecurityPolicy("");
  EXPECT_EQ(without.find("nonce"), std::string::npos);
  const std::string with = contentSecurityPolicy("q+3/Zk0aB9xYwT1uV7rS2pLm");
  EXPECT_NE(with.find("script-src 'self' 'nonce-q+3/Zk0aB9xYwT1uV7rS2pLm' https://"),
            std::string::npos)
      << with;
  for (const std::string& p : {without, with}) {
    EXPECT_EQ(p.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(p.find('\n'), std::string::npos);
    // 'unsafe-inline' for styles only.
    const std::size_t inl = p.find("'unsafe-inline'");
    // The last "style-src" before the only 'unsafe-inline' must start two characters after the
    // last ";" before it, that is right after "; ", so 'unsafe-inline' belongs to style-src and
    // not to script-src.
    EXPECT_EQ(p.rfind("style-src", inl), p.rfind(';', inl) + 2) << p;
    EXPECT_EQ(p.find("'unsafe-inline'", inl + 1), std::string::npos);
    for (const char* d : {"frame-ancestors 'none'", "object-src 'none'", "base-uri 'none'",
                          "form-action 'self'", "default-src 'self'"}) {
      EXPECT_NE(p.find(d), std::string::npos) << d;
    }
  }
}

// ---- the real executable -----------------------------------------------------------------

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string raw;
};

// A reply without the blank line after its headers keeps status 0, so the test's status assertion
// fails and prints the raw text.
Answer parse(const std::string& raw) {
  Answer a;
  a.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::smatch m;
  if (std::regex_search(raw, m, std::regex("^HTTP/1\\.1 ([0-9]{3}) "))) a.status = std::stoi(m[1]);
  // Header lines begin after the status line.
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const std::size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const std::size_t colon = line.find(':');
    // The value starts at the first non-space after the colon; Add keeps repeated fields, so
    // Values can show a header that was sent twice.
    a.headers.Add(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    at = eol + 2;
  }
  // With Connection: close the whole reply is read, and the body is kept exactly as it arrived.
  a.body = raw.substr(end + 4);
  return a;
}

TEST(SecurityHeadersService, EveryAnswerAndEveryPage) {
  // The executable needs a reachable database to pass its start-up, as serve's status 4 shows.
  ASSERT_NE(std::getenv("PGHOST"), nullptr) << "run under scripts/with-postgres";
  const char* buildDir = std::getenv("MEROVANE_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr) << "run through CTest, which names the build folder";
  const std::string exe = std::string(buildDir) + "/merovane/merovane";
  ASSERT_TRUE(fs::exists(exe)) << exe;

  // The service may close on a request it refuses before all of it is sent.
  signal(SIGPIPE, SIG_IGN);
  testing::TempDir dir;
  const int port = testing::freePort();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  testing::Child service(exe, {exe, "--store=" + dir.file("store.db"),
                               "--pq=application_name=merovane_security_headers_test",
                               "--listen=127.0.0.1:" + std::to_string(port)});
  // The listening socket is open once this line appears, so a connection made now waits until the
  // route table is set and serving begins.
  ASSERT_NE(service.readUntil("Start serving\n").find("Start serving"), std::string::npos);

  const auto send = [&](const std::string& request) { return parse(testing::exchangeRaw(port, request)); };
  // The query selects one row with a label and a value, enough to save a ratio report.
  const std::string form = "name=ratio&type=ratio&query=SELECT+%27a%27+AS+l%2C+1+AS+v";
  const Answer created =
      send("POST /reports?action=insert HTTP/1.1\r\n" + host +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
  // The insert answers 303 to the new report's path; the cases below reuse that Location as the
  // report address.
  ASSERT_EQ(created.status, 303) << created.raw;
  const std::string report = created.headers.Get("Location");

  enum Kind { kPlain, kPage, kPageWithScripts };
  struct Case {
    std::string name;
    std::string request;
    int status;
    Kind kind;
  };
  const std::string close = "Connection: close\r\n\r\n";
  // Pages come from handlers, the error template, the host check and the cross-site guard; plain
  // answers come from static files, the router and the server's own parser.
  const std::vector<Case> cases = {
      {"list", "GET / HTTP/1.1\r\n" + host + close, 200, kPage},
      {"new report form", "GET /reports HTTP/1.1\r\n" + host + close, 200, kPageWithScripts},
      {"edit form", "GET " + report + "?action=edit HTTP/1.1\r\n" + host + close, 200, kPageWithScripts},
      {"report", "GET " + report + " HTTP/1.1\r\n" + host + close, 200, kPageWithScripts},
      {"report over HTTP/1.0", "GET " + report + " HTTP/1.0\r\n\r\n", 200, kPageWithScripts},
      {"missing report", "GET /reports/00ff HTTP/1.1\r\n" + host + close, 404, kPage},
      {"missing file", "GET /assets/none.css HTTP/1.1\r\n" + host + close, 404, kPage},
      {"foreign host", "GET / HTTP/1.1\r\nHost: rebind.attacker.example\r\n" + close, 403, kPage},
      {"cross-site post", "POST /reports?action=insert HTTP/1.1\r\n" + host +
                              "Sec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n" + close,
       403, kPage},
      {"style sheet", "GET /assets/style.css HTTP/1.1\r\n" + host + close, 200, kPlain},
      {"script", "GET /assets/script.js HTTP/1.1\r\n" + host + close, 200, kPlain},
      {"router's 404", "GET /nothing HTTP/1.1\r\n" + host + close, 404, kPlain},
      {"head, not routed", "HEAD / HTTP/1.1\r\n" + host + close, 404, kPlain},
      {"strict slash", "GET /reports/ HTTP/1.1\r\n" + host + close, 301, kPlain},
      {"path cleaning", "GET //reports HTTP/1.1\r\n" + host + close, 301, kPlain},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n" + host + close, 400, kPlain},
      {"save", "POST " + report + "?action=update HTTP/1.1\r\n" + host +
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\n" + close + form,
       303, kPlain},
      {"two hosts", "GET / HTTP/1.1\r\n" + host + host + close, 400, kPlain},
      {"header too large", "GET / HTTP/1.1\r\n" + host + "X-Big: " +
                               std::string(std::size_t{1} << 20, 'b') + "\r\n" + close,
       431, kPlain},
      {"version", "GET / HTTP/2.0\r\n" + host + close, 505, kPlain},
      {"coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: br, chunked\r\n" + close, 501, kPlain},
  };
  // Holds the nonce of each page that has scripts, to check that every page gets its own.
  std::set<std::string> nonces;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = send(c.request);
    // The raw reply is cut to 2000 characters so a failure message stays short.
    ASSERT_EQ(a.status, c.status) << a.raw.substr(0, 2000);
    // Comparing with a one-element vector also fails when the field appears twice, for example
    // once from everyAnswer and once from a handler.
    EXPECT_EQ(a.headers.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(a.headers.Values("Cross-Origin-Resource-Policy"), std::vector<std::string>{"same-origin"});
    const auto policies = a.headers.Values("Content-Security-Policy");
    // Plain answers carry only the two fields that every answer gets.
    if (c.kind == kPlain) {
      EXPECT_TRUE(policies.empty());
      EXPECT_FALSE(a.headers.Has("X-Frame-Options"));
      continue;
    }
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.headers.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(a.headers.Values("Referrer-Policy"), std::vector<std::string>{"same-origin"});
    EXPECT_EQ(a.headers.Values("Cross-Origin-Opener-Policy"), std::vector<std::string>{"same-origin"});
    ASSERT_EQ(policies.size(), 1u);
    std::smatch m;
    // A match must be exactly 24 base64 characters, the length scriptNonce returns.
    const bool hasNonce = std::regex_search(policies[0], m, std::regex("'nonce-([A-Za-z0-9+/]{24})'"));
    EXPECT_EQ(hasNonce, c.kind == kPageWithScripts) << policies[0];
    // The whole header must equal what contentSecurityPolicy builds for the nonce found, so no
    // directive can differ from the shared builder.
    EXPECT_EQ(policies[0], contentSecurityPolicy(hasNonce ? m[1].str() : ""));
    if (hasNonce) {
      nonces.insert(m[1]);
      const std::regex script("<script[^>]*>");
      for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), script);
           it != std::sregex_iterator(); ++it) {
        // Every script element, external ones included, must carry the page's nonce attribute.
        EXPECT_NE(it->str().find(" nonce=\"" + m[1].str() + "\""), std::string::npos) << it->str();
      }
    } else {
      // No inline script: only the built-in script that loads the libraries when the network
      // fails, from the service itself.
      std::vector<std::string> scripts;
      const std::regex script("<script[^>]*>");
      for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), script);
           it != std::sregex_iterator(); ++it) {
        scripts.push_back(it->str());
      }
      // A page without a nonce has exactly one script element: the fallback loader served from the
      // service.
      EXPECT_EQ(scripts, std::vector<std::string>{"<script src=\"/assets/fallback.js\">"});
    }
  }
  // Four cases are pages with scripts, two of them the same report, so four distinct nonces mean a
  // fresh nonce for each request.
  EXPECT_EQ(nonces.size(), 4u);
  // A termination signal ends the serving executable with status 2.
  EXPECT_EQ(service.signalAndWait(SIGTERM), 2);
}

}  // namespace
}  // namespace merovane
