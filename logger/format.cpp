/*
 * Expands a printf-style format against a list of typed values in one pass from left to right.
 * Each verb takes the next value in order. plain renders any value as text, while bad and typeName
 * report a verb that does not suit its value as %!verb(type=value). No problem stops the pass: a
 * missing value, a lone trailing percent and unused values each leave a marker in the output
 * instead.
 */
#include "logger/format.h"

#include "text/quote.h"

namespace merovane::logger {
namespace {

const char* typeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::String: return "string";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Bool: return "bool";
  }
  return "?";
}

std::string plain(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::String: return a.text();
    case Arg::Kind::Int: return std::to_string(a.integer());
    case Arg::Kind::Uint: return std::to_string(a.unsignedInteger());
    // A Bool keeps its value in the signed integer field, 1 for true and 0 for false.
    case Arg::Kind::Bool: return a.integer() ? "true" : "false";
  }
  return {};
}

void bad(std::string& out, char verb, const Arg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += typeName(a);
  out += '=';
  out += plain(a);
  out += ')';
}

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A '%' as the last character has no verb to read, so the loop ends here.
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[++i];
    // %% takes no value, so next stays where it was.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    switch (verb) {
      case 'v':
        out += plain(a);
        break;
      case 's':
        if (a.kind() == Arg::Kind::String) out += a.text(); else bad(out, verb, a);
        break;
      case 'q':
        if (a.kind() == Arg::Kind::String) out += text::quote(a.text()); else bad(out, verb, a);
        break;
      case 'd':
        // %d prints either integer kind but refuses a Bool, so %d of true gives %!d(bool=true).
        if (a.kind() == Arg::Kind::Int || a.kind() == Arg::Kind::Uint) out += plain(a);
        else bad(out, verb, a);
        break;
      case 't':
        if (a.kind() == Arg::Kind::Bool) out += plain(a); else bad(out, verb, a);
        break;
      // An unknown verb still uses up its value, which keeps the later verbs paired with the right
      // values.
      default:
        bad(out, verb, a);
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += typeName(args[k]);
      out += '=';
      out += plain(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace merovane::logger
