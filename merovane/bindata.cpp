/*
 * Serves the built-in files from compressed bytes linked into the executable. Asset turns
 * backslashes into slashes, looks the name up in _bindata and calls its accessor. Each accessor
 * goes through readBuiltin, which finds the raw stream by name and hands it to bindata_read.
 * bindata_read walks the gzip members in order: readHeader moves pos to each member's deflate
 * data, and inflateMember inflates it into one shared output string and checks that member's
 * trailer. Every reader error is wrapped once by readFail, and nothing is cached between calls;
 * FindLibraryFile instead builds a static map once and returns pointers into it.
 */
#include "merovane/bindata.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "bindata/streams.h"
#include "merovane/bindata_table.h"
#include "text/quote.h"

namespace merovane {

namespace {

// Gzip reading (RFC 1952) on top of zlib's raw inflate, so that each kind of damage gets its
// own message. Members may follow one another; each is checked against its CRC-32 and length.
constexpr const char* kErrHeader = "gzip: invalid header";
constexpr const char* kErrChecksum = "gzip: invalid checksum";
constexpr const char* kErrUnexpectedEOF = "unexpected EOF";

// Reads four bytes as a little-endian unsigned value, the byte order of the gzip trailer: bytes 01
// 02 03 04 give 0x04030201.
uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads a member header starting at pos; on success pos is the start of the deflate data.
Error readHeader(const unsigned char* data, size_t size, size_t& pos) {
  size_t p = pos;
  // Fewer than the ten fixed header bytes remain: none at all reads as plain "EOF", a partial
  // header as unexpected EOF, so an empty input fails with "EOF".
  if (size - p < 10) return Error(size == p ? "EOF" : kErrUnexpectedEOF);
  if (data[p] != 0x1f || data[p + 1] != 0x8b || data[p + 2] != 8) return Error(kErrHeader);
  const unsigned flags = data[p + 3];
  if (flags & 0xe0) return Error(kErrHeader);  // reserved bits
  // Kept for the header CRC, which covers every header byte from here up to the CRC field itself.
  size_t start = p;
  p += 10;
  if (flags & 0x04) {  // FEXTRA
    if (size - p < 2) return Error(kErrUnexpectedEOF);
    // The extra field's length is two little-endian bytes, and the field is then skipped whole.
    size_t xlen = data[p] | size_t{data[p + 1]} << 8;
    p += 2;
    if (size - p < xlen) return Error(kErrUnexpectedEOF);
    p += xlen;
  }
  for (unsigned bit : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if (flags & bit) {
      // Searches only the remaining bytes; p then lands just past the terminating zero, and a name
      // or comment without one fails as unexpected EOF.
      const void* nul = std::memchr(data + p, 0, size - p);
      if (!nul) return Error(kErrUnexpectedEOF);
      p = static_cast<const unsigned char*>(nul) - data + 1;
    }
  }
  if (flags & 0x02) {  // FHCRC: the low 16 bits of the header's CRC-32
    if (size - p < 2) return Error(kErrUnexpectedEOF);
    uLong crc = crc32(0L, data + start, static_cast<uInt>(p - start));
    if ((crc & 0xffff) != (data[p] | unsigned{data[p + 1]} << 8)) return Error(kErrHeader);
    p += 2;
  }
  pos = p;
  return {};
}

// Inflates one member's deflate data from pos, appending to out, then checks its trailer.
Error inflateMember(const unsigned char* data, size_t size, size_t& pos, std::string& out) {
  z_stream zs{};
  // Negative window bits select raw deflate in zlib, because the gzip header and trailer are
  // parsed here instead.
  if (inflateInit2(&zs, -15) != Z_OK) return Error("flate: cannot initialise");
  const size_t before = out.size();
  zs.next_in = const_cast<Bytef*>(data + pos);
  zs.avail_in = static_cast<uInt>(size - pos);
  unsigned char chunk[16384];
  int rc = Z_OK;
  while (true) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Appends what this round produced before rc is looked at, so a failing member's partial
    // output is already in out; the caller drops out along with the error.
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // With the input used up and inflate unable to go further, the member was cut short; any other
    // failure means the deflate data itself is damaged.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Error(kErrUnexpectedEOF);
    }
    std::string msg = "flate: corrupt input";
    if (zs.msg) msg += std::string(": ") + zs.msg;
    inflateEnd(&zs);
    return Error(msg);
  }
  // Inflate stops at the end of the deflate stream, so the unread input is the trailer plus any
  // later members, and pos moves onto the trailer.
  size_t consumed = (size - pos) - zs.avail_in;
  inflateEnd(&zs);
  pos += consumed;
  if (size - pos < 8) return Error(kErrUnexpectedEOF);
  const size_t produced = out.size() - before;
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes at most 4 GiB per call; built-in files are far smaller, but stay correct.
  for (size_t off = 0; off < produced;) {
    // Chunks of at most 1 GiB keep each length within zlib's uInt.
    size_t n = std::min<size_t>(produced - off, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + before + off),
                static_cast<uInt>(n));
    off += n;
  }
  // The trailer holds the CRC-32 and then the length modulo 2^32, hence the truncating casts.
  if (le32(data + pos) != static_cast<uint32_t>(crc) ||
      le32(data + pos + 4) != static_cast<uint32_t>(produced)) {
    return Error(kErrChecksum);
  }
  pos += 8;
  return {};
}

