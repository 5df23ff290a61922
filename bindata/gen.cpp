// Build-time generator of the built-in files. Writes a C++ source that defines
// - merovane::bindata::kStreams: each NAME compressed into a gzip stream (zero modification
//   time, fixed settings, so the same sources always give the same bytes);
// - merovane::bindata::kLibraryFiles: the browser libraries' files listed in MANIFEST, as they
//   are and, where that is clearly smaller, gzip-compressed, each with its content type and
//   entity tag.
// It fails when a library file's SHA-384 (HASHES, written by hash_files.cmake) differs from the
// value pinned in MANIFEST, or when a page (a NAME ending in .html) loads a library file from
// the content-delivery network with an integrity value other than the pinned one, or one that
// is not built in.
//
// Usage: bindata_gen OUTPUT.cpp SOURCE_ROOT MANIFEST HASHES NAME...
// Each NAME (e.g. "bindata/error.html") is read from SOURCE_ROOT/NAME and stored under NAME;
// library files are read from the folder of MANIFEST.

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

bool gzip(const std::string& input, std::string& out) {
  z_stream zs{};
  // 15 + 16: a deflate window of 32 KiB inside a gzip wrapper; zlib writes a header with
  // modification time 0 and no file name.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, input.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// The CDN address prefix that the pages load the libraries from; what follows it is the path
// of the file in MANIFEST.
constexpr std::string_view kCdnPrefix = "https://cdn.jsdelivr.net/npm/";

struct LibraryFile {
  std::string path;         // e.g. "bootstrap@3.3.5/dist/css/bootstrap.min.css"
  std::string integrity;    // "sha384-" and the base64 of the digest
  std::string contentType;
};

// The lower-case hexadecimal form of a base64 text, or nothing when it is not base64.
bool base64ToHex(std::string_view b64, std::string& hex) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  hex.clear();
  for (unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return true;
}

// Reads MANIFEST: "PATH sha384-BASE64 CONTENT TYPE..." per line; "#" lines and empty lines are
// skipped.
bool readManifest(const std::string& text, std::vector<LibraryFile>& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    LibraryFile f;
    fields >> f.path >> f.integrity;
    std::getline(fields >> std::ws, f.contentType);
    if (f.path.empty() || f.integrity.rfind("sha384-", 0) != 0 || f.contentType.empty()) {
      std::cerr << "bindata_gen: malformed manifest line: " << line << "\n";
      return false;
    }
    out.push_back(std::move(f));
  }
  return true;
}

// Every "<CDN prefix>PATH" ... integrity="VALUE" pair in a page, as PATH -> VALUE; an address
// without an integrity attribute in its element maps to the empty text.
std::vector<std::pair<std::string, std::string>> cdnReferences(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> refs;
  for (std::size_t at = page.find(kCdnPrefix); at != std::string::npos;
       at = page.find(kCdnPrefix, at + 1)) {
    const std::size_t start = at + kCdnPrefix.size();
    const std::size_t end = page.find('"', start);
    const std::size_t close = page.find('>', start);
    if (end == std::string::npos || close == std::string::npos) break;
    std::string integrity;
    const std::size_t attr = page.find("integrity=\"", end);
    if (attr != std::string::npos && attr < close) {
      const std::size_t vstart = attr + 11;
      integrity = page.substr(vstart, page.find('"', vstart) - vstart);
    }
    refs.emplace_back(page.substr(start, end - start), integrity);
  }
  return refs;
}

void writeArray(std::ostringstream& src, const std::string& id, const std::string& bytes) {
  src << "const unsigned char " << id << "[] = {";
  for (std::size_t j = 0; j < bytes.size(); ++j) {
    if (j % 16 == 0) src << "\n   ";
    src << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[j])) << ',';
  }
  src << "\n};\n\n";
}

