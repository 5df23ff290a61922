#pragma once
// The command line: the process-wide configuration record and its parser.
//
// config is written only by readFlags and read only by start-up, both on the main thread
// before serving begins; request handling never touches it.

#include <string>
#include <vector>

#include "common/error.h"

namespace merovane {

struct Config {
  std::string Listen = "127.0.0.1:9999";  // host:port of the HTTP listener
  // Host names served besides IP literals, localhost names, the listen name and the machine's
  // name: the entries of --allowed-hosts (names, ".domain" entries, "*"), see host_check.h.
  std::vector<std::string> AllowedHosts;
  std::string StorePath;                  // the store file; required
  struct {
    bool Syslog = false;                  // log to the local syslog instead of stdout
    std::string SyslogName = "merovane";  // syslog identifier
  } Logger;
  struct {
    std::string Pq;  // PostgreSQL connection string, passed on unchanged; required
  } Database;
};

extern Config config;

// The process arguments, the program path first, as main received them.
void setProcessArgs(int argc, char** argv);
// The program path exactly as the process was invoked (the first argument).
std::string programPath();

// What parsing the options found; readFlags acts on it. Exposed for tests.
struct FlagsOutcome {
  enum class Kind { Ok, Help, SyntaxError } kind = Kind::Ok;
  std::string message;  // for SyntaxError: the one-line message
};

// Parses options (the arguments after the program path) into cfg. Stops at the first
// argument that is empty, "-" or not an option, and after "--". Options take one or two
// dashes, "=value" or (text options) the next argument; the boolean syslog takes "=value" or
// nothing; the last value of an option wins. A value of --allowed-hosts that is not a list of
// host names, ".domain" entries and "*" is a syntax error.
FlagsOutcome parseFlags(const std::vector<std::string>& options, Config& cfg);

// Parses the process arguments into config. A syntax error prints its message and the usage
// text to standard error and ends the process with status 2; so does a help request (-h,
// -help, --h, --help), without a message. Returns "flag not provided: --store" or
// "flag not provided: --pq" for the first required option that is missing or empty.
Error readFlags();

// Writes the usage text to standard error.
void usage();

}  // namespace merovane
