// merovane-store as operators run it: its exit statuses, backups and exports of the file of a
// running service that takes a storm of saves, and export/import round trips. Runs under
// scripts/with-postgres: the service needs a database that answers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "http/form.h"
#include "kvstore/check.h"
#include "kvstore/db.h"
#include "kvstore/internal.h"
#include "merovane/process_test_util.h"
#include "merovane/report.h"
#include "storetool/reports_json.h"

namespace merovane::storetool {
namespace {

using merovane::testing::Child;
using merovane::testing::ProcessResult;
using merovane::testing::TempDir;

ProcessResult tool(std::vector<std::string> args) {
  args.insert(args.begin(), "merovane-store");
  return merovane::testing::runProcess(MEROVANE_STORE_TOOL, args);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string idOf(const std::string& name) {
  Report r;
  r.Name = name;
  return r.Identifier();
}

// A service on its own store file and port, stopped with the test.
class Service {
 public:
  Service(const std::string& store)
      : port_(merovane::testing::freePort()),
        child_(MEROVANE_EXE, {"merovane", "--store=" + store, "--pq=application_name=merovane_storetool_test",
                              "--listen=127.0.0.1:" + std::to_string(port_)}) {}
  bool Ready() { return child_.readUntil("Start serving").find("Start serving") != std::string::npos; }
  int port() const { return port_; }

 private:
  int port_;
  Child child_;
};

struct Answer {
  int status = 0;
  std::string location;
  std::string body;
};

Answer exchange(int port, const std::string& method, const std::string& target, const std::string& form = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST")
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
  req += "\r\n" + form;
  const std::string raw = merovane::testing::exchangeRaw(port, req);
  Answer a;
  if (raw.size() < 12) return a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  const size_t end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, end);
  const size_t loc = head.find("\r\nLocation: ");
  if (loc != std::string::npos) a.location = head.substr(loc + 12, head.find("\r\n", loc + 12) - loc - 12);
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  return a;
}

// Posts the report form: an insert (no id), an update, or a deletion.
Answer save(int port, const std::string& id, const std::string& name, const std::string& type,
            const std::string& query, bool remove = false) {
  http::Values form = {{"type", {type}}, {"query", {query}}};
  if (id.empty()) {
    form["name"] = {name};
    return exchange(port, "POST", "/reports?action=insert", http::EncodeForm(form));
  }
  if (remove) form["delete"] = {"1"};
  return exchange(port, "POST", "/reports/" + id + "?action=update", http::EncodeForm(form));
}

// Reports by name: type and query.
using State = std::map<std::string, std::pair<std::string, std::string>>;

State stateOf(const std::vector<ReportText>& reports) {
  State s;
  for (const ReportText& r : reports) s[r.name] = {r.type, r.query};
  return s;
}

State parseExport(const std::string& json) {
  auto reports = reportsFromJson(json);
  EXPECT_FALSE(reports.err) << reports.err.message();
  return stateOf(reports.value);
}

TEST(StoreTool, CommandLineAndExitStatuses) {
  TempDir dir;
  writeFile(dir.file("garbage.db"), std::string(8192, 'x'));
  {
    auto db = kvstore::DB::Open(dir.file("s.db"), 0640, kvstore::Options{});
    ASSERT_FALSE(db.err);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // in standard output (status 0) or standard error
  } cases[] = {
      {{}, 2, "a command is needed"},
      {{"help"}, 0, "Exit statuses:"},
      {{"--help"}, 0, "backup STORE COPY"},
      {{"-h"}, 0, "import [--replace-all] STORE FILE"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"check"}, 2, "check takes one store file"},
      {{"backup", dir.file("s.db")}, 2, "backup takes a store file and the name of its copy"},
      {{"import", "--bogus", dir.file("s.db"), "x.json"}, 2, "unknown option --bogus"},
      {{"backup", dir.file("s.db"), dir.file("s.db")}, 2, "is the store file itself"},
      {{"backup", dir.file("s.db"), dir.path()}, 2, "is a folder"},
      {{"check", dir.file("missing.db")}, 4, "No such file or directory"},
      {{"export", dir.file("missing.db")}, 4, "No such file or directory"},
      {{"backup", dir.file("missing.db"), dir.file("c.db")}, 4, "No such file or directory"},
      {{"backup", dir.file("s.db"), dir.file("no/such/c.db")}, 4, "No such file or directory"},
      {{"import", dir.file("s.db"), dir.file("missing.json")}, 4, "No such file or directory"},
      {{"check", dir.file("garbage.db")}, 1, "meta0 error: checksum error"},
      {{"export", dir.file("garbage.db")}, 1, "meta0 error: checksum error"},
      {{"backup", dir.file("garbage.db"), dir.file("c.db")}, 1, "meta0 error: checksum error"},
      {{"import", dir.file("garbage.db"), "-"}, 5, "expected '['"},  // standard input is empty
      {{"export", dir.file("s.db")}, 0, "[]\n"},
      {{"check", dir.file("s.db")}, 0, "ok: transaction 1"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    ProcessResult r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    const std::string& where = c.status == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.text), std::string::npos) << line << "\n" << where;
  }
  // No temporary file is left behind by the failed backups.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(StoreTool, ChecksAndDumps) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  {
    auto db = kvstore::DB::Open(path, 0640, kvstore::Options{});
    ASSERT_FALSE(db.err);
    ASSERT_FALSE(db.value->Update([](kvstore::Tx& tx) -> Error {
      auto b = tx.CreateBucket("reports");
      for (int i = 0; i < 40; i++) EXPECT_FALSE(b.value->Put("id" + std::to_string(i), std::string(150, 'r')));
      return {};
    }));
  }
  EXPECT_EQ(tool({"check", path}).status, 0);
  ProcessResult dump = tool({"dump", path});
  EXPECT_EQ(dump.status, 0);
  EXPECT_NE(dump.out.find("reports/ (bucket)"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("id17 150 bytes"), std::string::npos) << dump.out;

  // A free page taken out of the free list is unaccounted for.
  std::string bytes = readFile(path);
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  kvstore::Meta m0 = kvstore::DecodeMeta(p), m1 = kvstore::DecodeMeta(p + 4096);
  const kvstore::Meta& m = m0.txid > m1.txid ? m0 : m1;
  const uint16_t count = kvstore::Load16(p + m.freelist * 4096 + 10);
  ASSERT_GT(count, 0);
  kvstore::Store16(p + m.freelist * 4096 + 10, static_cast<uint16_t>(count - 1));
  writeFile(path, bytes);
  ProcessResult check = tool({"check", path});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("unreachable"), std::string::npos) << check.out;
}

