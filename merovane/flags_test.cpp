// Option parsing into the configuration record, in process.

#include "merovane/flags.h"

#include <gtest/gtest.h>

namespace merovane {
namespace {

// One table row: the options to parse and the Config expected afterwards. Any field the row does
// not set is expected at its default.
struct Case {
  std::string name;
  std::vector<std::string> options;
  Config want;
};

// Starts from a default Config and applies only the changes f makes.
Config with(std::function<void(Config&)> f) {
  Config c;
  f(c);
  return c;
}

// Every row here must parse as Ok; the help and error outcomes are covered by HelpAndErrors.
const std::vector<Case> kCases = {
    {"defaults", {}, Config{}},
    {"both forms", {"-store=a", "--pq=b"}, with([](Config& c) {
       c.StorePath = "a";
       c.Database.Pq = "b";
     })},
    {"value from the next argument, even with a dash", {"--listen", "-x", "-pq", "--store"},
     with([](Config& c) {
       // "-x" and "--store" are consumed as values, so StorePath stays empty even though "--store"
       // appears.
       c.Listen = "-x";
       c.Database.Pq = "--store";
     })},
    {"only the first equals sign splits", {"--pq=host=a password=b="}, with([](Config& c) {
       c.Database.Pq = "host=a password=b=";
     })},
    {"last value wins", {"--listen=a:1", "--listen", "b:2", "--syslog-name=x", "--syslog-name=y"},
     with([](Config& c) {
       c.Listen = "b:2";
       c.Logger.SyslogName = "y";
     })},
    {"empty values are accepted", {"--listen=", "--syslog-name="}, with([](Config& c) {
       c.Listen = "";
       c.Logger.SyslogName = "";
     })},
    {"syslog alone", {"--syslog"}, with([](Config& c) { c.Logger.Syslog = true; })},
    {"syslog does not take the next argument", {"--syslog", "false", "--store=a"},
     with([](Config& c) { c.Logger.Syslog = true; })},
    {"syslog=false", {"--syslog=false"}, Config{}},
    {"syslog=T then 0", {"--syslog=T", "--syslog=0"}, Config{}},
    {"syslog=True", {"-syslog=True"}, with([](Config& c) { c.Logger.Syslog = true; })},
    {"syslog=1", {"-syslog=1"}, with([](Config& c) { c.Logger.Syslog = true; })},
    {"-- is consumed and ends", {"--store=a", "--", "--pq=b"}, with([](Config& c) {
       // "--" stops parsing, so "--pq=b" is never read and Pq stays empty.
       c.StorePath = "a";
     })},
    {"a value beginning with = from the next argument", {"--store", "=x"}, with([](Config& c) {
       c.StorePath = "=x";
     })},
    {"allowed hosts split, trimmed and lower-cased",
     {"--allowed-hosts= Reports.Example.org. ,,.Corp.Example\t,*,"}, with([](Config& c) {
       // The value is split on commas, trimmed of spaces and tabs, lower-cased and stripped of a
       // trailing dot, and empty entries are dropped.
       c.AllowedHosts = {"reports.example.org", ".corp.example", "*"};
     })},
    {"allowed hosts: the last value wins", {"-allowed-hosts", "a", "--allowed-hosts=b,c"},
     with([](Config& c) { c.AllowedHosts = {"b", "c"}; })},
    {"allowed hosts may be empty", {"--allowed-hosts=a", "--allowed-hosts="}, Config{}},
};

// Makes test output show the case name instead of the raw bytes of the Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseFlags : public ::testing::TestWithParam<Case> {};

TEST_P(ParseFlags, Values) {
  const Case& tc = GetParam();
  Config got;
  // The stale value must come back as the empty default, which proves parseFlags resets fields it
  // does not see.
  got.StorePath = "stale";  // parsing starts from the defaults
  const FlagsOutcome out = parseFlags(tc.options, got);
  // The message is streamed so that an unexpected error shows its text.
  EXPECT_EQ(out.kind, FlagsOutcome::Kind::Ok) << out.message;
  // Config is compared field by field, and each field gets its own check.
  EXPECT_EQ(got.Listen, tc.want.Listen);
  EXPECT_EQ(got.StorePath, tc.want.StorePath);
  EXPECT_EQ(got.Logger.Syslog, tc.want.Logger.Syslog);
  EXPECT_EQ(got.Logger.SyslogName, tc.want.Logger.SyslogName);
  EXPECT_EQ(got.Database.Pq, tc.want.Database.Pq);
  EXPECT_EQ(got.AllowedHosts, tc.want.AllowedHosts);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseFlags, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           // Test names may hold only letters, digits and underscores, so "both
                           // forms" becomes "both_forms".
                           for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// Checks the outcome kind and the exact message, one per option list.
TEST(ParseFlagsOutcome, HelpAndErrors) {
  struct {
    std::vector<std::string> options;
    FlagsOutcome::Kind kind;
    std::string message;
  } cases[] = {
      {{"--help"}, FlagsOutcome::Kind::Help, ""},
      {{"-h=1"}, FlagsOutcome::Kind::Help, ""},
      {{"--syslog=yes"}, FlagsOutcome::Kind::SyntaxError,
       "invalid boolean value \"yes\" for -syslog: not one of 1, t, T, TRUE, true, True, 0, f, "
       "F, FALSE, false, False"},
      {{"--x=1"}, FlagsOutcome::Kind::SyntaxError, "flag provided but not defined: -x"},
      {{"---"}, FlagsOutcome::Kind::SyntaxError, "bad flag syntax: ---"},
      {{"--pq"}, FlagsOutcome::Kind::SyntaxError, "flag needs an argument: -pq"},
      {{"--allowed-hosts=a,http://b"}, FlagsOutcome::Kind::SyntaxError,
       "invalid value \"a,http://b\" for flag -allowed-hosts: \"http://b\" is not a host name, "
       "a .domain or *"},
  };
  for (const auto& c : cases) {
    // A fresh Config for each case keeps one case's values from leaking into the next.
    Config cfg;
    const FlagsOutcome out = parseFlags(c.options, cfg);
    // The first option labels a failure, since this loop has no per-case test name.
    EXPECT_EQ(out.kind, c.kind) << c.options.front();
    EXPECT_EQ(out.message, c.message) << c.options.front();
  }
}

}  // namespace
}  // namespace merovane
