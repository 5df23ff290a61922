// The pages and forms over a real server on loopback, a real store file and a real
// PostgreSQL (run under scripts/with-postgres, which sets the PG* variables).

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/temp_dir.h"
#include "http/form.h"
#include "http/server.h"
#include "http/testing.h"
#include "logger/global.h"
#include "merovane/bindata.h"
#include "merovane/database.h"
#include "merovane/evaluate.h"
#include "merovane/handler.h"
#include "merovane/init.h"
#include "merovane/misc.h"
#include "merovane/report.h"
#include "merovane/routes.h"
#include "merovane/template_oracle_test_util.h"
#include "store/store.h"

namespace merovane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// ---- helpers -----------------------------------------------------------------------------

// Collects the lines logged while a test runs.
class CaptureLogger : public logger::Logger {
 public:
  // Formats each line as it is logged, under the mutex, because handlers log from the server's
  // threads.
  void Log(logger::Level lvl, std::string_view msg, std::span<const logger::Arg> args) override {
    std::lock_guard lock(mu_);
    lines_.push_back({lvl, logger::Format(msg, args)});
  }
  // Ignores the level limit, so every line reaches Log and is kept.
  void MinLevel(logger::Level) override {}
  Error Close() override { return {}; }

  // The lines logged since the last call, at error level, in order.
  std::vector<std::string> takeErrors() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Only error lines are returned, but clear() drops lines of every level, so each call starts a
    // fresh window of what is logged.
    for (const auto& [lvl, line] : lines_) {
      if (lvl == logger::LevelErr) out.push_back(line);
    }
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<logger::Level, std::string>> lines_;  // guarded by mu_
};

// Fields stay at their defaults when the exchange fails; ok tells the two cases apart.
struct Response {
  int status = 0;
  std::string location;
  std::string contentType;
  std::string body;
  http::Headers headers;  // every field, in order
  bool ok = false;  // the exchange completed
};

// An unknown verb such as a made-up method is sent as its raw text through method_string. A body
// is sent when one is given or the method is POST, so an empty POST still carries a Content-Type
// and a Content-Length of 0.
Response request(uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = "",
                 const std::string& contentType = "application/x-www-form-urlencoded") {
  Response out;
  try {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    if (req.method() == bhttp::verb::unknown) req.method_string(method);
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::connection, "close");
    if (!body.empty() || method == "POST") {
      req.set(bhttp::field::content_type, contentType);
      req.body() = body;
      req.prepare_payload();
    }
    bhttp::write(sock, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises the body limit to 64 << 20 bytes (64 MiB) so large report pages are read whole.
    parser.body_limit(64 << 20);
    // A HEAD answer may carry a Content-Length with no body after it; skip tells the parser not to
    // wait for that body.
    if (method == "HEAD") parser.skip(true);
    bhttp::read(sock, buf, parser);
    const auto& res = parser.get();
    out.status = res.result_int();
    out.location = std::string(res[bhttp::field::location]);
    out.contentType = std::string(res[bhttp::field::content_type]);
    out.body = res.body();
    // Every header field is copied in the order received, duplicates included, so tests can check
    // that a field appears exactly once.
    for (const auto& field : res) {
      out.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    out.ok = true;
  } catch (const std::exception&) {
    out.ok = false;
  }
  return out;
}

std::string form(const http::Values& values) { return http::EncodeForm(values); }

// Reads the whole file in binary mode, so served assets can be compared byte for byte with their
// sources.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The identifier the service gives a report of this name, from the same Report code the handlers
// use.
std::string idOf(const std::string& name) {
  Report r;
  r.Name = name;
  return r.Identifier();
}

// The service the server's routes are bound to; built by the fixture for the whole suite.
Service* svc = nullptr;

// Stores a report straight into the store, bypassing the HTTP forms; a failed insert is recorded
// as a non-fatal failure and the Id as Insert left it is returned.
std::string stored(const std::string& name, const std::string& type, const std::string& query) {
  Report r("", name, type, query);
  Error err = r.Insert(*svc->store);
  EXPECT_FALSE(err) << err.message();
  return r.Id;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The script elements of a page, each from "<script" to its first ">".
std::vector<std::string> scriptsOf(const std::string& page) {
  // Each element runs from "<script" through the next ">", so attributes such as the nonce are
  // part of it.
  std::vector<std::string> out;
  for (std::size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    out.push_back(page.substr(at, page.find('>', at) + 1 - at));
  }
  return out;
}

// The one script element of pages without a nonce, such as the list and the error pages.
const std::string kFallbackScript = "<script src=\"/assets/fallback.js\">";

// The script nonce of a page: the one of its Content-Security-Policy; empty when there is none.
std::string nonceOf(const Response& r) {
  // Takes the first 'nonce-...' token of the single Content-Security-Policy field; the match group
  // stops at the closing quote.
  std::smatch m;
  const std::string policy = r.headers.Get("Content-Security-Policy");
  return std::regex_search(policy, m, std::regex("'nonce-([^']*)'")) ? m[1].str() : "";
}

// A record whose key is not the identifier of its name: loading it works, but Update of it
// addresses another key and fails as if it had been deleted meanwhile.
struct PlantedReport : Report {
  using Report::Report;
  // The store key is then the Id given to the constructor ("abc123" in FailureTable) rather than
  // one derived from the name.
  std::string Identifier() override { return Id; }
};

// A record stored without validation, as an older or damaged store might hold it.
struct UncheckedReport : Report {
  using Report::Report;
  // Lets ListPage store the type "odd" and a name full of markup characters, which validation
  // would refuse.
  Error Validate() const override { return {}; }
};

// ---- fixture -----------------------------------------------------------------------------

class Web : public ::testing::Test {
 protected:
  // Builds the suite-wide state in order: templates, an unopened store (each SetUp opens a file of
  // its own), the capturing logger installed before any handler can log, the database pool, then
  // the routes served on a free loopback port from a thread of their own.
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("PGHOST"), nullptr) << "run under scripts/with-postgres";
    svc = new Service;
    auto pages = initWebTemplates();
    ASSERT_FALSE(pages.err) << pages.err.message();
    svc->pages = pages.value;
    svc->store = std::make_shared<store::Store>();
    capture_ = new CaptureLogger;
    logger::Log = capture_;
    auto pool = dial("");
    ASSERT_FALSE(pool.err) << pool.err.message();
    svc->db = pool.value;
    server_ = new http::Server(createRoutes(*svc).AsHandler());
    Error err = server_->ListenOnFreePortForTest("127.0.0.1");
    ASSERT_FALSE(err) << err.message();
    port_ = server_->Port();
    serving_ = new std::thread([] { (void)server_->Serve(); });
  }

  // The server is stopped and its thread joined before the writer is finished and the pool closed,
  // so no handler runs against a closed database; the default logger is restored before the
  // capturing one is deleted.
  static void TearDownTestSuite() {
    if (server_) server_->Stop();
    if (serving_) serving_->join();
    delete serving_;
    delete server_;
    if (svc) {
      svc->writer.finish();
      closeDb(svc->db);
      (void)svc->store->Close();  // the last test's TearDown may have closed it
    }
    delete svc;
    svc = nullptr;
    logger::Log = &logger::defaultLogger();
    delete capture_;
  }

  // Each test opens store.db in its own temporary folder, so no test sees another's reports;
  // takeErrors then drops whatever was logged before the test began.
  void SetUp() override {
    (void)svc->store->Close();  // open or closed, as the test before left it
    Error err = svc->store->Open(dir_.file("store.db"));
    ASSERT_FALSE(err) << err.message();
    capture_->takeErrors();
  }

  void TearDown() override {
    (void)svc->store->Close();  // some tests close it themselves
  }

  // Both go through request(), so each call uses a new connection.
  Response get(const std::string& target) { return request(port_, "GET", target); }
  Response post(const std::string& target, const std::string& body) {
    return request(port_, "POST", target, body);
  }

  // Shared by every test of the suite; set once in SetUpTestSuite and released in
  // TearDownTestSuite.
  static inline CaptureLogger* capture_ = nullptr;
  static inline http::Server* server_ = nullptr;
  static inline std::thread* serving_ = nullptr;
  static inline uint16_t port_ = 0;
  merovane::testing::TempDir dir_;
};

// ---- failure tables ----------------------------------------------------------------------

