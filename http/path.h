#pragma once
// Request paths: decoding of percent escapes, the clean form of a path, and escaping a path
// for a Location header.

#include <string>
#include <string_view>

namespace merovane::http {

// The clean form of a path: "/" for the empty path, a leading "/" added, repeated slashes
// collapsed, "." elements removed, each ".." removed with the element before it (dropped at
// the root); a trailing slash is kept unless the result is "/" alone.
std::string CleanPath(std::string_view p);

// Whether p is already its own clean form (CleanPath(p) == p), found without building it.
bool IsCleanPath(std::string_view p);

// Decodes %XX escapes of a path ("+" stays "+"). False on a malformed escape.
bool PathUnescape(std::string_view in, std::string& out);

// Escapes a decoded path for use in a URL: unreserved characters and "/", ":", "@", "&", "=",
// "+", "$", "," and ";" stay as they are, every other byte becomes %XX.
std::string EscapePath(std::string_view p);

// Escapes the characters that are special in HTML text and attribute values.
std::string HtmlEscape(std::string_view s);

}  // namespace merovane::http