TEST(StoreTool, AHeldFileIsBusyForLockersButCopiesStillWork) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  auto db = kvstore::DB::Open(path, 0640, kvstore::Options{});
  ASSERT_FALSE(db.err);
  writeFile(dir.file("one.json"), "[{\"name\": \"a\", \"type\": \"table\", \"query\": \"SELECT 1\"}]");
  for (const char* cmd : {"check", "dump"}) {
    ProcessResult r = tool({cmd, path});
    EXPECT_EQ(r.status, 3) << cmd << ": " << r.err;
    EXPECT_NE(r.err.find("is held by another process (timeout)"), std::string::npos) << r.err;
  }
  ProcessResult r = tool({"import", path, dir.file("one.json")});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("stop the service before importing"), std::string::npos) << r.err;
  EXPECT_EQ(tool({"backup", path, dir.file("copy.db")}).status, 0);
  EXPECT_EQ(tool({"export", path}).out, "[]\n");
}

TEST(StoreTool, BackupsAndExportsDuringAStormOfSaves) {
  ASSERT_NE(std::getenv("PGHOST"), nullptr) << "run under scripts/with-postgres";
  TempDir dir;
  const std::string store = dir.file("live.db");
  Service service(store);
  ASSERT_TRUE(service.Ready());

  // Each saver changes its own eight reports, one save at a time, and keeps every state its
  // reports went through. A copy must show each saver's reports in one of its states.
  constexpr int kSavers = 3;
  std::mutex mu;
  std::vector<std::vector<State>> history(kSavers, std::vector<State>{State{}});  // guarded by mu
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::vector<std::thread> savers;
  // Stops and joins the savers also when an assertion ends the test early.
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{stop, savers};
  for (int s = 0; s < kSavers; ++s) {
    savers.emplace_back([&, s] {
      std::mt19937 rng(static_cast<unsigned>(s + 1));
      State state;
      const char* types[] = {"table", "progress", "ratio"};
      while (!stop.load()) {
        const std::string name = "saver " + std::to_string(s) + " report " + std::to_string(rng() % 8);
        const std::string type = types[rng() % 3];
        const std::string query = "SELECT " + std::to_string(rng()) + std::string(rng() % 3000, ' ');
        const bool exists = state.count(name) > 0;
        const bool remove = exists && rng() % 4 == 0;
        Answer a = save(service.port(), exists ? idOf(name) : "", name, type, query, remove);
        if (a.status != 303) {
          ADD_FAILURE() << "save answered " << a.status << ": " << a.body;
          return;
        }
        if (remove) state.erase(name);
        else state[name] = {type, query};
        ++saves;
        std::lock_guard lock(mu);
        history[static_cast<size_t>(s)].push_back(state);
      }
    });
  }
  auto inSomeState = [&](const State& copy) {
    std::lock_guard lock(mu);
    for (int s = 0; s < kSavers; ++s) {
      State mine;
      const std::string prefix = "saver " + std::to_string(s) + " ";
      for (const auto& [name, v] : copy)
        if (name.rfind(prefix, 0) == 0) mine[name] = v;
      const auto& h = history[static_cast<size_t>(s)];
      if (std::find(h.begin(), h.end(), mine) == h.end()) return false;
    }
    return true;
  };

  // Copies are judged once the savers have stopped: a save can be committed, and so copied,
  // before its saver has heard back and recorded the state.
  std::vector<std::pair<std::string, State>> copies;
  for (int i = 0; i < 25; ++i) {
    const std::string copy = dir.file("copy" + std::to_string(i) + ".db");
    ProcessResult b = tool({"backup", store, copy});
    ASSERT_EQ(b.status, 0) << b.err;
    ProcessResult c = tool({"check", copy});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    ProcessResult fromCopy = tool({"export", copy});
    ASSERT_EQ(fromCopy.status, 0) << fromCopy.err;
    copies.emplace_back("backup " + std::to_string(i), parseExport(fromCopy.out));

    ProcessResult live = tool({"export", store});
    ASSERT_EQ(live.status, 0) << live.err;
    copies.emplace_back("export " + std::to_string(i), parseExport(live.out));
  }
  stop = true;
  for (auto& t : savers) t.join();
  std::set<State> seen;
  for (const auto& [which, state] : copies) {
    EXPECT_TRUE(inSomeState(state)) << which << " holds no committed state";
    seen.insert(state);
  }
  // The saves really ran beside the copies.
  EXPECT_GT(saves.load(), 50);
  EXPECT_GT(seen.size(), 10u);
  std::printf("%d saves; %zu distinct states among 50 copies\n", saves.load(), seen.size());
}

