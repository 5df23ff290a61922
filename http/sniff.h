#pragma once
// The content type of a response body that its handler did not name, derived from the first
// bytes of the body (HTML, XML, PDF, common images, plain text, else binary).

#include <string_view>

namespace merovane::http {

// The type is a text of the program's own, valid for as long as it runs.
std::string_view DetectContentType(std::string_view data);

}  // namespace merovane::http
