#pragma once
// Query-parameter lookups on a bare request.

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace merovane::rest {

// The first value of the query parameter `key`; empty when absent or when any pair of the query
// holds a malformed escape.
std::string GetUrlVar(const http::Request& r, std::string_view key);
// Every value of `key` in order; empty when absent or when the query does not decode.
std::vector<std::string> GetUrlVars(const http::Request& r, std::string_view key);

}  // namespace merovane::rest