// Reports whose texts are hard to carry: non-ASCII, quotes, line breaks, long queries.
std::vector<ReportText> awkwardReports() {
  std::vector<ReportText> out;
  auto add = [&](std::string name, std::string type, std::string query) {
    out.push_back({std::move(name), std::move(type), std::move(query)});
  };
  add("Umsätze nach Region — 売上 📈", "table", "SELECT 'é' AS \"Spalte \"\"ä\"\"\", 2 AS n");
  add("quotes \" ' ` \\ and <b>tags</b>", "ratio", "SELECT 'a' AS label, 1 AS value UNION ALL SELECT 'b', 2");
  add("line\nbreak\r\nname\ttab", "progress", "SELECT '2024-01-01'::date AS d, 1 AS v\n/* comment */\r\n");
  add("long query", "table", "SELECT 1 AS one, '" + std::string(20000, 'x') + "' AS long\n");
  add("Zeta", "table", "  SELECT 'trailing spaces'  \n\n");
  return out;
}

TEST(StoreTool, ExportImportRoundTripGivesTheSameReportsAndPages) {
  ASSERT_NE(std::getenv("PGHOST"), nullptr) << "run under scripts/with-postgres";
  TempDir dir;
  const std::string a = dir.file("a.db"), b = dir.file("b.db");
  const std::vector<ReportText> reports = awkwardReports();
  {
    Service service(a);
    ASSERT_TRUE(service.Ready());
    for (const ReportText& r : reports) {
      Answer ans = save(service.port(), "", r.name, r.type, r.query);
      ASSERT_EQ(ans.status, 303) << r.name;
      ASSERT_EQ(ans.location, "/reports/" + idOf(r.name));
    }
    // Exported while the service runs.
    ProcessResult exported = tool({"export", a});
    ASSERT_EQ(exported.status, 0) << exported.err;
    writeFile(dir.file("a.json"), exported.out);
    EXPECT_EQ(parseExport(exported.out), stateOf(reports));
  }
  ProcessResult imported = tool({"import", b, dir.file("a.json")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("5 reports: 5 added, 0 changed, 0 unchanged, 0 deleted"), std::string::npos)
      << imported.out;
  ProcessResult again = tool({"export", b});
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.out, readFile(dir.file("a.json")));

  // Both stores serve the same pages: the list, and each report's page and form.
  {
    Service sa(a), sb(b);
    ASSERT_TRUE(sa.Ready());
    ASSERT_TRUE(sb.Ready());
    std::vector<std::string> targets = {"/"};
    for (const ReportText& r : reports) {
      targets.push_back("/reports/" + idOf(r.name));
      targets.push_back("/reports/" + idOf(r.name) + "?action=edit");
    }
    // Pages with scripts carry a fresh nonce in every answer; the rest must be the same.
    const std::regex nonce(" nonce=\"[A-Za-z0-9+/]+\"");
    auto withoutNonces = [&nonce](const std::string& page) {
      return std::regex_replace(page, nonce, " nonce=\"N\"");
    };
    for (const std::string& t : targets) {
      Answer pa = exchange(sa.port(), "GET", t), pb = exchange(sb.port(), "GET", t);
      EXPECT_EQ(pa.status, 200) << t;
      EXPECT_EQ(pa.status, pb.status) << t;
      EXPECT_EQ(withoutNonces(pa.body), withoutNonces(pb.body)) << t;
    }
  }

  // Importing the same file again changes nothing; --replace-all with fewer reports deletes
  // the others.
  ProcessResult same = tool({"import", b, dir.file("a.json")});
  EXPECT_NE(same.out.find("0 added, 0 changed, 5 unchanged, 0 deleted"), std::string::npos) << same.out;
  auto fewer = reportsToJson({reports[1], reports[3]});
  ASSERT_FALSE(fewer.err);
  writeFile(dir.file("fewer.json"), fewer.value);
  ProcessResult replaced = tool({"import", "--replace-all", b, dir.file("fewer.json")});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(replaced.out.find("2 reports: 0 added, 0 changed, 2 unchanged, 3 deleted"), std::string::npos)
      << replaced.out;
  ProcessResult left = tool({"export", b});
  EXPECT_EQ(parseExport(left.out), stateOf({reports[1], reports[3]}));
  EXPECT_EQ(tool({"check", b}).status, 0);
}

