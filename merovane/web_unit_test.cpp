// Built-in files, content types and templates, without a server.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bindata/streams.h"
#include "common/temp_dir.h"
#include "merovane/bindata.h"
#include "merovane/bindata_table.h"
#include "merovane/handler.h"
#include "merovane/init.h"
#include "merovane/misc.h"
#include "merovane/template_oracle_test_util.h"

namespace merovane {
namespace {

// Tests the built-in web files, the gzip reader, the generator tool, content types and templates,
// all in one process. Built-in files are checked by inflating each embedded stream and comparing
// it byte for byte with its file under sourceDir(), so the source tree must be reachable.
// Generator tests run the bindata_gen executable from buildDir() and inspect its exit status,
// output and stderr. The WebUnit fixture compiles the page templates once and shares them with its
// rendering tests. Expected messages are compared as whole strings, so changing any error wording
// means changing these cases.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// MEROVANE_SOURCE_DIR overrides the compile-time MEROVANE_WEB_SOURCE_DIR, so the tests can check a
// source tree other than the one they were built from.
std::string sourceDir() {
  const char* d = std::getenv("MEROVANE_SOURCE_DIR");
  return d ? d : MEROVANE_WEB_SOURCE_DIR;
}

// The build folder: from the environment, or two levels above this test executable
// (BUILD/merovane/merovane_web_unit_test).
std::string buildDir() {
  if (const char* d = std::getenv("MEROVANE_BUILD_DIR")) return d;
  // /proc/self/exe is the Linux link to the running executable; canonical follows it, so a
  // symlinked test binary still resolves to the real build folder.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

// Produces one complete gzip member for s in a single deflate call, so tests can build valid input
// and then damage it byte by byte.
std::string gzipOf(const std::string& s) {
  z_stream zs{};
  // Adding 16 to the 15-bit window asks zlib for a gzip header and trailer instead of the zlib
  // wrapper; EXPECT rather than ASSERT is used because ASSERT cannot return from a function that
  // returns a value.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus 64 spare bytes is enough room for the whole output, so one Z_FINISH call can
  // end the stream.
  std::string out(deflateBound(&zs, s.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END is returned only when all input was consumed and all output fitted in the buffer.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The buffer was oversized, so it is cut back to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Fixture whose template set is built once before the first WebUnit test and then shared,
// read-only, by every WebUnit test.
class WebUnit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto compiled = initWebTemplates();
    ASSERT_FALSE(compiled.err) << compiled.err.message();
    pages_ = compiled.value;
  }
  // An inline static member needs no definition outside the class.
  static inline PageSet pages_;
};

// The expected built-in files, sorted by bytes; the tests compare this list's length with both
// _bindata and bindata::kStreams, and its order with AssetNames().
const char* const kNames[] = {
    "bindata/assets/fallback.js", "bindata/assets/script.js", "bindata/assets/style.css",
    "bindata/error.html",
    "bindata/report_edit.html", "bindata/report_list.html", "bindata/report_show.html",
};

TEST_F(WebUnit, EveryBuiltinFileInflatesToItsSource) {
  // Equal sizes plus the ordered comparison below mean no file is missing or extra.
  ASSERT_EQ(_bindata.size(), std::size(kNames));
  // The list of names that the public header gives, in byte order.
  EXPECT_EQ(AssetNames(), std::vector<std::string>(std::begin(kNames), std::end(kNames)));
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    auto r = Asset(name);
    ASSERT_FALSE(r.err) << r.err.message();
    // Whatever the encoding inside, the file must inflate to exactly the bytes of its source file.
    EXPECT_EQ(r.value, readFile(sourceDir() + "/" + name));
    EXPECT_FALSE(r.value.empty());
  }
}

// Each accessor call must hand out its own copy, so a caller that edits or clears its result
// cannot affect later callers.
TEST_F(WebUnit, AccessorsReturnNewIndependentContent) {
  auto a = bindata_error_html();
  auto b = bindata_error_html();
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  // Different pointers show that each call allocates a new object instead of returning a shared
  // one.
  ASSERT_NE(a.value.get(), b.value.get());
  EXPECT_EQ(a.value->bytes, b.value->bytes);
  // Writing index 0 relies on error.html being non-empty, which the previous test checks.
  a.value->bytes[0] = 'X';
  EXPECT_NE(a.value->bytes, b.value->bytes);
  auto c = Asset("bindata/error.html");
  auto d = Asset("bindata/error.html");
  // Clearing one returned string must not change d or what the next Asset call returns.
  c.value.clear();
  EXPECT_EQ(d.value, readFile(sourceDir() + "/bindata/error.html"));
  EXPECT_EQ(Asset("bindata/error.html").value, d.value);
}

TEST_F(WebUnit, AssetNames) {
  struct Case {
    std::string name;
    std::string err;  // empty: found, content of bindata/error.html
  };
  // A backslash is accepted as a separator, but names are case-sensitive and are not normalised:
  // "..", ".", a leading slash, an empty name and a folder name all miss. The name is quoted
  // verbatim in the message, so the empty name gives two spaces.
  const std::vector<Case> cases = {
      {"bindata/error.html", ""},
      {"bindata\\error.html", ""},
      {"bindata/Error.html", "Asset bindata/Error.html not found"},
      {"bindata/assets/../error.html", "Asset bindata/assets/../error.html not found"},
      {"bindata/assets/..\\error.html", "Asset bindata/assets/..\\error.html not found"},
      {"/bindata/error.html", "Asset /bindata/error.html not found"},
      {"bindata/./error.html", "Asset bindata/./error.html not found"},
      {"", "Asset  not found"},
      {"bindata/assets/", "Asset bindata/assets/ not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Asset(c.name);
    if (c.err.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, readFile(sourceDir() + "/bindata/error.html"));
    } else {
      EXPECT_EQ(r.err.message(), c.err);
      // A failed lookup also returns an empty value, never partial content.
      EXPECT_TRUE(r.value.empty());
    }
  }
}

TEST(BindataRead, ValidStreams) {
  // Markup characters are included to show the reader returns bytes untouched, and the 100000-byte
  // tail gives an output far longer than the compressed input.
  const std::string text = "line one\nline <two> & \"three\"\n" + std::string(100000, 'z');
  auto r = bindata_read(gzipOf(text), "x");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, text);

  // An empty payload still forms a valid member with a header and trailer, and it must read as an
  // empty string, not as an error.
  auto empty = bindata_read(gzipOf(""), "x");
  ASSERT_FALSE(empty.err) << empty.err.message();
  EXPECT_EQ(empty.value, "");

  // Two members one after another read as their concatenation.
  auto two = bindata_read(gzipOf("ab") + gzipOf("cd"), "x");
  ASSERT_FALSE(two.err) << two.err.message();
  EXPECT_EQ(two.value, "abcd");

  // A header with an extra field, a file name, a comment and a header CRC.
  std::string raw = gzipOf("hello");
  std::string header = raw.substr(0, 10);
  // Byte 3 of a gzip header holds the flags: 0x04 extra field, 0x08 file name, 0x10 comment and
  // 0x02 header CRC. The reader must skip all four in that order.
  header[3] = 0x04 | 0x08 | 0x10 | 0x02;
  // The extra field is a two-byte little-endian length, here 3, followed by "abc"; the name and
  // the comment each end with a zero byte.
  header += std::string("\x03\x00", 2) + "abc" + std::string("name\0", 5) +
            std::string("comment\0", 8);
  // The header CRC is the low 16 bits of the CRC-32 over every header byte before it, stored
  // little-endian.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(header.data()),
                    static_cast<uInt>(header.size()));
  header += static_cast<char>(crc & 0xff);
  header += static_cast<char>((crc >> 8) & 0xff);
  // The deflate body and trailer are reused unchanged, because the trailer CRC covers only the
  // uncompressed data, not the header.
  auto flagged = bindata_read(header + raw.substr(10), "x");
  ASSERT_FALSE(flagged.err) << flagged.err.message();
  EXPECT_EQ(flagged.value, "hello");
}

TEST(BindataRead, DamagedStreams) {
  const std::string good = gzipOf("some text that is long enough to have a body, some text");
  // Inverting every bit of one byte lets a test damage any chosen position.
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0xff);
    return s;
  };
  std::string badCrc = good;
  // The trailer is CRC-32 then the input length, four little-endian bytes each: size-8 is the
  // CRC's low byte and size-4 is the length's low byte.
  badCrc[good.size() - 8] ^= 1;
  std::string badLen = good;
  badLen[good.size() - 4] ^= 1;
  std::string reserved = good;
  // 0x20 is one of the reserved flag bits, which must make the header invalid.
  reserved[3] = static_cast<char>(0x20);
  std::string badMethod = good;
  // Byte 2 is the compression method; 7 is not deflate, which is 8.
  badMethod[2] = 7;
  // Two zero bytes are inserted after the 10-byte header and the header-CRC flag is set, so that
  // value is read as the header CRC, which the case expects to mismatch.
  std::string badHcrc = good.substr(0, 10) + std::string("\0\0", 2) + good.substr(10);
  badHcrc[3] = 0x02;

  struct Case {
    std::string label;
    std::string data;
    std::string name;
    std::string err;
  };
  // Fully empty input reports "EOF", while input cut off anywhere later reports "unexpected EOF".
  // A bad CRC and a bad length both give "invalid checksum". Trailing bytes are read as a second
  // member and fail its header. The name is quoted with escapes for quotes, backslashes and
  // control bytes.
  const std::vector<Case> cases = {
      {"empty", "", "bindata/x.html", "Read \"bindata/x.html\": EOF"},
      {"not gzip", "plain text, not a gzip stream", "n", "Read \"n\": gzip: invalid header"},
      {"short header", good.substr(0, 5), "n", "Read \"n\": unexpected EOF"},
      {"other method", badMethod, "n", "Read \"n\": gzip: invalid header"},
      {"reserved flags", reserved, "n", "Read \"n\": gzip: invalid header"},
      {"header crc", badHcrc, "n", "Read \"n\": gzip: invalid header"},
      {"truncated body", good.substr(0, 14), "n", "Read \"n\": unexpected EOF"},
      {"no trailer", good.substr(0, good.size() - 8), "n", "Read \"n\": unexpected EOF"},
      {"half trailer", good.substr(0, good.size() - 3), "n", "Read \"n\": unexpected EOF"},
      {"checksum", badCrc, "n", "Read \"n\": gzip: invalid checksum"},
      {"length", badLen, "n", "Read \"n\": gzip: invalid checksum"},
      {"garbage after member", good + "junk-junk-junk", "n", "Read \"n\": gzip: invalid header"},
      {"quoted name", "xx", "a\"b\\c\n\x01", "Read \"a\\\"b\\\\c\\n\\x01\": unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = bindata_read(c.data, c.name);
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_TRUE(r.value.empty());
  }

  // Corrupt deflate data: the message comes from the inflater.
  auto corrupt = bindata_read(flip(12), "n");
  ASSERT_TRUE(corrupt.err);
  // The inflater's own wording is not pinned; rfind with position 0 only checks that the message
  // starts with the quoted name.
  EXPECT_EQ(corrupt.err.message().rfind("Read \"n\": ", 0), 0u) << corrupt.err.message();
}

