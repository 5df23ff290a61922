// The browser libraries' built-in files: what the build put in, how a request for one is
// answered (content type, entity tag, caching, gzip, 304), and the decisions behind that.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/testing.h"
#include "merovane/bindata.h"
#include "merovane/bindata_table.h"
#include "merovane/init.h"
#include "merovane/library_response.h"
#include "merovane/routes.h"

namespace merovane {
namespace {

// Reads in binary mode so the bytes compare exactly with the built-in copies; a file that cannot
// be opened yields an empty string, which the callers' emptiness checks catch.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The MEROVANE_SOURCE_DIR environment variable, when set, overrides the source directory compiled
// into the test.
std::string sourceDir() {
  const char* d = std::getenv("MEROVANE_SOURCE_DIR");
  return d ? d : MEROVANE_WEB_SOURCE_DIR;
}

// One manifest entry: the file's path under the npm folder and the content type it is built in
// with.
struct ManifestLine {
  std::string path;
  std::string contentType;
};

// The files that the manifest lists, as the build was told to take them.
std::vector<ManifestLine> manifest() {
  // A missing manifest reads as empty text, which gives an empty list that the first test rejects.
  std::istringstream in(readFile(sourceDir() + "/bindata/assets/npm/files.txt"));
  std::vector<ManifestLine> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ManifestLine m;
    std::string integrity;
    // The second field is read only to step past it; nothing here checks it.
    fields >> m.path >> integrity;
    // The rest of the line, with leading blanks dropped, is the content type, so a type that holds
    // spaces, such as one with a charset parameter, stays whole.
    std::getline(fields >> std::ws, m.contentType);
    out.push_back(m);
  }
  return out;
}

TEST(LibraryFiles, EveryListedFileIsBuiltInAsItIs) {
  const auto files = manifest();
  ASSERT_FALSE(files.empty());
  for (const auto& m : files) {
    SCOPED_TRACE(m.path);
    // Built-in names carry the npm/ prefix that manifest paths lack.
    const LibraryFile* f = FindLibraryFile("npm/" + m.path);
    ASSERT_NE(f, nullptr);
    const std::string source = readFile(sourceDir() + "/bindata/assets/npm/" + m.path);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(f->bytes, source);
    EXPECT_EQ(f->contentType, m.contentType);
    // At least three characters with quotes at both ends leaves a non-empty tag inside the quotes;
    // answerLibraryFile relies on the closing quote when it inserts -gzip before it.
    ASSERT_GE(f->etag.size(), 3u);
    EXPECT_EQ(f->etag.front(), '"');
    EXPECT_EQ(f->etag.back(), '"');
    if (!f->gzip.empty()) {
      // A stored compressed copy must be smaller than the bytes and inflate back to the source
      // exactly.
      EXPECT_LT(f->gzip.size(), f->bytes.size());
      auto inflated = bindata_read(f->gzip, m.path);
      ASSERT_FALSE(inflated.err) << inflated.err.message();
      EXPECT_EQ(inflated.value, source);
    }
  }
  // Text compresses; the fonts in WOFF2 are compressed already.
  EXPECT_FALSE(FindLibraryFile("npm/chart.js@1.0.2/Chart.min.js")->gzip.empty());
  EXPECT_TRUE(FindLibraryFile("npm/font-awesome@4.4.0/fonts/fontawesome-webfont.woff2")->gzip.empty());
}

TEST(LibraryFiles, OnlyExactNamesAreFound) {
  for (const char* name : {
           "chart.js@1.0.2/Chart.min.js",                   // without the npm folder
           "npm/chart.js@1.0.2/chart.min.js",               // case differs
           "npm/chart.js@1.0.2/Chart.min.js/",              // trailing slash
           "npm/./chart.js@1.0.2/Chart.min.js",             // not normalised
           "npm/underscore@1.8.3/../chart.js@1.0.2/Chart.min.js",
           "npm/bootstrap@3.3.5/LICENSE",                   // beside the files, not built in
           "npm/files.txt",
           "npm/",
           "",
       }) {
    // Lookup is by exact name: no case folding and no path normalisation. Files that sit beside
    // the listed ones, the manifest included, are absent.
    EXPECT_EQ(FindLibraryFile(name), nullptr) << name;
  }
}

TEST(LibraryResponse, AcceptsGzip) {
  struct Case {
    std::vector<std::string> values;
    bool gzip;
  };
  // Worked cases: in "*, gzip;q=0" gzip is named with quality 0, so the wildcard's 1 is ignored
  // and the answer is no. The q=2 in "gzip;q=2" is out of range and counts as 0. The empty items
  // in " , gzip ," are skipped.
  const std::vector<Case> cases = {
      {{}, false},
      {{""}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{"deflate, br"}, false},
      {{"br", "gzip"}, true},  // a field given twice counts as one list
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;q=0.5"}, true},
      {{"gzip;Q=1"}, true},
      {{"gzip;q=abc"}, false},
      {{"gzip;q=2"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"*, gzip;q=0"}, false},  // named beats the wildcard
      {{"gzip;q=0, *"}, false},
      {{"identity"}, false},
      {{" , gzip ,"}, true},
      {{"gzipx"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each value is shown in brackets so a failure shows how the field was split into values.
    for (const auto& v : c.values) shown += "[" + v + "]";
    EXPECT_EQ(acceptsGzip(c.values), c.gzip) << shown;
  }
}

TEST(LibraryResponse, EntityTagsAndEncoding) {
  const std::string bytes = "body", gz = "gz";
  // withGzip has a compressed copy and so a second tag; plain has none and answers only with its
  // own tag.
  const LibraryFile withGzip{"text/css", "\"abc\"", bytes, gz};
  const LibraryFile plain{"font/woff2", "\"abc\"", bytes, {}};
  struct Case {
    const LibraryFile* file;
    std::vector<std::string> acceptEncoding;
    std::vector<std::string> ifNoneMatch;
    int status;
    bool gzip;
    std::string etag;
  };
  // The gzip tag is the file's tag less its closing quote, followed by -gzip and the quote, so
  // "abc" becomes "abc-gzip". A 304 still reports which representation, and which tag, the client
  // would get.
  const std::vector<Case> cases = {
      {&withGzip, {}, {}, 200, false, "\"abc\""},
      {&withGzip, {"gzip"}, {}, 200, true, "\"abc-gzip\""},
      {&plain, {"gzip"}, {}, 200, false, "\"abc\""},
      // Either representation's tag tells that the client's copy is current.
      {&withGzip, {}, {"\"abc\""}, 304, false, "\"abc\""},
      {&withGzip, {"gzip"}, {"\"abc\""}, 304, true, "\"abc-gzip\""},
      {&withGzip, {}, {"\"abc-gzip\""}, 304, false, "\"abc\""},
      {&withGzip, {}, {"W/\"abc\""}, 304, false, "\"abc\""},
      {&withGzip, {}, {"\"x\", \"abc\""}, 304, false, "\"abc\""},
      {&withGzip, {}, {"\"x\"", "\"abc\""}, 304, false, "\"abc\""},
      {&withGzip, {}, {"*"}, 304, false, "\"abc\""},
      {&withGzip, {}, {"\"abd\""}, 200, false, "\"abc\""},
      {&withGzip, {}, {"abc"}, 200, false, "\"abc\""},       // unquoted is another tag
      {&plain, {}, {"\"abc-gzip\""}, 200, false, "\"abc\""},  // no compressed copy, no such tag
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const LibraryAnswer a = answerLibraryFile(*c.file, c.acceptEncoding, c.ifNoneMatch);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.gzip, c.gzip);
    EXPECT_EQ(a.etag, c.etag);
    // A 304 carries no body; a 200 carries the compressed copy exactly when gzip was chosen.
    if (c.status == 304) {
      EXPECT_TRUE(a.body.empty());
    } else {
      EXPECT_EQ(a.body, c.gzip ? gz : bytes);
    }
  }
}

// Requests over loopback to the service's routes.
class LibraryFilesServed : public ::testing::Test {
 protected:
  // The assets need neither the store nor the pool: a service with its pages alone.
  static void SetUpTestSuite() {
    // The service gets only compiled pages, which is enough for the asset routes; the whole suite
    // shares it, and TearDownTestSuite deletes it.
    auto pages = initWebTemplates();
    ASSERT_FALSE(pages.err) << pages.err.message();
    svc_ = new Service;
    svc_->pages = pages.value;
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  // Sends a raw HTTP/1.1 GET over loopback; each extra header line must end in CRLF, and
  // Connection: close asks the server to close after one reply.
  std::optional<http::testing::Response> get(const std::string& target, const std::string& extra = "") {
    return http::testing::Exchange(server_.Port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                       extra + "Connection: close\r\n\r\n");
  }

  static inline Service* svc_ = nullptr;
  // Built for each test from the routes over svc_, so it depends on SetUpTestSuite having run,
  // which gtest does before constructing the suite's first test.
  http::testing::TestServer server_{createRoutes(*svc_).AsHandler()};
};

TEST_F(LibraryFilesServed, ReadyToSendWithCachingAndGzip) {
  const std::string path = "font-awesome@4.4.0/fonts/fontawesome-webfont.svg";
  const std::string target = "/assets/npm/" + path;
  const std::string source = readFile(sourceDir() + "/bindata/assets/npm/" + path);
  const LibraryFile* f = FindLibraryFile("npm/" + path);
  ASSERT_NE(f, nullptr);
  // This font file has a compressed copy, and the assertion makes sure the gzip half of the test
  // has something to check.
  ASSERT_FALSE(f->gzip.empty());

  auto plain = get(target);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, source);
  EXPECT_EQ(plain->headers.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(plain->headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(plain->headers.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(plain->headers.Has("Content-Encoding"));
  const std::string etag = plain->headers.Get("ETag");
  EXPECT_EQ(etag, f->etag);

  auto packed = get(target, "Accept-Encoding: gzip, deflate\r\n");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->status, 200);
  EXPECT_EQ(packed->headers.Get("Content-Encoding"), "gzip");
  // The compressed answer has its own tag, so it cannot be taken for the plain bytes.
  EXPECT_NE(packed->headers.Get("ETag"), etag);
  auto inflated = bindata_read(packed->body, path);
  ASSERT_FALSE(inflated.err) << inflated.err.message();
  EXPECT_EQ(inflated.value, source);

  // Asking again with the tag it holds, the client gets no body.
  for (const std::string& held : {etag, packed->headers.Get("ETag")}) {
    // Whichever tag the client holds, the file is unchanged, so the answer is 304; because this
    // request accepts gzip, the tag sent back is the compressed one.
    auto again = get(target, "If-None-Match: " + held + "\r\nAccept-Encoding: gzip\r\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304) << held;
    EXPECT_TRUE(again->body.empty());
    EXPECT_EQ(again->headers.Get("ETag"), packed->headers.Get("ETag"));
    EXPECT_EQ(again->headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  }
  // A tag that matches neither representation gets the full plain body, since this request does
  // not accept gzip.
  auto stale = get(target, "If-None-Match: \"0000000000000000\"\r\n");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body, source);
}

TEST_F(LibraryFilesServed, StyleSheetFontAddressesResolveToBuiltInFiles) {
  // The fonts are found where the style sheets' relative addresses point, query and fragment
  // dropped as browsers do.
  for (const std::string css : {"bootstrap@3.3.5/dist/css/bootstrap.min.css",
                                "font-awesome@4.4.0/css/font-awesome.min.css"}) {
    SCOPED_TRACE(css);
    const std::string text(FindLibraryFile("npm/" + css)->bytes);
    const std::string dir = css.substr(0, css.rfind('/') + 1);
    int fonts = 0;
    for (std::size_t at = text.find("url("); at != std::string::npos; at = text.find("url(", at + 1)) {
      // The text between url( and the next closing parenthesis.
      std::string url = text.substr(at + 4, text.find(')', at) - at - 4);
      // Single quotes around the address are removed by dropping its first and last characters.
      if (!url.empty() && url.front() == '\'') url = url.substr(1, url.size() - 2);
      url = url.substr(0, url.find_first_of("?#"));
      // Every address must start with ../ because the resolution below climbs exactly one folder.
      ASSERT_EQ(url.rfind("../", 0), 0u) << url;
      const std::string resolved = dir.substr(0, dir.rfind('/', dir.size() - 2) + 1) + url.substr(3);
      auto res = get("/assets/npm/" + resolved);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << resolved;
      ++fonts;
    }
    // A sheet with no url( would pass the loop untested, so at least one font must have been
    // checked.
    EXPECT_GT(fonts, 0);
  }
  // A file beside the built-in ones in the source tree is not served.
  auto missing = get("/assets/npm/bootstrap@3.3.5/LICENSE");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace merovane
