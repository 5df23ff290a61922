// merovane-store: inspects a store file.
//   merovane-store check FILE   runs the consistency checker; exit 0 when the file is sound
//   merovane-store dump FILE    lists buckets, keys and value sizes
// The file is opened read-only under a shared lock (waiting up to a second for a writer).

#include <cstdio>
#include <functional>
#include <string>

#include "kvstore/check.h"
#include "kvstore/db.h"

using merovane::Error;
using namespace merovane::kvstore;

namespace {

int Usage() {
  // Status 2 keeps usage errors apart from status 1, which main uses for failed open, check, walk
  // or close.
  std::fprintf(stderr, "usage: merovane-store check FILE\n       merovane-store dump FILE\n");
  return 2;
}

std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The backslash is escaped too, so literal text can never look like an escape. For example,
    // byte 0x0a prints as \x0a.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

Error Dump(Bucket& b, int depth) {
  return b.ForEach([&](std::string_view k, std::string_view v) -> Error {
    // Two spaces per level of nesting.
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    // A value view with null data marks a nested bucket; Walk passes a default string_view for
    // entries flagged as buckets.
    if (v.data() == nullptr) {
      std::printf("%s%s/ (bucket)\n", indent.c_str(), Printable(k).c_str());
      Bucket* child = b.Nested(k);
      if (!child) return Error("bucket " + Printable(k) + " cannot be opened");
      return Dump(*child, depth + 1);
    }
    std::printf("%s%s %zu bytes\n", indent.c_str(), Printable(k).c_str(), v.size());
    return {};
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  std::string cmd = argv[1];
  if (cmd != "check" && cmd != "dump") return Usage();
  Options opts;
  // Read-only, so both commands only look at the file.
  opts.read_only = true;
  opts.lock_timeout = std::chrono::seconds(1);
  auto db = DB::Open(argv[2], 0640, opts);
  if (db.err) {
    std::fprintf(stderr, "%s\n", db.err.message().c_str());
    return 1;
  }
  int status = 0;
  Error err = db.value->View([&](Tx& tx) -> Error {
    if (cmd == "check") {
      std::vector<std::string> problems = Check(tx);
      for (const std::string& p : problems) std::printf("%s\n", p.c_str());
      // Problems set status 1, but the callback returns no error, so Close still runs.
      if (!problems.empty()) {
        status = 1;
        return {};
      }
      std::printf("ok: transaction %llu\n", static_cast<unsigned long long>(tx.ID()));
      return {};
    }
    // dump prints each top-level bucket without indent and its contents from depth 1.
    return tx.ForEach([&](std::string_view name, Bucket& b) -> Error {
      std::printf("%s/ (bucket)\n", Printable(name).c_str());
      return Dump(b, 1);
    });
  });
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    status = 1;
  }
  // A failed close also sets status 1, even after a successful command.
  if (Error cerr = db.value->Close()) {
    std::fprintf(stderr, "%s\n", cerr.message().c_str());
    status = 1;
  }
  return status;
}
