// merovane-store: the operator's tool for a store file of report definitions. See kUsage.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvstore/check.h"
#include "kvstore/db.h"
#include "kvstore/snapshot.h"
#include "merovane/report.h"
#include "store/store.h"
#include "storetool/reports_json.h"
#include "text/quote.h"

namespace merovane::storetool {
namespace {

constexpr const char* kUsage = R"(usage: merovane-store COMMAND ARGUMENTS

Commands:
  check STORE         Check that the store file is consistent. Needs the file's lock
                      (waits up to a second for it): to check the file of a running
                      service, back it up; backup checks the copy.
  dump STORE          List buckets, keys and value sizes. Needs the file's lock.
  backup STORE COPY   Write a consistent copy of STORE to COPY, also while the service
                      runs and saves: no lock is taken and nothing waits. The copy holds
                      the reports of one commit; it is checked, synced, and then renamed
                      into place, so COPY is either the old file or the whole new one.
  export STORE        Print every report as JSON (an array of objects with "name",
                      "type" and "query", in name order), also while the service runs.
  import [--replace-all] STORE FILE
                      Add the reports of FILE (JSON as export prints it; - reads
                      standard input) to STORE, replacing those of the same name, in one
                      transaction; with --replace-all also delete every other report.
                      Every report is checked first (a non-empty name, a type of
                      table, progress or ratio); one bad report changes nothing. Needs
                      the file's lock: stop the service first. Creates STORE if absent.
  help                This text (also -h, --help).

Run as root, backup and import give a file that they create the owner and group
of the folder it is in, so that a service running as that folder's owner (in its
state folder) can open it.

Exit statuses:
  0  success
  1  the store file is damaged
  2  usage error
  3  the store file is busy: another process holds its lock, or commits kept
     changing it during a copy
  4  I/O error: a file could not be opened, read, written or synced
  5  invalid reports: the import file is not valid, or a report cannot be
     written as JSON
)";

enum Status { kOk = 0, kDamaged = 1, kUsageError = 2, kBusy = 3, kIOFailure = 4, kInvalidReports = 5 };

int usageError(const std::string& what) {
  std::cerr << "merovane-store: " << what << "\n\n" << kUsage;
  return kUsageError;
}

// Prints the failure and gives the exit status its kind stands for. The kind is the one the
// failing call gave; a failure made without a kind counts as an I/O failure, the general one.
int fail(const std::string& command, const Error& err) {
  std::cerr << "merovane-store " << command << ": " << err.message() << "\n";
  switch (err.kind()) {
    case ErrorKind::kCorruption: return kDamaged;
    case ErrorKind::kBusy: return kBusy;
    case ErrorKind::kInvalidArgument: return kInvalidReports;
    default: return kIOFailure;
  }
}

std::string sysError() { return std::strerror(errno); }

