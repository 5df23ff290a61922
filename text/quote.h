#pragma once
// Quoting of strings for messages, in the %q form: the text in double quotes, with
// backslash escapes for quotes, backslashes and anything that does not print.

#include <string>
#include <string_view>

namespace merovane::text {

// Returns s in double quotes. Printable characters (letters, marks, numbers, punctuation,
// symbols and the ASCII space) appear as they are; '"' and '\' get a backslash; \a \b \f \n
// \r \t \v use their short escapes; other control characters print as \xhh, other
// non-printing characters as \uhhhh or \Uhhhhhhhh, and each byte that is not part of valid
// UTF-8 as \xhh.
std::string quote(std::string_view s);

// Whether the code point prints as itself inside quote().
bool isPrint(char32_t r);

}  // namespace merovane::text
