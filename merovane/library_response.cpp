#include "merovane/library_response.h"

#include <charconv>

#include "common/ascii.h"

namespace merovane {

namespace {

// Calls each(item) for every comma-separated item of the field's values, trimmed; empty items
// (",,") are skipped.
template <class F>
void forEachItem(const std::vector<std::string>& values, F each) {
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = ascii::TrimOws(rest.substr(0, comma));
      if (!item.empty()) each(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// The quality of a coding item such as "gzip;q=0.5": 1 without a q parameter, 0 when it is
// malformed.
double quality(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    const std::string_view param = ascii::TrimOws(params.substr(0, semi));
    if (param.size() >= 2 && ascii::ToLower(param[0]) == 'q' && param[1] == '=') {
      const std::string_view v = param.substr(2);
      double q = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
      if (ec != std::errc() || end != v.data() + v.size() || q < 0 || q > 1) return 0;
      return q;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return 1;
}

}  // namespace

bool acceptsGzip(const std::vector<std::string>& acceptEncoding) {
  double named = -1;  // the quality given to gzip by name, or -1 when it is not named
  double any = -1;    // the quality of "*"
  forEachItem(acceptEncoding, [&](std::string_view item) {
    const std::size_t semi = item.find(';');
    const std::string_view coding = ascii::TrimOws(item.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : quality(item.substr(semi + 1));
    if (ascii::EqualsIgnoreCase(coding, "gzip") || ascii::EqualsIgnoreCase(coding, "x-gzip")) {
      named = std::max(named, q);
    } else if (coding == "*") {
      any = std::max(any, q);
    }
  });
  return named >= 0 ? named > 0 : any > 0;
}

bool matchesEntityTag(const std::vector<std::string>& ifNoneMatch, std::string_view etag,
                      std::string_view gzipEtag) {
  bool match = false;
  forEachItem(ifNoneMatch, [&](std::string_view tag) {
    if (tag == "*") {
      match = true;
      return;
    }
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (tag == etag || (!gzipEtag.empty() && tag == gzipEtag)) match = true;
  });
  return match;
}

LibraryAnswer answerLibraryFile(const LibraryFile& file,
                                const std::vector<std::string>& acceptEncoding,
                                const std::vector<std::string>& ifNoneMatch) {
  LibraryAnswer a;
  a.gzip = !file.gzip.empty() && acceptsGzip(acceptEncoding);
  // The compressed copy is another representation, so it has a tag of its own: the file's tag
  // with "-gzip" inside the quotes.
  const std::string gzipEtag =
      file.gzip.empty()
          ? std::string()
          : std::string(file.etag.substr(0, file.etag.size() - 1)) + "-gzip\"";
  a.etag = a.gzip ? gzipEtag : std::string(file.etag);
  if (matchesEntityTag(ifNoneMatch, file.etag, gzipEtag)) {
    a.status = 304;
    return a;
  }
  a.body = a.gzip ? file.gzip : file.bytes;
  return a;
}

}  // namespace merovane