// Opens a store file read-only under a shared lock, waiting up to a second for a writer.
Result<std::unique_ptr<kvstore::DB>> openReadOnly(const std::string& path) {
  kvstore::Options opts;
  opts.read_only = true;
  opts.lock_timeout = std::chrono::seconds(1);
  auto db = kvstore::DB::Open(path, 0640, opts);
  if (db.err.Is(ErrorKind::kBusy))
    db.err = Error::Busy(path + " is held by another process (" + db.err.message() + ")");
  return db;
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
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

Error dumpBucket(kvstore::Bucket& b, int depth) {
  return b.ForEach([&](std::string_view k, std::string_view v) -> Error {
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    if (v.data() == nullptr) {
      std::printf("%s%s/ (bucket)\n", indent.c_str(), printable(k).c_str());
      kvstore::Bucket* child = b.Nested(k);
      if (!child) return Error::Corruption("bucket " + printable(k) + " cannot be opened");
      return dumpBucket(*child, depth + 1);
    }
    std::printf("%s%s %zu bytes\n", indent.c_str(), printable(k).c_str(), v.size());
    return {};
  });
}

// check and dump: both read the file under its lock.
int inspect(const std::string& command, const std::string& path) {
  auto db = openReadOnly(path);
  if (db.err) return fail(command, db.err);
  int status = kOk;
  Error err = db.value->View([&](kvstore::Tx& tx) -> Error {
    if (command == "check") {
      std::vector<std::string> problems = kvstore::Check(tx);
      for (const std::string& p : problems) std::printf("%s\n", p.c_str());
      if (!problems.empty()) {
        status = kDamaged;
        return {};
      }
      std::printf("ok: transaction %llu\n", static_cast<unsigned long long>(tx.ID()));
      return {};
    }
    return tx.ForEach([&](std::string_view name, kvstore::Bucket& b) -> Error {
      std::printf("%s/ (bucket)\n", printable(name).c_str());
      return dumpBucket(b, 1);
    });
  });
  if (err) status = fail(command, err);
  if (Error cerr = db.value->Close()) status = fail(command, cerr);
  return status;
}

// The reports of a consistent copy of the store file, ordered by name.
Result<std::vector<Report>> readReports(const std::string& path) {
  Result<std::vector<Report>> result;
  // The copy lives in memory, under a name that the store can open.
  const int fd = ::memfd_create("merovane-export", MFD_CLOEXEC);
  if (fd < 0) {
    result.err = Error::IOError("memfd_create: " + sysError());
    return result;
  }
  auto copied = kvstore::CopyLastCommit(path, fd);
  if (copied.err) {
    ::close(fd);
    result.err = copied.err;
    return result;
  }
  auto db = openReadOnly("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (db.err) {
    result.err = db.err;
    return result;
  }
  store::Store reports(std::move(db.value));
  // Unlike the service's reading, every record must decode, and a record's identifier is its
  // key: a damaged entry is named by its key.
  result.err = reports.ForEachEntry(Report().Bucket(), [&](std::string_view key, std::string_view value) -> Error {
    if (value.data() == nullptr)
      return Error::Corruption("a nested bucket " + printable(key) + " among the reports");
    Report r;
    if (Error e = store::decodeModel(value, r))
      return Error::Corruption("report " + printable(key) + ": " + e.message());
    r.Id = std::string(key);
    result.value.push_back(std::move(r));
    return Error();
  });
  if (Error cerr = reports.Close(); cerr && !result.err) result.err = cerr;
  std::sort(result.value.begin(), result.value.end(),
            [](const Report& a, const Report& b) { return a.Name < b.Name; });
  return result;
}

int exportReports(const std::string& path) {
  auto reports = readReports(path);
  if (reports.err) return fail("export", reports.err);
  std::vector<ReportText> texts;
  for (const Report& r : reports.value) texts.push_back({r.Name, r.Type, r.Query});
  auto json = reportsToJson(texts);
  if (json.err) return fail("export", json.err);
  if (std::fwrite(json.value.data(), 1, json.value.size(), stdout) != json.value.size() ||
      std::fflush(stdout) != 0)
    return fail("export", Error::IOError("writing to standard output: " + sysError()));
  return kOk;
}

// Removes a temporary file unless told that it has been renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

Error syncDirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::IOError("open " + dir + ": " + sysError());
  const int rc = ::fsync(fd);
  const std::string why = sysError();
  ::close(fd);
  if (rc != 0) return Error::IOError("sync " + dir + ": " + why);
  return {};
}

// Run as root, gives the file of fd, which the tool has just created at path, the owner and
// group of the folder it is in: a service that runs as that folder's owner (systemd's dynamic
// user owns its state folder, and fixes the ownership of what is inside only when the folder
// itself is not its own) can then open it. Nothing changes for anyone else.
Error giveToFolderOwner(int fd, const std::string& path) {
  if (::geteuid() != 0) return {};
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Error::IOError("stat " + dir + ": " + sysError());
  if (::fchown(fd, st.st_uid, st.st_gid) != 0) return Error::IOError("chown " + path + ": " + sysError());
  return {};
}

// Run as root, creates the store file at path when there is none, owned as giveToFolderOwner
// says, for the store to fill in. Anything in the way is left for the store to report.
Error createForFolderOwner(const std::string& path) {
  if (::geteuid() != 0) return {};
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return {};
  Error err = giveToFolderOwner(fd, path);
  ::close(fd);
  if (err) ::unlink(path.c_str());
  return err;
}

int backup(const std::string& source, const std::string& target) {
  struct stat src, dst;
  if (::stat(source.c_str(), &src) != 0)
    return fail("backup", Error::IOError("stat " + source + ": " + sysError()));
  if (::stat(target.c_str(), &dst) == 0) {
    if (src.st_dev == dst.st_dev && src.st_ino == dst.st_ino)
      return usageError("backup: the copy " + target + " is the store file itself");
    if (S_ISDIR(dst.st_mode)) return usageError("backup: " + target + " is a folder; name the copy's file");
  }

  std::string tmp = target + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("backup", Error::IOError("create " + tmp + ": " + sysError()));
  TempFileGuard guard(tmp);
  auto closeAndFail = [&](const Error& err) {
    ::close(fd);
    return fail("backup", err);
  };
  if (Error err = giveToFolderOwner(fd, tmp)) return closeAndFail(err);
  if (::fchmod(fd, src.st_mode & 0777) != 0) return closeAndFail(Error::IOError("chmod " + tmp + ": " + sysError()));
  auto copied = kvstore::CopyLastCommit(source, fd);
  if (copied.err) return closeAndFail(copied.err);

  // The copy must be a sound store file before it takes the place of an older one.
  {
    auto db = openReadOnly(tmp);
    if (db.err) return closeAndFail(db.err);
    std::vector<std::string> problems;
    Error err = db.value->View([&](kvstore::Tx& tx) -> Error {
      problems = kvstore::Check(tx);
      return Error();
    });
    Error closed = db.value->Close();
    if (err) return closeAndFail(err);
    if (closed) return closeAndFail(closed);
    if (!problems.empty())
      return closeAndFail(Error::Corruption("the copy of transaction " + std::to_string(copied.value.txid) +
                                            " fails the check: " + problems.front()));
  }
  if (::fsync(fd) != 0) return closeAndFail(Error::IOError("sync " + tmp + ": " + sysError()));
  if (::close(fd) != 0) return fail("backup", Error::IOError("close " + tmp + ": " + sysError()));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail("backup", Error::IOError("rename " + tmp + " to " + target + ": " + sysError()));
  guard.Keep();
  if (Error err = syncDirectoryOf(target)) return fail("backup", err);
  std::printf("backup: transaction %llu of %s (%llu pages of %u bytes) copied to %s",
              static_cast<unsigned long long>(copied.value.txid), source.c_str(),
              static_cast<unsigned long long>(copied.value.pages), copied.value.page_size, target.c_str());
  // Saves that landed during a copy made it start over.
  if (copied.value.attempts > 1) std::printf(" (%u attempts)", copied.value.attempts);
  std::printf("\n");
  return kOk;
}