TEST(BindataRead, EveryBuiltinStreamReads) {
  ASSERT_EQ(bindata::kStreamCount, std::size(kNames));
  for (size_t i = 0; i < bindata::kStreamCount; ++i) {
    const auto& s = bindata::kStreams[i];
    // Each embedded stream is read straight from the table's bytes, under the file name stored
    // with it.
    auto r = bindata_read(std::string_view(reinterpret_cast<const char*>(s.data), s.size), s.name);
    ASSERT_FALSE(r.err) << r.err.message();
    // A damaged copy of a built-in stream fails with the file's name.
    std::string damaged(reinterpret_cast<const char*>(s.data), s.size);
    // Dropping the last byte cuts the trailer's length field short. These names hold only letters,
    // dots and slashes, so quoting adds nothing but the quote marks.
    damaged.resize(damaged.size() - 1);
    auto bad = bindata_read(damaged, s.name);
    EXPECT_EQ(bad.err.message(), std::string("Read \"") + s.name + "\": unexpected EOF");
  }
}

TEST(BindataGen, SameSourcesGiveSameBytes) {
  // The generator's arguments are the output file, the source root, the library manifest, the hash
  // file and then the pages to embed.
  const std::string gen = buildDir() + "/bindata/bindata_gen";
  const testing::TempDir dir;
  const std::string a = dir.file("a.cpp"), b = dir.file("b.cpp");
  const std::string manifest = sourceDir() + "/bindata/assets/npm/files.txt";
  const std::string hashes = buildDir() + "/bindata/library_hashes.txt";
  const std::string args = " " + sourceDir() + " " + manifest + " " + hashes +
                           " bindata/error.html bindata/assets/style.css bindata/report_show.html";
  ASSERT_EQ(std::system((gen + " " + a + args).c_str()), 0);
  ASSERT_EQ(std::system((gen + " " + b + args).c_str()), 0);
  const std::string first = readFile(a);
  EXPECT_FALSE(first.empty());
  // Two runs with the same inputs must give identical bytes, so the output must not vary from one
  // run to the next.
  EXPECT_EQ(first, readFile(b));
  // The build's own table was made the same way.
  const std::string built = readFile(buildDir() + "/bindata/bindata_streams.cpp");
  // Takes the style.css entry from its marker comment up to the first "};" and requires the
  // build's own table to contain the same text.
  std::string ownStyle = first.substr(first.find("// bindata/assets/style.css"));
  ownStyle = ownStyle.substr(0, ownStyle.find("};"));
  EXPECT_NE(built.find(ownStyle), std::string::npos);
  // A missing source fails.
  EXPECT_NE(std::system((gen + " " + a + " " + sourceDir() + " " + manifest + " " + hashes +
                         " bindata/none.html 2>/dev/null").c_str()), 0);
}