TEST(StoreTool, AnInvalidImportChangesNothing) {
  TempDir dir;
  const std::string store = dir.file("s.db");
  writeFile(dir.file("good.json"),
            "[{\"name\": \"kept\", \"type\": \"table\", \"query\": \"SELECT 1\"}]");
  ASSERT_EQ(tool({"import", store, dir.file("good.json")}).status, 0);
  const std::string before = readFile(store);

  const std::string ok = "{\"name\": \"new\", \"type\": \"table\", \"query\": \"SELECT 2\"}";
  struct Case {
    const char* name;
    std::string json;
    std::string message;
  } cases[] = {
      {"not JSON", "reports", "line 1, column 1: expected '['"},
      {"cut short", "[" + ok + ",", "expected '{' to start report 2"},
      {"wrong type", "[" + ok + ", {\"name\": \"b\", \"type\": \"pie\", \"query\": \"q\"}]",
       "report 2 (name \"b\"): 'type' is not valid"},
      {"empty name", "[" + ok + ", {\"name\": \"\", \"type\": \"table\", \"query\": \"q\"}]",
       "report 2 (name \"\"): 'name' is empty"},
      {"same name twice", "[" + ok + ", " + ok + "]", "report 2 (name \"new\"): the same name as report 1"},
      {"missing field", "[{\"name\": \"x\", \"query\": \"q\"}]", "report 1 has no field \"type\""},
  };
  for (const Case& c : cases) {
    writeFile(dir.file("bad.json"), c.json);
    for (bool replaceAll : {false, true}) {
      std::vector<std::string> args = {"import", store, dir.file("bad.json")};
      if (replaceAll) args.insert(args.begin() + 1, "--replace-all");
      ProcessResult r = tool(args);
      EXPECT_EQ(r.status, 5) << c.name;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
      EXPECT_EQ(readFile(store), before) << c.name << ": the store file changed";
    }
  }
}

