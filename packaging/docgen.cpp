// Build-time generator of the documents made from the project's Markdown files (see docs.h).
//
// Usage:
//   docgen changelog CHANGELOG.md PACKAGE VERSION MAINTAINER OUTPUT
//     The Debian changelog; fails unless the newest release is VERSION, so that the package
//     cannot carry a version its changelog does not describe.
//   docgen man TEMPLATE README.md CHANGELOG.md VERSION OUTPUT
//     A manual page from its template (see fillManPage), dated by the release VERSION of
//     CHANGELOG.md.
// On failure it prints the reason, naming the file, and leaves no output behind.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "packaging/docs.h"

namespace {

using merovane::Error;
using merovane::Result;
namespace docs = merovane::docs;

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Error::IOError("cannot open " + path)};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {{}, Error::IOError("cannot read " + path)};
  return {ss.str(), {}};
}

int writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "docgen: cannot write " << path << "\n";
    std::remove(path.c_str());
    return 1;
  }
  return 0;
}

int failed(const std::string& file, const Error& err) {
  std::cerr << "docgen: " << file << ": " << err.message() << "\n";
  return 1;
}

// The releases of the changelog at path.
Result<std::vector<docs::Release>> releasesOf(const std::string& path) {
  auto text = readFile(path);
  if (text.err) return {{}, text.err};
  return docs::parseChangelog(text.value);
}

int changelog(const std::vector<std::string>& a) {
  const std::string &source = a[0], &package = a[1], &version = a[2], &maintainer = a[3], &output = a[4];
  auto releases = releasesOf(source);
  if (releases.err) return failed(source, releases.err);
  if (releases.value.empty() || releases.value.front().version != version) {
    return failed(source, Error("the newest release must be " + version + ", the version being built, not " +
                                (releases.value.empty() ? "none" : releases.value.front().version)));
  }
  return writeFile(output, docs::debianChangelog(releases.value, package, maintainer));
}

int man(const std::vector<std::string>& a) {
  const std::string &tmplPath = a[0], &readmePath = a[1], &changelogPath = a[2], &version = a[3], &output = a[4];
  auto releases = releasesOf(changelogPath);
  if (releases.err) return failed(changelogPath, releases.err);
  std::string date;
  for (const docs::Release& r : releases.value) {
    if (r.version == version) date = r.date;
  }
  if (date.empty()) return failed(changelogPath, Error("no release " + version));
  auto tmpl = readFile(tmplPath);
  if (tmpl.err) return failed(tmplPath, tmpl.err);
  auto readme = readFile(readmePath);
  if (readme.err) return failed(readmePath, readme.err);
  auto page = docs::fillManPage(tmpl.value, readme.value, version, date);
  if (page.err) return failed(tmplPath, page.err);
  return writeFile(output, page.value);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "changelog") return changelog({args.begin() + 1, args.end()});
  if (args.size() == 6 && args[0] == "man") return man({args.begin() + 1, args.end()});
  std::cerr << "usage: docgen changelog CHANGELOG.md PACKAGE VERSION MAINTAINER OUTPUT\n"
               "       docgen man TEMPLATE README.md CHANGELOG.md VERSION OUTPUT\n";
  return 2;
}