TEST_F(Web, FailureTable) {
  // broken stores fine but fails when PostgreSQL evaluates it, since the table it reads does not
  // exist.
  const std::string good = stored("good", "table", "SELECT 1 AS one");
  const std::string broken = stored("broken", "table", "SELECT * FROM no_such_table");
  PlantedReport planted("abc123", "planted", "table", "SELECT 1");
  // Insert returns an Error, and a false one means success.
  ASSERT_FALSE(svc->store->Insert(planted));

  const std::string dbPath = dir_.file("store.db");
  // Closing the store makes every store call of a handler fail with "database not open" until
  // reopenStore opens the same file again.
  auto closeStore = [] { EXPECT_FALSE(svc->store->Close()); };
  auto reopenStore = [dbPath] { ASSERT_FALSE(svc->store->Open(dbPath)); };
  // The content parses, since the function name is known to Parse, but printing a function as a
  // value fails at render time; the parse result's value is used directly.
  auto failing = [](const char* name) {
    // Printing a function as a value makes the engine fail while rendering.
    return Template::Parse(name, "<!DOCTYPE html>partial {{reportTypeToClass}}", tplFuncs()).value;
  };
  // The tail of every render error the failing templates produce, after "template: NAME".
  const std::string renderFail = ": Lambda with render argument is not allowed for regular variables";

  // setup and teardown may be empty; the Row's comments give how an empty location, page or log is
  // checked.
  struct Row {
    std::string label;
    std::function<void()> setup, teardown;
    std::string method, target, body;
    int status;
    std::string location;  // exact; empty: no Location header
    std::string page;      // a text the body holds; empty: no body expected
    std::string log;       // the one error line logged; empty: nothing logged
    bool logPrefix = false;  // log is the beginning of the line only
  };
  // Hold the live templates while failing ones replace them in svc->pages.
  std::shared_ptr<const Template> savedList, savedShow, savedEdit, savedError;
  // Returns a setup that saves the live template and installs a failing one of the given name, and
  // a teardown that puts the saved one back; both capture the slot and the saved pointer by
  // reference, so they act on the shared svc->pages.
  auto swap = [&](std::shared_ptr<const Template>& slot, std::shared_ptr<const Template>& saved,
                  const char* name) {
    return std::make_pair(std::function<void()>([&slot, &saved, name, failing] {
                            saved = slot;
                            slot = failing(name);
                          }),
                          std::function<void()>([&slot, &saved] { slot = saved; }));
  };
  auto [listFail, listRestore] = swap(svc->pages.tplReportList, savedList, "report_list");
  auto [showFail, showRestore] = swap(svc->pages.tplReportShow, savedShow, "report_show");
  auto [editFail, editRestore] = swap(svc->pages.tplReportEdit, savedEdit, "report_edit");
  auto [errorFail, errorRestore] = swap(svc->pages.tplError, savedError, "error");

  // The rows run in order against one store. "insert: store fails" depends on good still existing;
  // the "%zz" rows make the query string unreadable, so action reads as empty and the save is
  // refused with 400; "update: store fails" uses the planted record, which loads but whose update
  // addresses another key.
  const std::vector<Row> rows = {
      // Browsing pages.
      {"list: store fails", closeStore, reopenStore, "GET", "/", "", 500, "",
       "Error retrieving reports", "handleReportList(): database not open"},
      {"show: store fails", closeStore, reopenStore, "GET", "/reports/" + good, "", 500, "",
       "Error retrieving reports", "handleReportShow(" + good + "): database not open"},
      {"edit: store fails", closeStore, reopenStore, "GET", "/reports/" + good + "?action=edit",
       "", 500, "", "Error retrieving reports",
       "handleReportEdit(" + good + "): database not open"},
      {"show: no report", nullptr, nullptr, "GET", "/reports/ffff", "", 404, "",
       "Report not found", ""},
      {"edit: no report", nullptr, nullptr, "GET", "/reports/ffff?action=edit", "", 404, "",
       "Report not found", ""},
      {"edit: action=edit without id", nullptr, nullptr, "GET", "/reports?action=edit", "", 404,
       "", "Report not found", ""},
      {"show: evaluation fails", nullptr, nullptr, "GET", "/reports/" + broken, "", 200, "",
       "relation &#34;no_such_table&#34; does not exist", "handleReportShow(" + broken + "): ",
       true},
      {"list: rendering fails", listFail, listRestore, "GET", "/", "", 500, "",
       "Error rendering template", "handleReportList(): template: report_list" + renderFail},
      {"show: rendering fails", showFail, showRestore, "GET", "/reports/" + good, "", 500, "",
       "Error rendering template",
       "handleReportShow(" + good + "): template: report_show" + renderFail},
      {"edit: rendering fails", editFail, editRestore, "GET", "/reports/" + good + "?action=edit",
       "", 500, "", "Error rendering template",
       "handleReportEdit(): template: report_edit" + renderFail},
      {"new form: rendering fails", editFail, editRestore, "GET", "/reports", "", 500, "",
       "Error rendering template", "handleReportEdit(): template: report_edit" + renderFail},
      {"error page: rendering fails", errorFail, errorRestore, "GET", "/reports/ffff", "", 404,
       "", "<!DOCTYPE html>partial ", "renderError(): template: error" + renderFail},
      // Saving.
      {"update: store fails", closeStore, reopenStore, "POST",
       "/reports/" + good + "?action=update", "type=table&query=x", 500, "",
       "Error retrieving reports", "handleReportSave(" + good + "): database not open"},
      {"update: no report", nullptr, nullptr, "POST", "/reports/ffff?action=update",
       "type=table&query=x", 404, "", "Report not found", ""},
      {"unknown action (malformed query)", nullptr, nullptr, "POST",
       "/reports?action=insert&x=%zz", "name=n&type=table&query=q", 400, "",
       "unknown action &#39;&#39;", "handleReportSave(): unknown action ''"},
      {"unknown action on update route", nullptr, nullptr, "POST",
       "/reports/" + good + "?action=update&x=%zz", "type=table&query=q", 400, "",
       "unknown action &#39;&#39;", "handleReportSave(): unknown action ''"},
      {"insert: validation fails", nullptr, nullptr, "POST", "/reports?action=insert",
       "name=&type=table&query=q", 303, "/reports?error=%27name%27+is+empty", "",
       "handleReportSave(): 'name' is empty"},
      {"insert: invalid type", nullptr, nullptr, "POST", "/reports?action=insert",
       "name=n&type=Table&query=q", 303, "/reports?error=%27type%27+is+not+valid", "",
       "handleReportSave(): 'type' is not valid"},
      {"insert: store fails", nullptr, nullptr, "POST", "/reports?action=insert",
       "name=good&type=ratio&query=q", 303, "/reports?error=Already+found+in+store", "",
       "handleReportSave(): Already found in store"},
      {"update: validation fails", nullptr, nullptr, "POST",
       "/reports/" + good + "?action=update", "type=Table&query=q", 303,
       "/reports/" + good + "?action=edit&error=%27type%27+is+not+valid", "", ""},
      {"delete: validation fails", nullptr, nullptr, "POST",
       "/reports/" + good + "?action=update", "type=&query=q&delete=1", 303,
       "/reports/" + good + "?action=edit&error=%27type%27+is+not+valid", "", ""},
      {"update: store fails", nullptr, nullptr, "POST", "/reports/abc123?action=update",
       "type=table&query=q", 303, "/reports/abc123?action=edit&error=Not+found+in+store", "",
       "handleReportSave(abc123): Not found in store"},
  };

  // Each row's teardown runs right after its request and before any assertion, so a failed ASSERT
  // never leaves the store closed or a failing template installed for later rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.setup) row.setup();
    Response res = request(port_, row.method, row.target, row.body);
    if (row.teardown) row.teardown();
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.location, row.location);
    if (row.page.empty()) {
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_TRUE(contains(res.body, row.page)) << res.body;
    }
    // Error answers must show the whole error page with the row's text in its pre block; redirects
    // and 200 pages have none, and the row whose error template itself fails sends only the
    // partial output written before the failing tag.
    if (row.status != 303 && row.status != 200 && row.label != "error page: rendering fails") {
      // The error page, whole.
      EXPECT_TRUE(contains(res.body, "Merovane encountered a problem")) << res.body;
      EXPECT_TRUE(contains(res.body, "<pre>" + row.page + "</pre>")) << res.body;
    }
    // A row with a log expects exactly one error line: the full line, or its start when logPrefix
    // is set.
    auto logs = capture_->takeErrors();
    if (row.log.empty()) {
      EXPECT_TRUE(logs.empty()) << logs.front();
    } else {
      ASSERT_EQ(logs.size(), 1u);
      if (row.logPrefix) {
        // rfind(x, 0) == 0 tests that the line begins with x.
        EXPECT_EQ(logs[0].rfind(row.log, 0), 0u) << logs[0];
      } else {
        EXPECT_EQ(logs[0], row.log);
      }
    }
  }

  // Nothing of the failed saves changed the store.
  auto g = GetReportById(*svc->store, good);
  // The store holds exactly good, broken and planted: the refused insert of "good", the validation
  // failures and the failed update added or changed nothing.
  ASSERT_TRUE(g.value);
  EXPECT_EQ(*g.value, Report(good, "good", "table", "SELECT 1 AS one"));
  auto all = GetAllReports(*svc->store);
  ASSERT_FALSE(all.err);
  EXPECT_EQ(all.value.size(), 3u);
}

