// The check of a request head, without a connection: each refusal with its status, the cases
// that pass, and what the handler gets of the target.

#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace merovane::http {
namespace {

struct Field {
  std::string name, value;
};

// Fields go in through Headers::Add one by one and in order, so a repeated name stays two entries.
// The "given twice" refusals depend on that.
RequestHead head(std::string method, std::string target, unsigned version, std::vector<Field> fields) {
  RequestHead h;
  h.method = std::move(method);
  h.target = std::move(target);
  h.version = version;
  for (const Field& f : fields) h.headers.Add(f.name, f.value);
  return h;
}

// Several cases carry two faults at once, so the expected status shows which check comes first.
// For example, version 20 with two Hosts and a bad Expect must give 505, not 400 or 417.
TEST(CheckHead, Statuses) {
  const Field host{"Host", "x"};
  struct Case {
    const char* name;
    RequestHead head;
    int status;
    // Defaults to false, so only the cases that set it expect the client to wait for 100 Continue.
    bool expectContinue = false;
  } cases[] = {
      // Passing requests.
      {"plain GET", head("GET", "/", 11, {host}), 0},
      {"HTTP/1.0 without Host", head("GET", "/", 10, {}), 0},
      {"HTTP/1.9 is still 1.x", head("GET", "/", 19, {host}), 0},
      {"length", head("POST", "/", 11, {host, {"Content-Length", "12"}}), 0},
      {"chunked", head("POST", "/", 11, {host, {"Transfer-Encoding", "chunked"}}), 0},
      {"chunked in any case, with spaces and empty items",
       head("POST", "/", 11, {host, {"transfer-encoding", " , Chunked ,"}}), 0},
      {"expect continue", head("POST", "/", 11, {host, {"Expect", " 100-Continue "}}), 0, true},
      {"expect continue in HTTP/1.0 is not waited for",
       head("POST", "/", 10, {{"Expect", "100-continue"}}), 0, false},
      {"asterisk", head("OPTIONS", "*", 11, {host}), 0},
      {"absolute form", head("GET", "http://x/a?b", 11, {host}), 0},
      {"authority form for CONNECT", head("CONNECT", "x:443", 11, {host}), 0},
      // The version.
      {"HTTP/0.9", head("GET", "/", 9, {host}), 505},
      {"HTTP/2.0", head("GET", "/", 20, {host}), 505},
      {"version before bad fields", head("GET", "/", 20, {host, host, {"Expect", "x"}}), 505},
      // Framing.
      {"empty length", head("POST", "/", 11, {host, {"Content-Length", ""}}), 400},
      {"signed length", head("POST", "/", 11, {host, {"Content-Length", "+5"}}), 400},
      {"length list", head("POST", "/", 11, {host, {"Content-Length", "5, 5"}}), 400},
      {"two lengths", head("POST", "/", 11, {host, {"Content-Length", "5"}, {"content-length", "5"}}),
       400},
      {"length and coding",
       head("POST", "/", 11, {host, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}), 400},
      {"coding in HTTP/1.0", head("POST", "/", 10, {{"Transfer-Encoding", "chunked"}}), 400},
      {"empty coding", head("POST", "/", 11, {host, {"Transfer-Encoding", " , "}}), 400},
      {"chunked not last", head("POST", "/", 11, {host, {"Transfer-Encoding", "chunked, gzip"}}), 400},
      {"chunked twice",
       head("POST", "/", 11, {host, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}), 400},
      {"chunked twice before an unknown coding",
       head("POST", "/", 11, {host, {"Transfer-Encoding", "chunked, gzip, chunked"}}), 400},
      {"unknown coding", head("POST", "/", 11, {host, {"Transfer-Encoding", "gzip, chunked"}}), 501},
      {"unknown coding in its own field",
       head("POST", "/", 11, {host, {"Transfer-Encoding", "br"}, {"Transfer-Encoding", "chunked"}}), 501},
      // Host.
      {"no Host in HTTP/1.1", head("GET", "/", 11, {}), 400},
      {"two Hosts", head("GET", "/", 11, {host, {"host", "y"}}), 400},
      {"two Hosts in HTTP/1.0", head("GET", "/", 10, {host, host}), 400},
      // Expect.
      {"other expectation", head("POST", "/", 11, {host, {"Expect", "teapot"}}), 417},
      {"other expectation after continue",
       head("POST", "/", 11, {host, {"Expect", "100-continue"}, {"Expect", "x"}}), 417},
      {"framing before expectation", head("POST", "/", 11, {host, host, {"Expect", "teapot"}}), 400},
      {"coding before expectation",
       head("POST", "/", 11, {host, {"Transfer-Encoding", "gzip, chunked"}, {"Expect", "x"}}), 501},
      // The target, judged last.
      {"relative target", head("GET", "a/b", 11, {host}), 400},
      {"query without a path", head("GET", "?a=1", 11, {host}), 400},
      {"authority form without CONNECT", head("GET", "x:443", 11, {host}), 400},
      {"scheme without a name", head("GET", "://x/", 11, {host}), 400},
      {"malformed escape", head("GET", "/a%zz", 11, {host}), 400},
      {"expectation before target", head("GET", "a/b", 11, {host, {"Expect", "x"}}), 417},
  };
  for (const Case& c : cases) {
    const HeadCheck check = CheckHead(c.head);
    EXPECT_EQ(check.rejectStatus, c.status) << c.name;
    // The flag is compared only for requests that pass; for refused ones the table states no
    // expectation.
    if (c.status == 0) {
      EXPECT_EQ(check.expectContinue, c.expectContinue) << c.name;
    }
  }
}

// The path is split at the first "?", so "/a?b?c" gives path "/a" and query "b?c". Escapes are
// decoded in the path only, so "%2F" becomes "/", while "x=%41" stays as sent in the query.
TEST(CheckHead, PathAndQueryOfTheTarget) {
  struct Case {
    std::string target;
    std::string path, rawQuery;
  } cases[] = {
      {"/", "/", ""},
      {"/reports/7?x=%41&y", "/reports/7", "x=%41&y"},
      {"/a%20b%2Fc", "/a b/c", ""},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"http://example.com/a%41?q=1", "/aA", "q=1"},
      {"http://example.com?q=1", "", "q=1"},
      {"http://example.com", "", ""},
      {"*", "", ""},
  };
  for (const Case& c : cases) {
    // Every target goes out as an HTTP/1.1 GET with a Host, so only the target can decide the
    // outcome. ASSERT stops the whole test at the first refused target.
    const HeadCheck check = CheckHead(head("GET", c.target, 11, {{"Host", "x"}}));
    ASSERT_EQ(check.rejectStatus, 0) << c.target;
    EXPECT_EQ(check.path, c.path) << c.target;
    EXPECT_EQ(check.rawQuery, c.rawQuery) << c.target;
  }
  // The authority form passes only with CONNECT, so it is checked apart from the GET table; its
  // path and query are both empty.
  const HeadCheck connect = CheckHead(head("CONNECT", "example.com:443", 11, {{"Host", "x"}}));
  EXPECT_EQ(connect.rejectStatus, 0);
  EXPECT_EQ(connect.path, "");
  EXPECT_EQ(connect.rawQuery, "");
}

}  // namespace
}  // namespace merovane::http
