/*
 * Parses the command line into a Config. setProcessArgs stores the process arguments, and
 * readFlags passes all but the first to parseFlags against the global config, then checks the two
 * required fields. parseFlags builds a table of declared options whose setters write straight into
 * the given Config, resetting each field to its default first. It then walks the arguments left to
 * right, so a later value overwrites an earlier one. Help and syntax errors come back as a
 * FlagsOutcome, which readFlags turns into the usage text and exit status 2.
 */
#include "merovane/flags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string_view>

#include "logger/format.h"
#include "merovane/host_check.h"

namespace merovane {

Config config;

namespace {

// Filled by setProcessArgs and read by programPath and readFlags, so setProcessArgs must run first
// or parsing sees no options.
std::vector<std::string> gArgs;

// One declared option: its kind, where its value goes, its default and its description.
struct Option {
  // Chooses which setter parseFlags calls; a boolean option never consumes the next argument, a
  // text option may.
  bool isBool = false;
  // Text options: takes the value, or returns why it is not acceptable.
  std::function<std::string(std::string)> setText;
  std::function<void(bool)> setBool;         // the boolean option
  std::string defaultValue;
  std::string description;
};

// The parser's description of a rejected boolean value (the %v of the message).
constexpr std::string_view kBoolSyntax =
    "not one of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False";

// Matching is exact and case-sensitive, so "True" passes but "tRUE" or "yes" returns false; out is
// written only on a match.
bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// The options in order of declaration, bound to the fields of cfg.
std::vector<std::pair<std::string, Option>> declare(Config& cfg) {
  std::vector<std::pair<std::string, Option>> opts;
  // Declaring a text option also writes its default into the field, so an option absent from the
  // command line ends up at its default rather than keeping what cfg held before.
  const auto text = [&](std::string name, std::string* field, std::string def,
                        std::string description) {
    *field = def;
    Option o;
    // Accepts any string, an empty one included, so a text option itself never yields an error.
    o.setText = [field](std::string v) {
      *field = std::move(v);
      return std::string();
    };
    o.defaultValue = std::move(def);
    o.description = std::move(description);
    opts.emplace_back(std::move(name), std::move(o));
  };
  text("store", &cfg.StorePath, "", "Database file");
  text("pq", &cfg.Database.Pq, "", "PostgreSQL connection string in libqp format");
  text("listen", &cfg.Listen, "127.0.0.1:9999", "Listen address and port for HTTP server");
  {
    // The default is an empty list, and the setter replaces the whole list, so a later
    // --allowed-hosts discards the entries of an earlier one.
    cfg.AllowedHosts.clear();
    Option o;
    o.setText = [&cfg](std::string v) {
      // On a bad list the parser's message becomes the refusal reason, and cfg.AllowedHosts keeps
      // its previous value.
      auto entries = parseAllowedHosts(v);
      if (entries.err) return entries.err.message();
      cfg.AllowedHosts = std::move(entries.value);
      return std::string();
    };
    o.description = "Host names to answer besides IP addresses and localhost";
    opts.emplace_back("allowed-hosts", std::move(o));
  }
  {
    cfg.Logger.Syslog = false;
    Option o;
    o.isBool = true;
    o.setBool = [&cfg](bool v) { cfg.Logger.Syslog = v; };
    o.defaultValue = "false";
    o.description = "Log all messages to syslog";
    opts.emplace_back("syslog", std::move(o));
  }
  text("syslog-name", &cfg.Logger.SyslogName, "merovane", "Syslog identifier");
  return opts;
}

FlagsOutcome syntaxError(std::string message) {
  return {FlagsOutcome::Kind::SyntaxError, std::move(message)};
}

}  // namespace

void setProcessArgs(int argc, char** argv) {
  gArgs.assign(argv, argv + argc);
}

std::string programPath() {
  if (!gArgs.empty()) return gArgs.front();
  return program_invocation_name ? program_invocation_name : "";
}

FlagsOutcome parseFlags(const std::vector<std::string>& options, Config& cfg) {
  // The setters hold references into cfg, so declared must not outlive this call; building it here
  // is also what resets cfg to the defaults.
  const auto declared = declare(cfg);
  const auto find = [&](std::string_view name) -> const Option* {
    for (const auto& [n, o] : declared) {
      if (n == name) return &o;
    }
    return nullptr;
  };

  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& arg = options[i];
    // Parsing ends with Ok at the first argument that is not an option, and everything after it is
    // ignored.
    if (arg.size() < 2 || arg[0] != '-') return {};  // empty, "-" or a non-option
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return {};  // "--" ends parsing and is consumed
    }
    std::string name = arg.substr(dashes);
    // "---" leaves the name "-" and "--=x" leaves "=x"; both are syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return syntaxError(logger::Sprintf("bad flag syntax: %s", arg));
    }
    bool hasValue = false;
    std::string value;
    // The search can start at 1 because a leading '=' was refused above, and only the first '='
    // splits, so "pq=host=a" gives name "pq" and value "host=a".
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* opt = find(name);
    if (opt == nullptr) {
      // Help is recognised only because no declared option has that name, and any value is
      // ignored, so "-h=1" still asks for help.
      if (name == "help" || name == "h") return {FlagsOutcome::Kind::Help, ""};
      return syntaxError(
          logger::Sprintf("flag provided but not defined: -%s", name));
    }
    if (opt->isBool) {
      // A bare --syslog means true; only "=value" is checked against the accepted spellings.
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return syntaxError(
            logger::Sprintf("invalid boolean value %q for -%s: %v", value, name, kBoolSyntax));
      }
      opt->setBool(b);
      continue;
    }
    // The next argument is taken even if it starts with a dash: "--listen -x" sets Listen to "-x".
    if (!hasValue) {
      if (i + 1 == options.size()) {
        return syntaxError(
            logger::Sprintf("flag needs an argument: -%s", name));
      }
      value = options[++i];
    }
    // An empty reason means the value was accepted.
    if (std::string why = opt->setText(value); !why.empty()) {
      return syntaxError(
          logger::Sprintf("invalid value %q for flag -%s: %v", value, name, why));
    }
  }
  return {};
}

void usage() {
  const std::string text =
      "Usage:\n" + programPath() +
      " --store=/path/to/store.db --pq=\"password=x\""
      " [--listen=127.0.0.1:9999] [--syslog [--syslog-name=merovane]]\n"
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
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Error readFlags() {
  std::vector<std::string> options;
  // The program path is skipped; with no arguments at all, options stays empty and every field
  // keeps its default.
  if (gArgs.size() > 1) options.assign(gArgs.begin() + 1, gArgs.end());
  const FlagsOutcome out = parseFlags(options, config);
  switch (out.kind) {
    case FlagsOutcome::Kind::Ok:
      break;
    case FlagsOutcome::Kind::Help:
      usage();
      // Exiting here means the required-field checks below never run after a help request or a
      // syntax error.
      std::exit(2);
    case FlagsOutcome::Kind::SyntaxError:
      std::fprintf(stderr, "%s\n", out.message.c_str());
      usage();
      std::exit(2);
  }
  // These run after parsing, so an explicit empty value such as "--store=" fails the same way as
  // an absent one.
  if (config.StorePath.empty()) return Error("flag not provided: --store");
  if (config.Database.Pq.empty()) return Error("flag not provided: --pq");
  return Error();
}

}  // namespace merovane