std::string identifier(const std::string& name) {
  std::string id = "k_";
  for (char c : name) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: bindata_gen OUTPUT.cpp SOURCE_ROOT MANIFEST HASHES NAME...\n";
    return 2;
  }
  const std::string output = argv[1];
  const std::string root = argv[2];
  const std::string manifestPath = argv[3];
  const std::string libraryDir = manifestPath.substr(0, manifestPath.rfind('/') + 1);

  std::string manifestText, hashesText;
  std::vector<LibraryFile> libraries;
  if (!readFile(manifestPath, manifestText) || !readFile(argv[4], hashesText)) {
    std::cerr << "bindata_gen: cannot read " << manifestPath << " or " << argv[4] << "\n";
    return 1;
  }
  if (!readManifest(manifestText, libraries)) return 1;
  std::map<std::string, std::string> actualHex;  // path -> SHA-384 of its bytes
  {
    std::istringstream in(hashesText);
    std::string hex, path;
    while (in >> hex >> path) actualHex[path] = hex;
  }
  std::map<std::string, std::string> pinned;  // path -> integrity
  for (const auto& f : libraries) {
    std::string pinnedHex;
    if (!base64ToHex(f.integrity.substr(7), pinnedHex) || pinnedHex != actualHex[f.path]) {
      std::cerr << "bindata_gen: " << libraryDir << f.path
                << " does not match its pinned hash " << f.integrity << "\n";
      return 1;
    }
    pinned[f.path] = f.integrity;
  }

  std::ostringstream src;
  src << "// Generated by bindata/gen.cpp from the files of bindata/. Do not edit.\n"
      << "#include \"bindata/streams.h\"\n\n"
      << "namespace merovane::bindata {\nnamespace {\n";
  std::vector<std::string> names;
  for (int i = 5; i < argc; ++i) {
    std::string name = argv[i];
    std::string content, packed;
    if (!readFile(root + "/" + name, content)) {
      std::cerr << "bindata_gen: cannot read " << root << "/" << name << "\n";
      return 1;
    }
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0) {
      for (const auto& [path, integrity] : cdnReferences(content)) {
        const auto it = pinned.find(path);
        if (it == pinned.end() || it->second != integrity) {
          std::cerr << "bindata_gen: " << name << " loads " << kCdnPrefix << path
                    << " with integrity \"" << integrity << "\", but the built-in copy is "
                    << (it == pinned.end() ? std::string("missing") : it->second) << "\n";
          return 1;
        }
      }
    }
    if (!gzip(content, packed)) {
      std::cerr << "bindata_gen: cannot compress " << name << "\n";
      return 1;
    }
    src << "// " << name << ": " << content.size() << " bytes\n";
    writeArray(src, identifier(name), packed);
    names.push_back(name);
  }

  // Library files: the bytes as they are, and a gzip copy where it saves at least a tenth
  // (fonts in WOFF and WOFF2 are compressed already).
  std::vector<bool> hasGzip;
  for (const auto& f : libraries) {
    std::string content, packed;
    if (!readFile(libraryDir + f.path, content) || !gzip(content, packed)) {
      std::cerr << "bindata_gen: cannot read or compress " << libraryDir << f.path << "\n";
      return 1;
    }
    const std::string id = identifier(f.path);
    src << "// " << f.path << ": " << content.size() << " bytes\n";
    writeArray(src, id, content);
    hasGzip.push_back(packed.size() * 10 <= content.size() * 9);
    if (hasGzip.back()) writeArray(src, id + "_gz", packed);
  }

  src << "}  // namespace\n\nconst Stream kStreams[] = {\n";
  for (const auto& name : names) {
    src << "    {\"" << name << "\", " << identifier(name) << ", sizeof " << identifier(name)
        << "},\n";
  }
  src << "};\nconst std::size_t kStreamCount = " << names.size() << ";\n\n";

  src << "const LibraryFile kLibraryFiles[] = {\n";
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    const auto& f = libraries[i];
    const std::string id = identifier(f.path);
    // The entity tag: the first 64 bits of the file's SHA-384, which changes with its bytes.
    const std::string etag = "\\\"" + actualHex[f.path].substr(0, 16) + "\\\"";
    src << "    {\"npm/" << f.path << "\", \"" << f.contentType << "\", \"" << etag << "\", "
        << id << ", sizeof " << id << ", "
        << (hasGzip[i] ? id + "_gz, sizeof " + id + "_gz" : std::string("nullptr, 0")) << "},\n";
  }
  src << "};\nconst std::size_t kLibraryFileCount = " << libraries.size() << ";\n\n"
      << "}  // namespace merovane::bindata\n";

  // Rewrite the output only when it changes, so that an unchanged table compiles once.
  std::string previous;
  if (readFile(output, previous) && previous == src.str()) return 0;
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << src.str();
  out.close();
  if (!out) {
    std::cerr << "bindata_gen: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