Error readFail(std::string_view name, const Error& err) {
  return Error("Read " + text::quote(name) + ": " + err.message());
}

const bindata::Stream* findStream(std::string_view name) {
  for (size_t i = 0; i < bindata::kStreamCount; ++i) {
    if (name == bindata::kStreams[i].name) return &bindata::kStreams[i];
  }
  return nullptr;
}

Result<std::unique_ptr<asset>> readBuiltin(const char* name) {
  const bindata::Stream* s = findStream(name);
  // An unknown name reports as EOF, wrapped by readFail like a reader error.
  if (!s) return {nullptr, readFail(name, Error("EOF"))};
  auto r = bindata_read(
      std::string_view(reinterpret_cast<const char*>(s->data), s->size), name);
  if (r.err) return {nullptr, r.err};
  return {std::make_unique<asset>(asset{std::move(r.value)}), {}};
}

}  // namespace

Result<std::string> bindata_read(std::string_view data, std::string_view name) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const size_t size = data.size();
  size_t pos = 0;
  if (Error err = readHeader(bytes, size, pos)) return {{}, readFail(name, err)};
  std::string out;
  while (true) {
    if (Error err = inflateMember(bytes, size, pos, out)) return {{}, readFail(name, err)};
    // Ending exactly after a trailer stops the loop; any other leftover bytes are read as a
    // further member, so stray data fails in readHeader.
    if (pos == size) break;
    // Another member follows.
    if (Error err = readHeader(bytes, size, pos)) return {{}, readFail(name, err)};
  }
  return {std::move(out), {}};
}

Result<std::unique_ptr<asset>> bindata_assets_fallback_js() {
  return readBuiltin("bindata/assets/fallback.js");
}
Result<std::unique_ptr<asset>> bindata_assets_script_js() {
  return readBuiltin("bindata/assets/script.js");
}
Result<std::unique_ptr<asset>> bindata_assets_style_css() {
  return readBuiltin("bindata/assets/style.css");
}
Result<std::unique_ptr<asset>> bindata_error_html() { return readBuiltin("bindata/error.html"); }
Result<std::unique_ptr<asset>> bindata_report_edit_html() {
  return readBuiltin("bindata/report_edit.html");
}
Result<std::unique_ptr<asset>> bindata_report_list_html() {
  return readBuiltin("bindata/report_list.html");
}
Result<std::unique_ptr<asset>> bindata_report_show_html() {
  return readBuiltin("bindata/report_show.html");
}

// std::map keeps the names in byte order, which is the order AssetNames returns.
const std::map<std::string, AssetAccessor> _bindata = {
    {"bindata/assets/fallback.js", bindata_assets_fallback_js},
    {"bindata/assets/script.js", bindata_assets_script_js},
    {"bindata/assets/style.css", bindata_assets_style_css},
    {"bindata/error.html", bindata_error_html},
    {"bindata/report_edit.html", bindata_report_edit_html},
    {"bindata/report_list.html", bindata_report_list_html},
    {"bindata/report_show.html", bindata_report_show_html},
};

std::vector<std::string> AssetNames() {
  std::vector<std::string> names;
  names.reserve(_bindata.size());
  for (const auto& entry : _bindata) names.push_back(entry.first);
  return names;
}

Result<std::string> Asset(std::string_view name) {
  std::string canonical(name);
  for (char& c : canonical) {
    if (c == '\\') c = '/';
  }
  auto it = _bindata.find(canonical);
  // Both messages carry the name as the caller gave it, not the canonical form.
  if (it == _bindata.end()) return {{}, Error("Asset " + std::string(name) + " not found")};
  auto r = it->second();
  if (r.err) {
    return {{}, Error("Asset " + std::string(name) + " can't read by error: " + r.err.message())};
  }
  return {std::move(r.value->bytes), {}};
}

const LibraryFile* FindLibraryFile(std::string_view path) {
  // Built on first use from the generated table, which is constant; C++ makes the first use
  // thread-safe.
  static const std::map<std::string_view, LibraryFile, std::less<>> files = [] {
    std::map<std::string_view, LibraryFile, std::less<>> m;
    for (std::size_t i = 0; i < bindata::kLibraryFileCount; ++i) {
      const bindata::LibraryFile& f = bindata::kLibraryFiles[i];
      // A null pointer becomes an empty view, which is how a file without a gzip copy shows.
      auto view = [](const unsigned char* p, std::size_t n) {
        return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
      };
      // emplace keeps the first entry when a path repeats; the keys view the table's own path
      // strings.
      m.emplace(f.path, LibraryFile{f.contentType, f.etag, view(f.data, f.size),
                                    view(f.gzip, f.gzipSize)});
    }
    return m;
  }();
  // The transparent comparator finds a string_view key without building a string.
  const auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

}  // namespace merovane