// ---- pages -------------------------------------------------------------------------------

TEST_F(Web, ListPage) {
  // With an empty store the list page still renders its heading and create button, and no report
  // link.
  Response empty = get("/");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(empty.body.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_TRUE(contains(empty.body, "<title>Merovane | Business Intelligence</title>"));
  EXPECT_TRUE(contains(empty.body, "<h1>Reports</h1>"));
  EXPECT_TRUE(contains(empty.body,
                       "<a href=\"/reports\" class=\"btn btn-lg btn-primary pull-right\">"
                       "<span class=\"fa fa-plus\"></span> Create report</a>"));
  EXPECT_FALSE(contains(empty.body, "class=\"col-md-12 report\""));
  // Its one script loads the built-in libraries when the network's fail; none is inline.
  EXPECT_EQ(scriptsOf(empty.body), std::vector<std::string>{kFallbackScript});

  // Stored in the order b, A, c, odd; the page must show them in the order of links below, not in
  // the order they were stored.
  const std::string b = stored("b", "table", "q");
  const std::string a = stored("A", "progress", "q");
  const std::string c = stored("c", "ratio", "q");
  // The unknown type shows the fa-question icon, and the name tests escaping of &, <, >, double
  // and single quote and +.
  UncheckedReport oddReport("", "d & <x> \"'+", "odd", "q");
  ASSERT_FALSE(svc->store->Insert(oddReport));
  const std::string odd = oddReport.Id;
  Response list = get("/");
  EXPECT_EQ(list.status, 200);
  const std::vector<std::string> links = {
      "<a href=\"/reports/" + a + "\" class=\"col-md-12 report\"><h3><span class=\"fa "
      "fa-line-chart\"></span>A</h3></a>",
      "<a href=\"/reports/" + b + "\" class=\"col-md-12 report\"><h3><span class=\"fa "
      "fa-table\"></span>b</h3></a>",
      "<a href=\"/reports/" + c + "\" class=\"col-md-12 report\"><h3><span class=\"fa "
      "fa-pie-chart\"></span>c</h3></a>",
      "<a href=\"/reports/" + odd + "\" class=\"col-md-12 report\"><h3><span class=\"fa "
      "fa-question\"></span>d &amp; &lt;x&gt; &#34;&#39;&#43;</h3></a>",
  };
  // Each link must appear after the previous one; last starts at 0, so the first link must also
  // come after the page's first byte.
  size_t last = 0;
  for (const auto& link : links) {
    auto at = list.body.find(link);
    ASSERT_NE(at, std::string::npos) << link << "\n" << list.body;
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_TRUE(capture_->takeErrors().empty());
}

// Every save shows on the next list page at once, and a store file opened later never gets
// the page of an earlier one, even at the same point of its history.
TEST_F(Web, ListPageFollowsEverySave) {
  // Each call is a fresh GET of the list, so it shows what the service would send now.
  auto list = [&] {
    Response r = get("/");
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  const std::string id = idOf("weekly");
  const std::string entry = "<a href=\"/reports/" + id + "\" class=\"col-md-12 report\">";
  EXPECT_FALSE(contains(list(), entry));
  // The insert goes through the form, so the list must follow a save made by a handler, not only
  // the store.
  ASSERT_EQ(post("/reports?action=insert",
                 form({{"name", {"weekly"}}, {"type", {"table"}}, {"query", {"SELECT 1"}}}))
                .status,
            303);
  std::string page = list();
  EXPECT_TRUE(contains(page, entry + "<h3><span class=\"fa fa-table\"></span>weekly</h3>"));
  // Two reads with no save between them give identical bytes.
  EXPECT_EQ(list(), page);  // unchanged while nothing is saved

  // Changing the type from table to ratio must change the icon on the very next list page.
  ASSERT_EQ(post("/reports/" + id + "?action=update", "type=ratio&query=SELECT+1").status, 303);
  EXPECT_TRUE(contains(list(), entry + "<h3><span class=\"fa fa-pie-chart\"></span>weekly</h3>"));
  // delete=1 with a valid type removes the report, and the next list drops its link.
  ASSERT_EQ(post("/reports/" + id + "?action=update", "type=ratio&query=q&delete=1").status, 303);
  EXPECT_FALSE(contains(list(), entry));

  // Two new files, each with one report written by one commit: the same version number.
  const std::string first = dir_.file("first.db"), second = dir_.file("second.db");
  // Two new files, each written by one commit, report the same commit number, so the list page
  // kept for one file must not be taken for the other's.
  std::vector<uint64_t> commits;
  for (const auto& [path, name] : {std::pair{first, "alpha"}, std::pair{second, "beta"}}) {
    EXPECT_FALSE(svc->store->Close());
    ASSERT_FALSE(svc->store->Open(path));
    stored(name, "table", "SELECT 1");
    commits.push_back(svc->store->CurrentVersion().value.commit);
  }
  // The test only means something if both files are at the same commit.
  ASSERT_EQ(commits[0], commits[1]);
  EXPECT_FALSE(svc->store->Close());
  ASSERT_FALSE(svc->store->Open(first));
  page = list();
  EXPECT_TRUE(contains(page, "</span>alpha</h3>"));
  EXPECT_FALSE(contains(page, "</span>beta</h3>"));
  EXPECT_FALSE(svc->store->Close());
  ASSERT_FALSE(svc->store->Open(second));
  page = list();
  EXPECT_TRUE(contains(page, "</span>beta</h3>"));
  EXPECT_FALSE(contains(page, "</span>alpha</h3>"));
  EXPECT_TRUE(capture_->takeErrors().empty());
}

// The kept list page goes out as it was first sent, its head byte for byte in the order every
// page has (the page's own fields, Date, then the framing fields) apart from the Date value,
// until a save replaces it. The route is for GET alone: HEAD stays the plain 404 while a page
// is kept.
TEST_F(Web, KeptListPageIsSentAsFirstBuilt) {
  // The full Content-Security-Policy of a page without scripts: no nonce appears in it.
  const std::string policy =
      "default-src 'self'; script-src 'self' "
      "https://cdn.jsdelivr.net/npm/chart.js@1.0.2/Chart.min.js "
      "https://cdn.jsdelivr.net/npm/underscore@1.8.3/underscore-min.js; "
      "style-src 'self' 'unsafe-inline' "
      "https://cdn.jsdelivr.net/npm/bootstrap@3.3.5/dist/css/bootstrap.min.css "
      "https://cdn.jsdelivr.net/npm/font-awesome@4.4.0/css/font-awesome.min.css; "
      "font-src 'self' https://cdn.jsdelivr.net/npm/bootstrap@3.3.5/dist/fonts/ "
      "https://cdn.jsdelivr.net/npm/font-awesome@4.4.0/fonts/; "
      "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  // Everything the server wrote for one request on its own connection, the Date value masked.
  auto raw = [&](const std::string& method) {
    // Sends a hand-written request on a raw connection and collects every byte until the server
    // closes it.
    http::testing::Client client(port_);
    EXPECT_TRUE(client.Send(method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string bytes;
    EXPECT_TRUE(client.Closed(&bytes));
    // The Date value changes from second to second; replacing it with "*" lets two heads compare
    // byte for byte.
    static const std::regex date("\r\nDate: [A-Za-z]{3}, [0-9]{2} [A-Za-z]{3} [0-9]{4} [0-9:]{8} GMT\r\n");
    return std::regex_replace(bytes, date, "\r\nDate: *\r\n");
  };
  // The exact head of a list page: the page's own fields, Date, Content-Type, then the framing
  // fields Content-Length and Connection.
  auto head = [&](std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Security-Policy: " + policy +
           "\r\nX-Frame-Options: DENY\r\nReferrer-Policy: same-origin\r\n"
           "Cross-Origin-Opener-Policy: same-origin\r\nDate: *\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  };
  stored("kept first", "table", "q");
  // The first GET after the save renders the page and keeps it; get() below reads the same page to
  // learn its length.
  const std::string built = raw("GET");  // rendered, and kept
  const std::string page = get("/").body;
  ASSERT_TRUE(contains(page, "</span>kept first</h3>"));
  // Head and body must be exactly what was first built, with the length computed from the body.
  EXPECT_EQ(built, head(page.size()) + page);
  EXPECT_EQ(raw("GET"), built);  // the kept one
  // The plain 404 of the router: its body "404 page not found\n" is 18 characters plus the
  // newline, hence Content-Length 19.
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: *\r\nContent-Length: 19\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(raw("HEAD"), notFound);

  // A save replaces the kept page; the GETs after it must show the new report and then keep that
  // page in turn.
  ASSERT_EQ(post("/reports?action=insert",
                 form({{"name", {"kept second"}}, {"type", {"table"}}, {"query", {"SELECT 1"}}}))
                .status,
            303);
  const std::string after = raw("GET");
  const std::string changed = get("/").body;
  EXPECT_TRUE(contains(changed, "</span>kept second</h3>"));
  EXPECT_EQ(after, head(changed.size()) + changed);
  EXPECT_EQ(raw("GET"), after);
  EXPECT_TRUE(capture_->takeErrors().empty());
}

TEST_F(Web, TablePage) {
  // One column of each kind: NULL, boolean, two floats, text needing escaping, bigint, timestamps
  // with and without fractional seconds, and a bytea holding a zero byte.
  const std::string id = stored(
      "Values <&>", "table",
      "SELECT NULL AS n, true AS b, 1e6::float8 AS f, 100000::float8 AS h, 'a<b'::text AS t, "
      "42::bigint AS i, TIMESTAMP '2015-08-07 10:30:00' AS ts, "
      "TIMESTAMP '2015-08-07 10:30:00.25' AS frac, E'x\\\\000y'::bytea AS raw");
  Response res = get("/reports/" + id);
  ASSERT_EQ(res.status, 200);
  const std::string& p = res.body;
  EXPECT_EQ(p.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_TRUE(contains(p, "<a href=\"/reports/" + id +
                              "?action=edit\" class=\"btn btn-lg btn-default pull-right\">"
                              "<span class=\"fa fa-pencil\"></span> Edit report</a>"));
  EXPECT_TRUE(contains(p, "<h1><a href=\"/\">Reports</a> / <span class=\"fa fa-table\"></span> "
                          "Values &lt;&amp;&gt;</h1>"))
      << p;
  EXPECT_TRUE(contains(p, "<table class=\"table table-striped table-hover\">"));
  EXPECT_TRUE(contains(p, "<caption>Got 1 result rows</caption>"));
  EXPECT_TRUE(contains(p, "<tr><th>n</th><th>b</th><th>f</th><th>h</th><th>t</th><th>i</th>"
                          "<th>ts</th><th>frac</th><th>raw</th></tr>"));
  // The cells as the page prints them: NULL as <nil>, 1e6 as 1e+06 with the + escaped as &#43;,
  // timestamps with a zone suffix, and the zero byte of the bytea as the replacement character
  // U+FFFD (bytes EF BF BD).
  EXPECT_TRUE(contains(p, "<tr><td>&lt;nil&gt;</td><td>true</td><td>1e&#43;06</td>"
                          "<td>100000</td><td>a&lt;b</td><td>42</td>"
                          "<td>2015-08-07 10:30:00 &#43;0000 &#43;0000</td>"
                          "<td>2015-08-07 10:30:00.25 &#43;0000 &#43;0000</td>"
                          "<td>x\xEF\xBF\xBDy</td></tr>"))
      << p;
  // A table report loads the chart libraries but no chart script.
  EXPECT_TRUE(contains(p, "Chart.min.js"));
  // A table page carries no chart script and no renderChart call.
  EXPECT_FALSE(contains(p, "/assets/script.js"));
  EXPECT_FALSE(contains(p, "renderChart"));
  EXPECT_TRUE(capture_->takeErrors().empty());

  // No rows: the caption with 0, a header row without cells, an empty body.
  const std::string none = stored("none", "table", "SELECT 1 AS a WHERE false");
  // A query with no rows still shows the caption with 0, a header row, and no cell.
  Response empty = get("/reports/" + none);
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(contains(empty.body, "<caption>Got 0 result rows</caption>"));
  EXPECT_TRUE(contains(empty.body, "<tr></tr>"));
  EXPECT_FALSE(contains(empty.body, "<td>"));

  // Two columns of one name show the later value in both cells.
  const std::string dup = stored("dup", "table", "SELECT 1 AS a, 2 AS a");
  // Both cells of the two columns named a show 2, the value of the later column of that name.
  Response d = get("/reports/" + dup);
  EXPECT_TRUE(contains(d.body, "<tr><th>a</th><th>a</th></tr>"));
  EXPECT_TRUE(contains(d.body, "<tr><td>2</td><td>2</td></tr>"));
  // Interleaved names over several rows: each cell shows its row's last column of that name.
  const std::string mixed = stored(
      "mixed", "table",
      "SELECT g AS x, 'b' || g AS b, g * 10 AS x, g > 1 AS a, NULL::text AS b "
      "FROM generate_series(1, 2) g");
  // For g = 1: both x cells show 10 (g * 10, the later x), both b cells <nil> (the later b is
  // NULL), and a is false since 1 > 1 fails; for g = 2 the row reads 20, <nil>, 20, true, <nil>.
  Response m = get("/reports/" + mixed);
  EXPECT_TRUE(contains(m.body, "<tr><th>x</th><th>b</th><th>x</th><th>a</th><th>b</th></tr>"));
  EXPECT_TRUE(contains(m.body, "<tr><td>10</td><td>&lt;nil&gt;</td><td>10</td><td>false</td>"
                               "<td>&lt;nil&gt;</td></tr>"))
      << m.body;
  EXPECT_TRUE(contains(m.body, "<tr><td>20</td><td>&lt;nil&gt;</td><td>20</td><td>true</td>"
                               "<td>&lt;nil&gt;</td></tr>"));
}

// The report page as the template engine renders it from the evaluators' values, each cell
// printed with appendValue and every array of the page data built in full, with the nonce
// the served page carries.
std::string pageOfValues(const Report& report, const std::string& nonce) {
  // Runs the evaluation coroutine on a private io_context until it completes; an exception from it
  // is rethrown out of io.run().
  asio::io_context io;
  Result<ReportResult> result;
  asio::co_spawn(io, Evaluate(*svc->db, report), [&](std::exception_ptr e, Result<ReportResult> r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  io.run();
  PageData d;
  // The served page's nonce is passed in, because each page gets a fresh one and the expected page
  // must carry the same.
  std::vector<PageField> fields = {{"Nonce", d.text(nonce)}, {"Report", d.report(report)}};
  if (result.err) {
    fields.push_back({"HasError", PageValue::Bool(true)});
    fields.push_back({"Error", d.text(result.err.message())});
  } else {
    const ReportResult& r = result.value;
    std::vector<PageValue> columns, rows;
    for (const auto& c : r.Columns) columns.push_back(d.text(c));
    // shown maps each column position to the column whose value that cell prints, so columns
    // sharing a name print the same value, as TablePage shows.
    const std::vector<size_t> shown = r.nameColumns();
    for (size_t i = 0; i < r.rowCount(); ++i) {
      std::vector<PageValue> cells;
      for (size_t c = 0; c < r.Columns.size(); ++c) {
        cells.push_back(d.text(text::formatValue(r.row(i)[shown[c]])));
      }
      rows.push_back(d.object({{"Cells", d.list(cells)}}));
    }
    fields.push_back({"HasError", PageValue::Bool(false)});
    // RowCount is given as text, as the template prints it in the caption.
    fields.push_back({"Result", d.object({{"RowCount", d.text(std::to_string(r.rowCount()))},
                                          {"Columns", d.list(columns)},
                                          {"Rows", d.list(rows)}})});
    // Only chart reports get the chart fields; TypeJSON is the type as a quoted JSON string, and
    // DataJSON the chart data the page's script reads.
    if (!report.IsTable()) {
      std::string type;
      text::appendJsonString(type, report.Type);
      fields.push_back({"ShowChart", PageValue::Bool(true)});
      fields.push_back({"TypeJSON", d.text(type)});
      fields.push_back({"DataJSON", d.text(resultScriptJson(r))});
    }
  }
  // Renders with size class 0, the default.
  auto page = svc->pages.tplReportShow->RenderToString(d.object(fields));
  EXPECT_FALSE(page.err) << page.err.message();
  return page.value;
}

// Every report page, the table read straight into its cell texts, is byte for byte the page
// the template engine renders from the delivered values: columns of every kind, repeated
// names, no rows, the row cap, failures, and the chart pages.
TEST_F(Web, ReportPagesAreTheTemplatesRenderingOfTheValues) {
  // Each case stores a new report, so every query runs through the real evaluation and page code
  // once.
  const struct {
    const char* type;
    const char* query;
  } cases[] = {
      {"table",
       "SELECT g AS n, (-g)::int2 AS s, g::int8 * 1000000000000 AS b, g / 7.0 AS q, "
       "md5(g::text) AS h, g::float4 / 3 AS f, g::float8 * 1e6 AS e, g % 2 = 0 AS ev, "
       "CASE WHEN g % 3 = 0 THEN NULL ELSE 'a<' || g || '>&\"' END AS t, "
       "decode(lpad(to_hex(g), 4, '0'), 'hex') AS raw, "
       "timestamp '2015-08-07 10:30:00.25' + g * interval '1 hour' AS ts, "
       "timestamptz '2015-10-25 00:30:00+00' + g * interval '13 minutes' AS tz, "
       "date '2015-08-07' + g AS d, time '10:30:00' AS tm, 'infinity'::date AS inf, "
       "interval '1 day' * g AS iv, ARRAY[g, g] AS arr, NULL AS nothing "
       "FROM generate_series(1, 10) g"},
      {"table", "SELECT g AS x, 'b' || g AS b, g * 10 AS x, g > 1 AS a, NULL::text AS b "
                "FROM generate_series(1, 3) g"},
      {"table", "SELECT g AS n, md5(g::text) AS h, timestamptz '2015-08-07 10:30:00+02' + "
                "g * interval '1 minute' AS t FROM generate_series(1, 500) g"},
      {"table", "SELECT 1 AS a WHERE false"},
      // Past the row cap, every cell escaped many times over, a name repeated around others.
      {"table", "SELECT repeat('<&>+\"''', 40) || g AS a, g AS b, NULL::text AS a, "
                "repeat(' ', g) AS c, g % 2 = 0 AS a FROM generate_series(1, 200) g"},
      {"table", "SELECT 1, 2"},
      {"table", "SELECT FROM generate_series(1, 2)"},
      {"table", "SELECT 1/(g-3) AS v FROM generate_series(1, 5) g"},
      {"progress", "SELECT TIMESTAMP '2015-08-07 10:30:00' + g * interval '1 day' AS z, g * 1.5 AS v "
                   "FROM generate_series(1, 5) g"},
      {"ratio", "SELECT 'a&b</script>' || g AS label, g AS v FROM generate_series(1, 4) g"},
      {"ratio", "SELECT 'a' AS l, 1 AS v, 2 AS w"},
      // Chart data written from the server's text, beside values that go the decoded way.
      {"progress", "SELECT timestamptz '2026-01-01 00:00:00.25+02' + g * interval '1 hour' AS at, "
                   "g * 1.25 AS done, (g % 7)::float8 / 3 AS rate, g AS n, g::float4 / 3 AS f, "
                   "date '2015-08-07' + g AS at FROM generate_series(1, 500) g"},
      {"progress", "SELECT timestamp '2015-08-07' + g * interval '1 hour' AS t, "
                   "CASE WHEN g = 100 THEN 'NaN'::float8 ELSE g END AS n FROM generate_series(1, 500) g"},
      {"ratio", "SELECT CASE WHEN g = 3 THEN NULL ELSE 'a<' || g END AS l, g AS v "
                "FROM generate_series(1, 5) g"},
      {"ratio", "SELECT g AS x, g * 1e6 AS x FROM generate_series(1, 3) g"},
  };
  // Names "page 1", "page 2" and so on are unique, so no insert is refused as already stored.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Report r("", "page " + std::to_string(++n), c.type, c.query);
    Error err = r.Insert(*svc->store);
    ASSERT_FALSE(err) << err.message();
    Response res = get("/reports/" + r.Id);
    ASSERT_EQ(res.status, 200);
    const std::string nonce = nonceOf(res);
    // Every report page carries a 24-character nonce, failing ones included.
    ASSERT_EQ(nonce.size(), 24u);
    EXPECT_EQ(res.body, pageOfValues(r, nonce));
  }
  // Cases such as the division by zero at g = 3 and the three-column ratio fail their evaluation
  // and log, so the captured lines are discarded.
  capture_->takeErrors();  // the failing reports log their errors
}

TEST_F(Web, ChartPages) {
  // data is the JSON written after "data: " in the page's script; canvas is the chart block of the
  // report's type.
  struct Case {
    std::string label, type, query;
    std::string data;    // the expected data member
    std::string canvas;  // the chart block
  };
  const std::string progressCanvas =
      "<div id=\"chart-space\" class=\"col-md-12\">\n"
      "      <canvas id=\"chart\" width=\"1200\" height=\"600\"></canvas>";
  const std::string ratioCanvas =
      "<div id=\"chart-space\" class=\"col-md-8\">\n"
      "      <canvas id=\"chart\" width=\"1000\" height=\"750\"></canvas>\n"
      "    </div>\n"
      "    <div id=\"chart-legend\" class=\"col-md-4\"></div>";
  const std::vector<Case> cases = {
      {"progress", "progress",
       "SELECT TIMESTAMP '2015-08-07 10:30:00' AS z, 1.5::float8 AS \"v<1>\", 1e6 AS a "
       "UNION ALL SELECT TIMESTAMP '2015-08-07 10:30:00.5', 2, 3",
       "{\"columns\":[\"z\",\"v\\u003c1\\u003e\",\"a\"],\"rows\":["
       "{\"a\":1e+06,\"v\\u003c1\\u003e\":1.5,\"z\":\"2015-08-07T10:30:00Z\"},"
       "{\"a\":3,\"v\\u003c1\\u003e\":2,\"z\":\"2015-08-07T10:30:00.5Z\"}]}",
       progressCanvas},
      {"progress without rows", "progress", "SELECT now() AS t, 1 AS v WHERE false",
       "{\"columns\":null,\"rows\":null}", progressCanvas},
      {"progress with NaN", "progress", "SELECT TIMESTAMP '2015-08-07 10:30:00' AS t, 'NaN'::float8 AS v",
       " /* json: unsupported value: NaN */null ", progressCanvas},
      {"ratio", "ratio", "SELECT 'a&b</script>' AS label, 2 AS v",
       "{\"columns\":[\"label\",\"v\"],\"rows\":[{\"label\":\"a\\u0026b\\u003c/script\\u003e\","
       "\"v\":2}]}",
       ratioCanvas},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = stored(c.label, c.type, c.query);
    Response res = get("/reports/" + id);
    ASSERT_EQ(res.status, 200);
    EXPECT_TRUE(contains(res.body, c.canvas)) << res.body;
    const std::string nonce = nonceOf(res);
    EXPECT_EQ(nonce.size(), 24u);
    // The script file and the inline script both carry the page's nonce, and the inline one passes
    // the type and data to renderChart.
    EXPECT_TRUE(contains(res.body, "<script src=\"/assets/script.js\" nonce=\"" + nonce +
                                   "\"></script>\n<script nonce=\"" + nonce + "\">\n"
                                   "  var result = {type: \"" + c.type + "\", data: " + c.data +
                                   "};\n  renderChart(result);\n</script>"))
        << res.body;
    EXPECT_FALSE(contains(res.body, "<table"));
    EXPECT_TRUE(capture_->takeErrors().empty());
  }

  // A chart report whose evaluation fails shows the error and no chart block.
  const std::string bad = stored("bad ratio", "ratio", "SELECT 'a' AS l, 1 AS v, 2 AS w");
  // A ratio report with three columns fails its evaluation: the page shows the error and none of
  // the chart parts, and one error line is logged.
  Response res = get("/reports/" + bad);
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body, "<h3>Following error has been returned:</h3>\n  <br>\n  "
                                 "<pre>Ratio report results have to have exactly 2 columns (was 3)"
                                 "</pre>"))
      << res.body;
  EXPECT_FALSE(contains(res.body, "/assets/script.js"));
  EXPECT_FALSE(contains(res.body, "renderChart"));
  EXPECT_FALSE(contains(res.body, "<canvas"));
  auto logs = capture_->takeErrors();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "handleReportShow(" + bad +
                         "): Ratio report results have to have exactly 2 columns (was 3)");
}

TEST_F(Web, EditPages) {
  // The form for a new report.
  Response fresh = get("/reports");
  // The new-report form posts to the insert action, preselects no type, has an editable name and
  // no delete checkbox.
  ASSERT_EQ(fresh.status, 200);
  const std::string& f = fresh.body;
  EXPECT_TRUE(contains(f, "<form method=\"POST\" action=\"/reports?action=insert\">"));
  EXPECT_TRUE(contains(f, "<button type=\"submit\" class=\"btn btn-lg btn-danger pull-right\">"
                          "<span class=\"fa fa-save\"></span> Save</button>"));
  EXPECT_TRUE(contains(f, "<span class=\"fa fa-question\"></span> </h1>"));
  EXPECT_TRUE(contains(f, "name=\"name\" placeholder=\"Name\" minlength=\"3\" required value=\"\">"));
  EXPECT_TRUE(contains(f, "<option>table</option>"));
  EXPECT_TRUE(contains(f, "<option>progress</option>"));
  EXPECT_TRUE(contains(f, "<option>ratio</option>"));
  EXPECT_FALSE(contains(f, "selected"));
  EXPECT_FALSE(contains(f, "readonly"));
  EXPECT_FALSE(contains(f, "name=\"delete\""));
  EXPECT_FALSE(contains(f, "alert-danger"));
  // The textarea of a new report holds only the newline after its opening tag.
  EXPECT_TRUE(contains(f, "rows=\"15\">\n</textarea>"));
  const std::string nonce = nonceOf(fresh);
  // Pages with scripts carry a 24-character nonce on each script element.
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_TRUE(contains(f, "<script src=\"/assets/script.js\" nonce=\"" + nonce +
                              "\"></script>\n<script nonce=\"" + nonce +
                              "\">allowTextareaTabs();</script>"));

  // With an error text.
  Response withError = get("/reports?error=%27name%27+is+%3Cempty%3E");
  // The error text from the query string is shown in the alert, HTML-escaped.
  EXPECT_TRUE(contains(withError.body, "<div class=\"alert alert-danger\" role=\"alert\">"
                                       "&#39;name&#39; is &lt;empty&gt;</div>"));

  // The form of a stored report: escaped name and query, type preselected, read-only name,
  // delete checkbox.
  const std::string name = std::string("n & <x> \"q\" 'a' + ") + '\0' + " end";
  const std::string query = "\nSELECT '<&>' AS \"x\"\r\n  + 1 ";
  // The name holds a zero byte, shown as U+FFFD, among characters that must be escaped; the query
  // starts with a newline, so the textarea shows two newlines before SELECT.
  const std::string id = stored(name, "progress", query);
  Response edit = get("/reports/" + id + "?action=edit&error=boom");
  ASSERT_EQ(edit.status, 200);
  const std::string& e = edit.body;
  const std::string escapedName = "n &amp; &lt;x&gt; &#34;q&#34; &#39;a&#39; &#43; \xEF\xBF\xBD end";
  EXPECT_TRUE(contains(e, "<form method=\"POST\" action=\"/reports/" + id + "?action=update\">"));
  EXPECT_TRUE(contains(e, "<span class=\"fa fa-line-chart\"></span> " + escapedName + "</h1>")) << e;
  EXPECT_TRUE(contains(e, "required value=\"" + escapedName + "\" readonly>")) << e;
  EXPECT_TRUE(contains(e, "<option selected>progress</option>"));
  EXPECT_TRUE(contains(e, "<option>table</option>"));
  EXPECT_TRUE(contains(e, "rows=\"15\">\n\nSELECT &#39;&lt;&amp;&gt;&#39; AS &#34;x&#34;\r\n"
                          "  &#43; 1 </textarea>"))
      << e;
  EXPECT_TRUE(contains(e, "<input type=\"checkbox\" name=\"delete\" value=\"1\"> Delete this report"));
  EXPECT_TRUE(contains(e, ">boom</div>"));

  // A malformed escape in the query: UrlVar reads nothing, so the new-report form is shown.
  Response malformed = get("/reports/" + id + "?action=edit&x=%zz");
  // An unreadable query string hides the report id from the handler, so the form for a new report
  // is shown instead of the stored one.
  ASSERT_EQ(malformed.status, 200);
  EXPECT_TRUE(contains(malformed.body, "action=\"/reports?action=insert\""));
  EXPECT_TRUE(contains(malformed.body, "required value=\"\">"));
  EXPECT_TRUE(capture_->takeErrors().empty());

  // The error page of a missing report.
  Response missing = get("/reports/0?action=edit");
  // No report has the key 0, so the edit route answers with the error page as HTML, with only the
  // fallback script and no buttons.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.contentType, "text/html; charset=utf-8");
  EXPECT_TRUE(contains(missing.body, "<h1><span class=\"fa fa-exclamation-triangle\"></span> "
                                     "Merovane encountered a problem</h1>"));
  EXPECT_TRUE(contains(missing.body, "<h3>Following error has been returned:</h3>\n  <br>\n  "
                                     "<pre>Report not found</pre>"));
  EXPECT_EQ(scriptsOf(missing.body), std::vector<std::string>{kFallbackScript});
  EXPECT_FALSE(contains(missing.body, "btn"));
}

// The headers of every HTML page, with a fresh nonce on the pages that have scripts and the
// same nonce on each of their script elements; other answers carry none of them.
TEST_F(Web, PageHeadersAndScriptNonces) {
  // The nonce of a page with scripts goes between these two parts of the policy; pages without
  // scripts get the two joined directly.
  const std::string policyHead = "default-src 'self'; script-src 'self' ";
  const std::string policyTail =
      "https://cdn.jsdelivr.net/npm/chart.js@1.0.2/Chart.min.js "
      "https://cdn.jsdelivr.net/npm/underscore@1.8.3/underscore-min.js; "
      "style-src 'self' 'unsafe-inline' "
      "https://cdn.jsdelivr.net/npm/bootstrap@3.3.5/dist/css/bootstrap.min.css "
      "https://cdn.jsdelivr.net/npm/font-awesome@4.4.0/css/font-awesome.min.css; "
      "font-src 'self' https://cdn.jsdelivr.net/npm/bootstrap@3.3.5/dist/fonts/ "
      "https://cdn.jsdelivr.net/npm/font-awesome@4.4.0/fonts/; "
      "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  const std::string table = stored("headers table", "table", "SELECT 1 AS one");
  const std::string ratio = stored("headers ratio", "ratio", "SELECT 'a' AS l, 1 AS v");
  // A progress report with one column fails its evaluation, yet its page is still listed as a page
  // with scripts.
  const std::string failing = stored("headers failing", "progress", "SELECT 1 AS only");
  // kPlain answers carry none of the page headers; kPage answers carry them with the policy
  // without a nonce; kPageWithScripts answers carry a nonce as well.
  enum Kind { kPlain, kPage, kPageWithScripts };
  struct Case {
    std::string method, target;
    int status;
    Kind kind;
  };
  // The second "/" is served from the kept list page, so the kept page must carry the headers too;
  // the 404 of a report or asset is an HTML page, while the router's own 404 and 301 are plain.
  const std::vector<Case> cases = {
      {"GET", "/", 200, kPage},
      {"GET", "/", 200, kPage},  // the kept rendering of the list
      {"GET", "/reports", 200, kPageWithScripts},
      {"GET", "/reports/" + table + "?action=edit", 200, kPageWithScripts},
      {"GET", "/reports/" + table, 200, kPageWithScripts},
      {"GET", "/reports/" + ratio, 200, kPageWithScripts},
      {"GET", "/reports/" + failing, 200, kPageWithScripts},
      {"GET", "/reports/0", 404, kPage},
      {"GET", "/reports/0?action=edit", 404, kPage},
      {"GET", "/assets/none.js", 404, kPage},
      {"POST", "/reports/0?action=update", 404, kPage},
      {"GET", "/assets/style.css", 200, kPlain},
      {"GET", "/assets/script.js", 200, kPlain},
      {"GET", "/nothing", 404, kPlain},
      {"GET", "/reports/", 301, kPlain},
      {"POST", "/reports?action=insert", 303, kPlain},
  };
  // One nonce per page with scripts; the set's size equal to withScripts at the end shows that no
  // two pages shared a nonce.
  std::set<std::string> nonces;
  int withScripts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Both POSTs send the same form, so the insert case stores a report named x and answers with
    // its redirect.
    const Response r = request(port_, c.method, c.target,
                               c.method == "POST" ? "name=x&type=table&query=SELECT+1" : "");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    const auto policies = r.headers.Values("Content-Security-Policy");
    if (c.kind == kPlain) {
      EXPECT_TRUE(policies.empty());
      EXPECT_FALSE(r.headers.Has("X-Frame-Options"));
      EXPECT_FALSE(r.headers.Has("Referrer-Policy"));
      EXPECT_FALSE(r.headers.Has("Cross-Origin-Opener-Policy"));
      continue;
    }
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(r.headers.Values("Referrer-Policy"), std::vector<std::string>{"same-origin"});
    EXPECT_EQ(r.headers.Values("Cross-Origin-Opener-Policy"), std::vector<std::string>{"same-origin"});
    ASSERT_EQ(policies.size(), 1u);
    if (c.kind == kPage) {
      EXPECT_EQ(policies[0], policyHead + policyTail);
      EXPECT_EQ(scriptsOf(r.body), std::vector<std::string>{kFallbackScript}) << r.body;
      continue;
    }
    ++withScripts;
    const std::string nonce = nonceOf(r);
    // 24 characters of the base64 alphabet with no padding encode 18 bytes.
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[A-Za-z0-9+/]{24}"))) << nonce;
    EXPECT_EQ(policies[0], policyHead + "'nonce-" + nonce + "' " + policyTail);
    nonces.insert(nonce);
    // Every script element carries the page's nonce, and nothing else does.
    std::size_t scripts = 0, marked = 0;
    for (auto at = r.body.find("<script"); at != std::string::npos; at = r.body.find("<script", at + 1)) {
      ++scripts;
      const std::string tag = r.body.substr(at, r.body.find('>', at) - at);
      if (contains(tag, " nonce=\"" + nonce + "\"")) ++marked;
    }
    EXPECT_GT(scripts, 0u);
    EXPECT_EQ(marked, scripts) << r.body;
    // The nonce appearing exactly once per script element means the page shows it nowhere else.
    std::size_t mentions = 0;
    for (auto at = r.body.find(nonce); at != std::string::npos; at = r.body.find(nonce, at + 1)) ++mentions;
    EXPECT_EQ(mentions, scripts);
  }
  // A fresh nonce for every page.
  EXPECT_EQ(nonces.size(), static_cast<std::size_t>(withScripts));
}

TEST_F(Web, Assets) {
  // The asset sources come from the environment when set, or else from the folder compiled into
  // the test.
  const std::string src = envOr("MEROVANE_SOURCE_DIR", MEROVANE_WEB_SOURCE_DIR);
  struct Case {
    std::string target;
    int status;
    std::string contentType;
    std::string body;     // exact body for 200
    std::string page;     // text in the body otherwise
    std::string location;
  };
  // Asset names are case-sensitive and flat; templates are not served as assets, escaped
  // backslashes in the path only give a 404, the folder itself gets the router's plain 404, and a
  // path with ".." is answered with a 301 to its cleaned form.
  const std::vector<Case> cases = {
      {"/assets/script.js", 200, guessMimeType("x.js"), readFile(src + "/bindata/assets/script.js"), "", ""},
      {"/assets/style.css", 200, guessMimeType("x.css"), readFile(src + "/bindata/assets/style.css"), "", ""},
      {"/assets/fallback.js", 200, guessMimeType("x.js"), readFile(src + "/bindata/assets/fallback.js"), "", ""},
      {"/assets/none.js", 404, "text/html; charset=utf-8", "", "<pre>Not found</pre>", ""},
      {"/assets/sub/script.js", 404, "text/html; charset=utf-8", "", "<pre>Not found</pre>", ""},
      {"/assets/report_show.html", 404, "text/html; charset=utf-8", "", "<pre>Not found</pre>", ""},
      {"/assets/..%5Cerror.html", 404, "text/html; charset=utf-8", "", "<pre>Not found</pre>", ""},
      {"/assets/.%2E%5Cerror.html", 404, "text/html; charset=utf-8", "", "<pre>Not found</pre>", ""},
      {"/assets/Style.css", 404, "text/html; charset=utf-8", "", "<pre>Not found</pre>", ""},
      {"/assets/", 404, "text/plain; charset=utf-8", "", "404 page not found\n", ""},
      {"/assets/../error.html", 301, "", "", "", "/error.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = get(c.target);
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(res.status, c.status);
    if (!c.contentType.empty()) {
      EXPECT_EQ(res.contentType, c.contentType);
    }
    if (c.status == 200) {
      EXPECT_FALSE(c.body.empty());
      EXPECT_EQ(res.body, c.body);
    } else if (!c.page.empty()) {
      EXPECT_TRUE(contains(res.body, c.page)) << res.body;
    }
    EXPECT_EQ(res.location, c.location);
  }
  // On this host the types come from its MIME type files where it has them.
  if (std::filesystem::exists("/etc/mime.types")) {
    EXPECT_EQ(loadMimeTable(kHostMimeFiles).lookup(".css"), guessMimeType("a.css"));
  } else {
    EXPECT_EQ(guessMimeType("a.js"), "application/x-javascript");
  }
  EXPECT_TRUE(capture_->takeErrors().empty());
}

// ---- saving ------------------------------------------------------------------------------

TEST_F(Web, Saving) {
  // Insert: the answer points at the new report's page.
  const std::string query = "  SELECT 1 AS one;\r\n\r\n  ";
  // Leading spaces and the trailing CRLFs of the query are kept: the stored text must equal what
  // was sent.
  Response ins = post("/reports?action=insert",
                      form({{"name", {"sales"}}, {"type", {"table"}}, {"query", {query}}}));
  const std::string id = idOf("sales");
  EXPECT_EQ(ins.status, 303);
  EXPECT_EQ(ins.location, "/reports/" + id);
  EXPECT_EQ(ins.body, "");
  auto got = GetReportById(*svc->store, id);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(*got.value, Report(id, "sales", "table", query));  // stored exactly as sent

  // The first value wins, the body before the query string.
  Response dupField = post("/reports?action=insert&name=fromquery",
                           "name=first&name=second&type=ratio&query=q");
  // Of three name values the first one in the body wins, and the body is read before the query
  // string.
  EXPECT_EQ(dupField.location, "/reports/" + idOf("first"));

  // A multipart form works the same way.
  const std::string boundary = "XyZ";
  // A multipart body with the boundary XyZ, each part naming one field, gives the same save as the
  // url-encoded form.
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nmulti part\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nprogress\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nSELECT 2\r\n--XyZ--\r\n";
  Response mp = request(port_, "POST", "/reports?action=insert", multipart,
                        "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(mp.status, 303);
  EXPECT_EQ(mp.location, "/reports/" + idOf("multi part"));
  ASSERT_TRUE(GetReportById(*svc->store, idOf("multi part")).value);
  EXPECT_EQ(GetReportById(*svc->store, idOf("multi part")).value->Query, "SELECT 2");

  // Update with another name: the name is ignored, type and query change.
  Response upd = post("/reports/" + id + "?action=update",
                      form({{"name", {"renamed"}}, {"type", {"ratio"}}, {"query", {"SELECT 'a', 1"}}}));
  // An update keeps the stored name; no report named "renamed" appears, while type and query
  // change.
  EXPECT_EQ(upd.status, 303);
  EXPECT_EQ(upd.location, "/reports/" + id);
  got = GetReportById(*svc->store, id);
  ASSERT_TRUE(got.value);
  EXPECT_EQ(*got.value, Report(id, "sales", "ratio", "SELECT 'a', 1"));
  EXPECT_FALSE(GetReportById(*svc->store, idOf("renamed")).value);

  // Invalid type: nothing changes, nothing is logged.
  Response invalid = post("/reports/" + id + "?action=update", "type=pie&query=x");
  // An invalid type leads back to the edit form with the error text, and the stored query stays as
  // it was.
  EXPECT_EQ(invalid.location, "/reports/" + id + "?action=edit&error=%27type%27+is+not+valid");
  EXPECT_EQ(GetReportById(*svc->store, id).value->Query, "SELECT 'a', 1");

  // Delete with an invalid type: not deleted.
  Response keep = post("/reports/" + id + "?action=update", "type=Ratio&query=x&delete=1");
  // delete=1 with an invalid type is refused like any invalid update; the report stays.
  EXPECT_EQ(keep.location, "/reports/" + id + "?action=edit&error=%27type%27+is+not+valid");
  EXPECT_TRUE(GetReportById(*svc->store, id).value);

  // Delete with a valid type: gone, back to the list.
  Response del = post("/reports/" + id + "?action=update", "type=table&query=x&delete=1");
  // With a valid type the report is deleted and the answer leads to the list; its page is then
  // 404.
  EXPECT_EQ(del.status, 303);
  EXPECT_EQ(del.location, "/");
  EXPECT_FALSE(GetReportById(*svc->store, id).value);
  EXPECT_EQ(get("/reports/" + id).status, 404);

  // The redirect's query encodes sorted keys, "+" for spaces and upper-case escapes.
  Response enc = post("/reports?action=insert", "name=&type=table");
  // An empty name leads back to the new-report form with the validation error in the query.
  EXPECT_EQ(enc.location, "/reports?error=%27name%27+is+empty");
  // Keys are sorted, so action comes before error; the space becomes +, / becomes %2F, é its two
  // UTF-8 bytes %C3%A9, and ~ stays as it is.
  EXPECT_EQ(http::EncodeForm({{"error", {"a b/é~"}}, {"action", {"edit"}}}),
            "action=edit&error=a+b%2F%C3%A9~");

  // Only the refused insert logged an error; failed updates and the other requests logged nothing.
  auto logs = capture_->takeErrors();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "handleReportSave(): 'name' is empty");
}

// ---- concurrency -------------------------------------------------------------------------

TEST_F(Web, ConcurrentSavesWhilePagesAnswer) {
  std::atomic<bool> done{false};
  std::atomic<int> views{0}, badViews{0};
  std::thread viewer([&] {
    // Keeps viewing pages until the saves are through; every view must answer.
    while (!done.load() || views.load() < 20) {
      for (const char* target : {"/", "/assets/style.css", "/reports"}) {
        Response r = request(port_, "GET", target);
        ++views;
        if (!r.ok || r.status != 200) ++badViews;
      }
    }
  });

  std::vector<std::thread> savers;
  // Each thread writes only its own slot, and all threads are joined before any slot is read.
  std::vector<Response> distinct(50), same(50);
  for (int i = 0; i < 50; ++i) {
    savers.emplace_back([&, i] {
      distinct[i] = request(port_, "POST", "/reports?action=insert",
                            form({{"name", {"report " + std::to_string(i)}},
                                  {"type", {"table"}},
                                  {"query", {"SELECT " + std::to_string(i)}}}));
    });
    savers.emplace_back([&, i] {
      same[i] = request(port_, "POST", "/reports?action=insert",
                        form({{"name", {"the same"}},
                              {"type", {"table"}},
                              {"query", {"SELECT " + std::to_string(i)}}}));
    });
  }
  for (auto& t : savers) t.join();
  done = true;
  viewer.join();

  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(distinct[i].ok);
    EXPECT_EQ(distinct[i].status, 303);
    EXPECT_EQ(distinct[i].location, "/reports/" + idOf("report " + std::to_string(i)));
    auto got = GetReportById(*svc->store, idOf("report " + std::to_string(i)));
    ASSERT_TRUE(got.value);
    EXPECT_EQ(got.value->Query, "SELECT " + std::to_string(i));
  }
  // Of the 50 inserts of "the same", exactly one is stored and 49 are refused, so the store holds
  // 50 + 1 = 51 reports and 49 refusals are logged.
  int won = 0, refused = 0;
  for (const auto& r : same) {
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 303);
    if (r.location == "/reports/" + idOf("the same")) ++won;
    if (r.location == "/reports?error=Already+found+in+store") ++refused;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 49);
  auto all = GetAllReports(*svc->store);
  ASSERT_FALSE(all.err);
  EXPECT_EQ(all.value.size(), 51u);
  EXPECT_GE(views.load(), 20);
  EXPECT_EQ(badViews.load(), 0);
  auto logs = capture_->takeErrors();
  EXPECT_EQ(logs.size(), 49u);
  for (const auto& l : logs) EXPECT_EQ(l, "handleReportSave(): Already found in store");
}

// The backends of the test cluster running a statement whose text holds `marker`, seen from a
// connection of the test's own.
std::vector<std::string> backendsRunning(const std::string& marker) {
  // Connects with an empty connection string, so libpq takes its settings from the PG* variables;
  // any failure gives an empty list.
  std::vector<std::string> pids;
  PGconn* c = PQconnectdb("");
  if (PQstatus(c) == CONNECTION_OK) {
    // Its own backend is excluded because this statement's text also holds the marker.
    const std::string sql =
        "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
        "AND position('" + marker + "' in query) > 0 ORDER BY pid";
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) pids.emplace_back(PQgetvalue(r, i, 0));
    }
    PQclear(r);
  }
  PQfinish(c);
  return pids;
}

// Polls `done` every 20 ms for up to 20 seconds (a safety net, not a timing check).
bool eventually(const std::function<bool()>& done) {
  // 1000 polls 20 ms apart make the 20 seconds, and one last check follows the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST_F(Web, ViewsWhoseClientsHaveGoneAreCancelled) {
  // The process id makes the marker unique, so statements of other runs on the same cluster are
  // not counted.
  const std::string marker = "abandoned_" + std::to_string(getpid());
  // The column alias puts the marker into the statement text that pg_stat_activity shows, and
  // pg_sleep(60) keeps the statement running.
  const std::string slow = stored("slow", "table", "SELECT pg_sleep(60)::text AS " + marker);
  // This report shows which backend answered, so the test can see which connection served the next
  // view.
  const std::string pid = stored("pid", "table", "SELECT pg_backend_pid() AS pid");
  // The request asks for no close, so each client keeps its connection open until it is reset.
  const std::string request = "GET /reports/" + slow + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // Three impatient reloads hold every pool connection, and a fourth view waits for one.
  std::vector<std::unique_ptr<http::testing::Client>> reloads;
  // Three clients request the slow report; the test waits until three backends run its statement.
  for (int i = 0; i < 3; ++i) {
    reloads.push_back(std::make_unique<http::testing::Client>(port_));
    ASSERT_TRUE(reloads.back()->Send(request));
  }
  std::vector<std::string> busy;
  ASSERT_TRUE(eventually([&] { return (busy = backendsRunning(marker)).size() == 3; }))
      << busy.size();
  reloads.push_back(std::make_unique<http::testing::Client>(port_));
  ASSERT_TRUE(reloads.back()->Send(request));
  // The fourth view waits in the pool's queue, seen as one waiting request in the pool's stats.
  ASSERT_TRUE(eventually([] { return svc->db->stats().waiting == 1; }));

  // The browsers go: the statements are cancelled on the server and the waiting view leaves
  // the queue.
  for (auto& c : reloads) c->Reset();
  // Resetting every client drops their connections; each running statement must then be cancelled
  // in PostgreSQL and the queued view must leave the queue.
  EXPECT_TRUE(eventually([&] { return backendsRunning(marker).empty(); }))
      << backendsRunning(marker).size() << " statements still run";
  EXPECT_TRUE(eventually([] { return svc->db->stats().waiting == 0; }));

  // The next view is answered, on a connection that ran one of the cancelled statements.
  Response next = get("/reports/" + pid);
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.status, 200);
  // The next view must run on one of the backends that ran a cancelled statement, so those
  // connections went back to the pool.
  bool reused = false;
  for (const auto& b : busy) reused = reused || contains(next.body, "<td>" + b + "</td>");
  EXPECT_TRUE(reused) << next.body.substr(0, 2000);
  // A client that has gone is not the report's failure: nothing is logged as one.
  EXPECT_EQ(capture_->takeErrors(), std::vector<std::string>{});
}