// An import file that cannot be read (a folder, a read that fails with an I/O error, standard
// input that is a folder) is an I/O error with the system's reason, not invalid JSON; the store
// is not touched.
TEST(StoreTool, AnUnreadableImportFileIsAnIOError) {
  TempDir dir;
  const std::string store = dir.file("s.db");
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {dir.path(), "merovane-store import: read " + dir.path() + ": Is a directory\n"},
      // Reading a process's memory at address 0 fails with EIO.
      {"/proc/self/mem", "merovane-store import: read /proc/self/mem: Input/output error\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = tool({"import", store, c.file});
    EXPECT_EQ(r.status, 4) << c.file << ": " << r.err;
    EXPECT_EQ(r.err, c.message) << c.file;
  }
  ProcessResult in = merovane::testing::runProcess(
      "/bin/sh", {"sh", "-c", "exec \"$0\" import \"$1\" - < \"$2\"", MEROVANE_STORE_TOOL, store, dir.path()});
  EXPECT_EQ(in.status, 4) << in.err;
  EXPECT_EQ(in.err, "merovane-store import: read standard input: Is a directory\n");
  EXPECT_FALSE(std::filesystem::exists(store));
}

// Run as root, the tool gives a store file that it creates the owner and group of the folder
// it is in, so that a service running as that folder's owner (systemd's dynamic user with its
// state folder) can open it. Restoring a backup through the tool does the same. A store file
// that exists keeps its owner, and in a folder of root's everything stays root's.
TEST(StoreTool, AsRootNewStoreFilesTakeTheFoldersOwner) {
  ASSERT_EQ(::geteuid(), 0u) << "this test checks what merovane-store does when root runs it: run it as root";
  TempDir dir;
  const uid_t uid = 54321;
  const gid_t gid = 54322;
  const std::string state = dir.file("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0750), 0);
  ASSERT_EQ(::chown(state.c_str(), uid, gid), 0);
  writeFile(dir.file("r.json"), "[{\"name\": \"a\", \"type\": \"table\", \"query\": \"SELECT 1\"}]");
  {
    auto db = kvstore::DB::Open(state + "/existing.db", 0640, kvstore::Options{});
    ASSERT_FALSE(db.err) << db.err.message();
  }

  struct Case {
    std::vector<std::string> args;
    std::string created;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {{"import", state + "/reports.db", dir.file("r.json")}, state + "/reports.db", uid, gid},
      {{"backup", state + "/reports.db", state + "/copy.db"}, state + "/copy.db", uid, gid},
      // A backup of root's, restored into the state folder over the file there.
      {{"backup", state + "/reports.db", dir.file("backup.db")}, dir.file("backup.db"), 0, 0},
      {{"backup", dir.file("backup.db"), state + "/copy.db"}, state + "/copy.db", uid, gid},
      {{"import", dir.file("root.db"), dir.file("r.json")}, dir.file("root.db"), 0, 0},
      {{"import", state + "/existing.db", dir.file("r.json")}, state + "/existing.db", 0, 0},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    ProcessResult r = tool(c.args);
    ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(c.created.c_str(), &st), 0) << c.created;
    EXPECT_EQ(st.st_uid, c.uid) << line;
    EXPECT_EQ(st.st_gid, c.gid) << line;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << line;
    EXPECT_EQ(tool({"check", c.created}).status, 0) << c.created;
  }
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(state))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace merovane::storetool
