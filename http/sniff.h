#pragma once
// The content type of a response body that its handler did not name, derived from the first
// bytes of the body (HTML, XML, PDF, common images, plain text, else binary).

#include <string>
#include <string_view>

namespace merovane::http {

std::string DetectContentType(std::string_view data);

}  // namespace merovane::http