TEST_F(Web, FinishingTheStoreWriterWaitsForTheSavesHandedOver) {
  // A save handed over by a view whose I/O context has stopped (serving ended meanwhile)
  // still completes before the writer's finish returns, so the store can close after it.
  std::atomic<bool> saved{false};
  {
    // A private context stands for the I/O context of a view whose serving has ended.
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&saved]() -> asio::awaitable<void> {
          // Whether the save succeeded is read through saved, below.
          (void)co_await svc->writer.run([&saved] {
            // The sleep keeps the save running when finish() is called, so finish() must wait for
            // it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Report r("", "late save", "table", "SELECT 1");
            Error err = r.Insert(*svc->store);
            saved = !err;
            return err;
          });
        },
        asio::detached);
    // poll() runs only the work that is ready and returns, so the coroutine starts, hands the save
    // to the writer and is never resumed.
    ioc.poll();  // the view runs up to its wait for the writer; then the context stops
    // finish() must wait for the handed-over save, so saved is true as soon as it returns.
    svc->writer.finish();
    EXPECT_TRUE(saved.load());
  }
  // The late save is in the store, and the store was not closed under it.
  auto got = GetReportById(*svc->store, idOf("late save"));
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.value.has_value());
  // Saves after that start a new writer.
  EXPECT_EQ(post("/reports?action=insert",
                 form({{"name", {"after"}}, {"type", {"table"}}, {"query", {"SELECT 2"}}}))
                .status,
            303);
  // A save after finish() starts a new writer and is stored as usual.
  EXPECT_TRUE(GetReportById(*svc->store, idOf("after")).value.has_value());
}

}  // namespace
}  // namespace merovane
