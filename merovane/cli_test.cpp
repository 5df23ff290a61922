// The command line as the user meets it: the real executable, its exit status and exactly
// what it writes to standard error.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include "merovane/process_test_util.h"

namespace merovane {
namespace {

// The executable under test, named by the build; it also serves as argv[0], so the expected usage
// text names this same path.
const std::string kExe = MEROVANE_EXE;

// The program name is inserted as invoked, so the text can be checked against any argv[0].
std::string usageFor(const std::string& program) {
  return "Usage:\n" + program +
         " --store=/path/to/store.db --pq=\"password=x\" [--listen=127.0.0.1:9999] [--syslog "
         "[--syslog-name=merovane]]\n"
         "\n"
         "Required:\n"
         "    --store <path-to-db>   Database file.\n"
         "    --pq <libpq-str>       PostgreSQL connection string in libpq format\n"
         "\n"
         "Optional:\n"
         "    --listen <addr:port>   address/port for HTTP server (default: 127.0.0.1:9999)\n"
         "    --allowed-hosts <list> more host names to answer (comma-separated; .domain, *)\n"
         "    --syslog               log to local syslog instead of stdout\n"
         "    --syslog-name          syslog identifier (default: merovane)\n";
}

const std::string kUsage = usageFor(kExe);
// A missing required option prints its complaint followed by the usage; --store is checked before
// --pq, so with both absent only --store is named.
const std::string kNoStore = "flag not provided: --store\n" + kUsage;
const std::string kNoPq = "flag not provided: --pq\n" + kUsage;
// The accepted boolean spellings, in the order the error message lists them.
const std::string kBoolDescription =
    "not one of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False";

struct Case {
  std::string name;
  std::vector<std::string> args;  // after the program path
  // The expected exit status: 1 for a missing or empty required option, 2 for a parse error or a
  // request for help.
  int status;
  // All of standard error, compared exactly.
  std::string err;
};

// Parsing stops at the first error, at help, at --, or at the first argument that is not an
// option, and later arguments go unseen; a text option takes the next argument whatever it is. For
// example, --store --pq x sets store to "--pq", then x ends parsing, so --pq is missing and the
// status is 1.
const std::vector<Case> kCases = {
    {"no arguments", {}, 1, kNoStore},
    {"store only", {"--store=/tmp/a.db"}, 1, kNoPq},
    {"pq only", {"--pq=x"}, 1, kNoStore},
    {"empty store counts as missing", {"--store=", "--pq=x"}, 1, kNoStore},
    {"empty pq counts as missing", {"--store=a.db", "--pq="}, 1, kNoPq},
    {"lone text option at the end", {"--store"}, 2, "flag needs an argument: -store\n" + kUsage},
    {"one dash, lone at the end", {"-store=a", "-pq"}, 2, "flag needs an argument: -pq\n" + kUsage},
    {"lone listen", {"--listen"}, 2, "flag needs an argument: -listen\n" + kUsage},
    {"lone syslog-name", {"--syslog-name"}, 2, "flag needs an argument: -syslog-name\n" + kUsage},
    {"lone allowed-hosts", {"--allowed-hosts"}, 2,
     "flag needs an argument: -allowed-hosts\n" + kUsage},
    {"allowed host with a port", {"--store=a", "--pq=b", "--allowed-hosts=a.example,b.example:80"}, 2,
     "invalid value \"a.example,b.example:80\" for flag -allowed-hosts: \"b.example:80\" is not a "
     "host name, a .domain or *\n" + kUsage},
    {"allowed hosts as a wildcard name", {"--allowed-hosts", "*.corp.example"}, 2,
     "invalid value \"*.corp.example\" for flag -allowed-hosts: \"*.corp.example\" is not a host "
     "name, a .domain or *\n" + kUsage},
    {"allowed hosts are checked before the required options", {"--allowed-hosts=.corp.example,*"}, 1,
     kNoStore},
    {"text option takes the next argument whatever it is", {"--store", "--pq", "x"}, 1, kNoPq},
    {"syslog takes no separate value", {"--syslog", "false", "--store", "a.db", "--pq", "x"}, 1,
     kNoStore},
    {"missing option reported before the logger is chosen", {"--store=a.db", "--syslog"}, 1,
     kNoPq},
    {"bad boolean", {"--syslog=yes", "--store=a", "--pq=x"}, 2,
     "invalid boolean value \"yes\" for -syslog: " + kBoolDescription + "\n" + kUsage},
    {"bad boolean is quoted with escapes", {"-syslog=a\"b\\\n\x01"}, 2,
     "invalid boolean value \"a\\\"b\\\\\\n\\x01\" for -syslog: " + kBoolDescription + "\n" +
         kUsage},
    {"empty boolean value", {"--syslog="}, 2,
     "invalid boolean value \"\" for -syslog: " + kBoolDescription + "\n" + kUsage},
    {"three dashes", {"---store=x"}, 2, "bad flag syntax: ---store=x\n" + kUsage},
    {"dash equals", {"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage},
    {"two dashes equals", {"--=x", "--store=a"}, 2, "bad flag syntax: --=x\n" + kUsage},
    {"undefined option", {"--nope"}, 2, "flag provided but not defined: -nope\n" + kUsage},
    {"undefined option with value", {"--store=a", "--nope=1"}, 2,
     "flag provided but not defined: -nope\n" + kUsage},
    {"name is case sensitive", {"--Store=a"}, 2,
     "flag provided but not defined: -Store\n" + kUsage},
    {"-h", {"-h"}, 2, kUsage},
    {"--h", {"--h"}, 2, kUsage},
    {"-help", {"-help"}, 2, kUsage},
    {"--help with a value", {"--store=a", "--pq=b", "--help=yes"}, 2, kUsage},
    {"--h with a value", {"--h="}, 2, kUsage},
    {"first error wins over help", {"--nope", "-h"}, 2,
     "flag provided but not defined: -nope\n" + kUsage},
    {"help ends before a later error", {"-h", "--nope"}, 2, kUsage},
    {"-- ends parsing", {"--", "--store=a", "--pq=b"}, 1, kNoStore},
    {"-- after the store", {"--store=a", "--", "--pq=b"}, 1, kNoPq},
    {"first non-option ends parsing", {"x", "--store=a", "--pq=b"}, 1, kNoStore},
    {"lone dash ends parsing", {"-", "--store=a", "--pq=b"}, 1, kNoStore},
    {"empty argument ends parsing", {"", "--store=a", "--pq=b"}, 1, kNoStore},
    {"errors after the end are never seen", {"--store=a", "stray", "--nope"}, 1, kNoPq},
    {"last value wins", {"--store=a", "--pq=b", "--store="}, 1, kNoStore},
    {"last value wins, one dash", {"-store=", "-pq=b", "-store", "a", "-pq="}, 1, kNoPq},
};

// Lets gtest show a case by its name rather than by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, StatusAndStandardError) {
  const Case& c = GetParam();
  // argv[0] is the executable path, so every expected usage text uses kExe.
  std::vector<std::string> argv{kExe};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto r = testing::runProcess(kExe, argv);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  // Nothing may reach standard output in any case.
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           // Parameter names may hold only letters, digits and underscores, so
                           // every other character becomes an underscore: "-- ends parsing"
                           // becomes "___ends_parsing".
                           for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

TEST(CommandLineProgramPath, UsageShowsThePathAsInvoked) {
  // argv[0] differs from the executable here, and the usage must show argv[0] as given, space
  // included.
  const auto r = testing::runProcess(kExe, {"some/other name", "--help"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, usageFor("some/other name"));
}

// True when a syslog daemon accepts connections on one of the usual sockets of this machine.
bool systemSyslogAvailable() {
  // Tries datagram and then stream sockets on each usual path; the first connect that succeeds
  // answers true.
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The copy leaves the last byte of sun_path zero from the value-initialised address, so the
      // path stays terminated.
      std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
      const int fd = socket(AF_UNIX, type, 0);
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (ok) return true;
    }
  }
  return false;
}

TEST(CommandLineSyslog, UnavailableSyslogEndsWithStatus2) {
  // With a daemon listening, --syslog would connect, and the failure could not be produced here.
  if (systemSyslogAvailable()) {
    GTEST_SKIP() << "a syslog daemon listens on this machine; the logger tests cover the "
                    "failure on sockets of their own";
  }
  const auto r = testing::runProcess(
      kExe, {kExe, "--syslog", "--store=/nonexistent/dir/never-created.db", "--pq=x"});
  EXPECT_EQ(r.status, 2);
  // The message starts with argv[0], here kExe.
  EXPECT_EQ(r.err, kExe + ": Unix syslog delivery error\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace merovane
