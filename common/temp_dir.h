#pragma once
// A test helper: a fresh folder under /tmp, removed with everything in it when the helper goes
// away. /tmp rather than $TMPDIR keeps paths short enough for Unix-domain socket addresses.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace merovane::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/merovane-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed for /tmp/merovane-test-XXXXXX");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;  // a destructor must not throw; a leftover folder is harmless
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder.
  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace merovane::testing