// The build refuses a library file whose bytes differ from its pinned hash, and a page that
// loads a library from the network with an integrity value other than the built-in copy's.
TEST(BindataGen, PinnedHashesAreChecked) {
  const std::string gen = buildDir() + "/bindata/bindata_gen";
  const std::string manifest = sourceDir() + "/bindata/assets/npm/files.txt";
  const std::string hashes = buildDir() + "/bindata/library_hashes.txt";
  const testing::TempDir dir;
  // Each run sends stderr to err.txt, so the cases below can check which check failed and not only
  // that the run failed.
  auto run = [&](const std::string& root, const std::string& hashFile, const std::string& page) {
    return std::system((gen + " " + dir.file("out.cpp") + " " + root + " " + manifest + " " +
                        hashFile + " " + page + " 2>" + dir.file("err.txt")).c_str());
  };
  // The unmodified inputs must pass first, so that the later failures are caused by the edits
  // alone.
  ASSERT_EQ(run(sourceDir(), hashes, "bindata/report_show.html"), 0) << readFile(dir.file("err.txt"));

  // One library file's bytes changed: its hash no longer matches the pinned one.
  std::string changed = readFile(hashes);
  const std::size_t chart = changed.find(" chart.js@1.0.2/Chart.min.js");
  ASSERT_NE(chart, std::string::npos);
  // The character before " chart.js@..." is the last one of that entry's hash; swapping '0' and
  // '1' changes it whatever it was.
  changed[chart - 1] = changed[chart - 1] == '0' ? '1' : '0';
  std::ofstream(dir.file("hashes.txt")) << changed;
  EXPECT_NE(run(sourceDir(), dir.file("hashes.txt"), "bindata/report_show.html"), 0);
  EXPECT_NE(readFile(dir.file("err.txt")).find("chart.js@1.0.2/Chart.min.js does not match"),
            std::string::npos) << readFile(dir.file("err.txt"));

  // A page whose integrity value is not the built-in copy's.
  std::string page = readFile(sourceDir() + "/bindata/report_show.html");
  const std::size_t at = page.find("integrity=\"sha384-x53");
  ASSERT_NE(at, std::string::npos);
  // The prefix integrity="sha384- is 18 characters long, so at + 18 is the first character of the
  // hash value, here 'x', which becomes 'A'.
  page[at + 18] = page[at + 18] == 'A' ? 'B' : 'A';
  std::filesystem::create_directories(dir.file("bindata"));
  // The edited page is written under the temporary root at the same relative path, and the next
  // run uses that root with the real manifest and hash file.
  std::ofstream(dir.file("bindata/report_show.html")) << page;
  EXPECT_NE(run(dir.path(), hashes, "bindata/report_show.html"), 0);
  EXPECT_NE(readFile(dir.file("err.txt")).find("Chart.min.js with integrity"), std::string::npos)
      << readFile(dir.file("err.txt"));
}