// Reads fd to its end; a failed read (a folder, an I/O error) is an error that names `what`.
Result<std::string> readAll(int fd, const std::string& what) {
  Result<std::string> result;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      result.value.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      result.err = Error::IOError("read " + what + ": " + sysError());
      break;
    }
  }
  return result;
}

Result<std::string> readInput(const std::string& file) {
  if (file == "-") return readAll(STDIN_FILENO, "standard input");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::IOError("open " + file + ": " + sysError())};
  auto result = readAll(fd, file);
  ::close(fd);
  return result;
}

int importReports(const std::string& path, const std::string& file, bool replaceAll) {
  auto text = readInput(file);
  if (text.err) return fail("import", text.err);
  auto parsed = reportsFromJson(text.value);
  if (parsed.err) return fail("import", Error(parsed.err.kind(), file + ": " + parsed.err.message()));
  Result<std::vector<Report>> reports;
  for (ReportText& t : parsed.value)
    reports.value.emplace_back("", std::move(t.name), std::move(t.type), std::move(t.query));

  // Every report is judged before the store is touched, as the report form judges it.
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < reports.value.size(); i++) {
    const Report& r = reports.value[i];
    const std::string which = "report " + std::to_string(i + 1) + " (name " + text::quote(r.Name.substr(0, 60)) + ")";
    if (Error err = r.Validate()) return fail("import", Error(err.kind(), file + ": " + which + ": " + err.message()));
    auto [at, fresh] = seen.emplace(r.Name, i + 1);
    if (!fresh)
      return fail("import", Error::InvalidArgument(file + ": " + which + ": the same name as report " +
                                                   std::to_string(at->second)));
  }

  if (Error err = createForFolderOwner(path)) return fail("import", err);
  store::Store reportStore;
  if (Error err = reportStore.Open(path)) {
    if (err.Is(ErrorKind::kBusy))
      err = Error::Busy(path + " is held by another process (" + err.message() +
                        "); stop the service before importing");
    return fail("import", err);
  }
  std::vector<store::Model*> ms;
  for (Report& r : reports.value) ms.push_back(&r);
  auto counts = reportStore.PutAll(Report(), ms, replaceAll);
  Error closed = reportStore.Close();
  if (counts.err) return fail("import", counts.err);
  if (closed) return fail("import", closed);
  std::printf("import: %zu reports: %zu added, %zu changed, %zu unchanged, %zu deleted\n", reports.value.size(),
              counts.value.added, counts.value.changed, counts.value.unchanged, counts.value.deleted);
  return kOk;
}

int run(std::vector<std::string> args) {
  if (args.empty()) return usageError("a command is needed");
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "help" || command == "-h" || command == "--help") {
    std::cout << kUsage;
    return kOk;
  }
  if (command == "check" || command == "dump") {
    if (args.size() != 1) return usageError(command + " takes one store file");
    return inspect(command, args[0]);
  }
  if (command == "backup") {
    if (args.size() != 2) return usageError("backup takes a store file and the name of its copy");
    return backup(args[0], args[1]);
  }
  if (command == "export") {
    if (args.size() != 1) return usageError("export takes one store file");
    return exportReports(args[0]);
  }
  if (command == "import") {
    bool replaceAll = false;
    std::vector<std::string> files;
    for (const std::string& a : args) {
      if (a == "--replace-all") replaceAll = true;
      else if (a.size() > 1 && a[0] == '-') return usageError("import: unknown option " + a);
      else files.push_back(a);
    }
    if (files.size() != 2) return usageError("import takes a store file and a JSON file");
    return importReports(files[0], files[1], replaceAll);
  }
  return usageError("unknown command " + command);
}

}  // namespace
}  // namespace merovane::storetool

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return merovane::storetool::run(std::move(args));
}