TEST(MimeTypes, BuiltinTable) {
  // With no host files only the built-in entries exist. Lookup ignores the case of the extension,
  // text types gain "; charset=utf-8", and an unknown extension, "" or "." all give an empty
  // string.
  MimeTable t = loadMimeTable({});
  struct Case {
    const char* ext;
    const char* type;
  };
  const Case cases[] = {
      {".css", "text/css; charset=utf-8"}, {".js", "application/x-javascript"},
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"}, {".gif", "image/gif"},
      {".jpg", "image/jpeg"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".pdf", "application/pdf"},
      {".JS", "application/x-javascript"}, {".Css", "text/css; charset=utf-8"},
      {".txt", ""}, {"", ""}, {".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(t.lookup(c.ext), c.type);
  }
}

TEST(MimeTypes, HostFilesOverlayInOrder) {
  const testing::TempDir dir;
  const std::string first = dir.file("first.types");
  const std::string second = dir.file("second.types");
  // The first token of each line is the type and the rest are extensions. "#" starts a comment,
  // even in mid-line, so "#text/plain css" adds nothing and css must come from the second file.
  std::ofstream(first) << "# comment line\n"
                          "text/javascript js mjs\n"
                          "application/x-single\n"
                          "#text/plain css\n"
                          "text/plain; txt\n"
                          "text/x-mine mine # tail comment ignored\n"
                          "text/csv;charset=latin1 csv\n"
                          "image/x-upper PNGX\n"
                          "\n";
  std::ofstream(second) << "text/css css\n"
                           "application/x-later js\n";
  // The missing middle file is skipped, and later files override earlier ones for the same
  // extension.
  MimeTable t = loadMimeTable({first, dir.file("absent.types"), second});
  struct Case {
    const char* ext;
    const char* type;
  };
  const Case cases[] = {
      {".js", "application/x-later"},           // the later file wins
      {".mjs", "text/javascript; charset=utf-8"},  // text/ gets a charset
      {".css", "text/css; charset=utf-8"},
      {".mine", "text/x-mine; charset=utf-8"},
      {".ignored", ""},  // after "#"
      {".comment", ""},
      {".csv", "text/csv;charset=latin1"},  // already names a charset
      {".PNGX", "image/x-upper"},           // exact spelling
      {".pngx", "image/x-upper"},           // lower-case form
      {".Pngx", "image/x-upper"},
      {".pdf", "application/pdf"},  // built-in entry stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(t.lookup(c.ext), c.type);
  }
}

TEST(MimeTypes, GuessByPath) {
  // Expected types are read from the host's own table, so the test passes whatever those files
  // contain.
  const MimeTable host = loadMimeTable(kHostMimeFiles);
  struct Case {
    const char* path;
    std::string type;
  };
  // The extension comes from the last dot of the last path component: "assets.d/none" has none,
  // "a.tar.gz" uses ".gz", and anything unknown or empty falls back to application/octet-stream.
  const Case cases[] = {
      {"bindata/assets/script.js", host.lookup(".js")},
      {"bindata/assets/style.css", host.lookup(".css")},
      {"bindata/assets/STYLE.CSS", host.lookup(".css")},
      {"bindata/assets/none", "application/octet-stream"},
      {"bindata/assets.d/none", "application/octet-stream"},
      {"a.tar.gz", host.lookup(".gz").empty() ? "application/octet-stream" : host.lookup(".gz")},
      {"x.unknownextension", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guessMimeType(c.path), c.type);
  }
  // Makes sure the first case did not compare two empty strings.
  EXPECT_FALSE(host.lookup(".js").empty());
}

// Malformed templates are refused with kainjow's message and line; the forms outside our
// syntax (which kainjow would take) with a message of their own.
TEST(Templates, ParseErrorsNameTemplateAndLine) {
  struct Case {
    std::string content;
    std::string err;
    // False for forms that kainjow accepts but these templates refuse.
    bool kainjowAgrees = true;  // kainjow refuses content with the same message and line
  };
  const std::vector<Case> cases = {
      {"<p>\n{{#Rows}}\n<td>\n", "template: t:2: Unclosed section \"Rows\""},
      {"a\nb\n{{/Rows}}\n", "template: t:3: Unopened section \"Rows\""},
      {"a\n\n\nb {{Name\n", "template: t:4: Unclosed tag"},
      // A closing tag of another name closes the section; the opener is reported.
      {"x\n{{#a}}\n{{/b}}\n", "template: t:2: Unclosed section \"a\""},
      {"{{#a}}\n{{#b}}\n{{/a}}\n{{/b}}", "template: t:1: Unclosed section \"a\""},
      {"{{#a}}\n{{#b}}\n{{/a}}", "template: t:1: Unclosed section \"a\""},
      {"{{#a}}{{/a}}\n{{^b}}\n{{/c}}\n{{#d}}", "template: t:2: Unclosed section \"b\""},
      {"{{# a }}\n{{/a }}\n{{/ Rows }}", "template: t:3: Unopened section \"Rows\""},
      // Errors met while reading come before unclosed sections.
      {"{{#a}}\n{{b", "template: t:2: Unclosed tag"},
      {"{{#a}}\n{{/b}}{{/c}}", "template: t:2: Unopened section \"c\""},
      // A triple mustache needs three closing braces.
      {"a\nb\n{{{x}}\n", "template: t:3: Unclosed tag"},
      {"a\n{{", "template: t:2: Unclosed tag"},
      {"a\n{", "", true},
      // Lines are counted at line feeds only.
      {"a\r{{/x}}", "template: t:1: Unopened section \"x\""},
      {"a\r\n{{/x}}", "template: t:2: Unopened section \"x\""},
      // Forms outside our syntax.
      {"a\n{{>part}}", "template: t:2: partials are not supported", false},
      {"{{#a}}\n{{ > part }}", "template: t:2: partials are not supported", false},
      {"{{=<% %>=}}<%Name%>", "template: t:1: delimiter changes are not supported", false},
      {"a\n\n{{ =x= }}", "template: t:3: delimiter changes are not supported", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Errors read "template: <name>:<line>: <message>", with the name taken from the first
    // argument.
    auto r = Template::Parse("t", c.content, tplFuncs());
    EXPECT_EQ(r.err.message(), c.err);
    // A parse returns a template exactly when it returns no error.
    EXPECT_EQ(r.value == nullptr, !c.err.empty());
    if (c.kainjowAgrees) {
      EXPECT_EQ(kainjowParseError("t", c.content), c.err);
    }
  }
  EXPECT_FALSE(Template::Parse("t", "<p>{{Name}}</p>", tplFuncs()).err);
}

// The node type of compiled templates belongs to template.cpp alone: the library exports no symbol
// that names merovane::Node, which another file's type of that name would silently clash with.
TEST(Templates, NodeTypeHasNoExternalLinkage) {
  const std::string lib = buildDir() + "/merovane/libmerovane_web.a";
  ASSERT_TRUE(std::filesystem::exists(lib)) << lib;
  // -C demangles the names, so the searches below can match plain C++ spellings such as
  // merovane::Template::.
  const std::string cmd = "nm -C --defined-only --extern-only " + lib + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string symbols;
  char buf[4096];
  // Reads the pipe until fread returns 0, collecting the whole listing.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) symbols.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << cmd;
  // Guards against an empty listing, which would let the final check pass for nothing.
  ASSERT_NE(symbols.find("merovane::Template::"), std::string::npos) << "nm listed nothing of " << lib;
  EXPECT_EQ(symbols.find("merovane::Node"), std::string::npos);
}

TEST(Templates, CompileFailureEndsProcessWithStatus2) {
  // The threadsafe style runs each death test in a freshly started copy of the test binary, not a
  // plain fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last argument is a regular expression matched against stderr; the dots in the file name
  // match any character, so the literal text still matches.
  EXPECT_EXIT(compileTplForTest("report_x", "bindata/report_x.html"), ::testing::ExitedWithCode(2),
              "Asset bindata/report_x.html not found");
  const struct {
    const char* content;
    const char* err;
  } cases[] = {
      {"<p>\n{{#Rows}}\n", "template: report_x:2: Unclosed section \"Rows\""},
      {"<p>\n\n{{> head}}\n", "template: report_x:3: partials are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // A stand-in for the built-in files that holds the defective template.
    const AssetReader withStandIn = [&c](std::string_view name) -> Result<std::string> {
      if (name == "bindata/report_x.html") return {c.content, {}};
      return Asset(name);
    };
    EXPECT_EXIT(compileTplForTest("report_x", "bindata/report_x.html", withStandIn),
                ::testing::ExitedWithCode(2), c.err);
  }
}

TEST_F(WebUnit, EscapingAndFunctionMap) {
  auto t = Template::Parse("t",
                           "<p title=\"{{Name}}\">{{Name}}|{{{Raw}}}|"
                           "{{#reportTypeToClass}}{{{Type}}}{{/reportTypeToClass}}</p>",
                           tplFuncs());
  ASSERT_FALSE(t.err);
  // The explicit length 9 keeps the embedded zero byte, which a C-string constructor would stop
  // at.
  const std::string name("a&<>\"'+\0z", 9);
  const PageField fields[] = {{"Name", PageValue::Text(name)},
                              {"Raw", PageValue::Text("<b>")},
                              {"Type", PageValue::Text("progress")}};
  // Double braces escape &, <, >, both quote marks and + as entities, and the zero byte becomes
  // U+FFFD, the bytes EF BF BD. Triple braces insert raw text, and the reportTypeToClass section
  // maps its rendered body, "progress", to an icon class.
  auto out = t.value->RenderToString(PageValue::Object(fields, 3));
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.value,
            "<p title=\"a&amp;&lt;&gt;&#34;&#39;&#43;\xEF\xBF\xBDz\">"
            "a&amp;&lt;&gt;&#34;&#39;&#43;\xEF\xBF\xBDz|<b>|fa-line-chart</p>");
  const PageField table[] = {fields[0], fields[1], {"Type", PageValue::Text("Table")}};
  const std::string other = t.value->RenderToString(PageValue::Object(table, 3)).value;
  // A type with no mapping, here "Table", renders the fa-question class.
  EXPECT_TRUE(other.ends_with("|<b>|fa-question</p>")) << other;
}

TEST_F(WebUnit, ListPageRendersReportsInOrder) {
  PageData d;
  // Report type "ratio" maps to fa-pie-chart and the unknown "nope" to fa-question, and the name
  // A<1> must come out escaped.
  const PageValue reports = d.list({d.report(Report("1f", "A<1>", "ratio", "q")),
                                    d.report(Report("2e", "b", "nope", "q"))});
  auto page = pages_.tplReportList->RenderToString(d.object({{"Reports", reports}}));
  ASSERT_FALSE(page.err) << page.err.message();
  const std::string& p = page.value;
  EXPECT_EQ(p.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(p.find("<title>Merovane | Business Intelligence</title>"), std::string::npos);
  const auto first = p.find(
      "<a href=\"/reports/1f\" class=\"col-md-12 report\"><h3><span class=\"fa fa-pie-chart\">"
      "</span>A&lt;1&gt;</h3></a>");
  const auto second = p.find(
      "<a href=\"/reports/2e\" class=\"col-md-12 report\"><h3><span class=\"fa fa-question\">"
      "</span>b</h3></a>");
  EXPECT_NE(first, std::string::npos) << p;
  EXPECT_NE(second, std::string::npos);
  // The first report's link must come before the second's, so the list keeps the given order.
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace merovane
