// The quoted, escaped rendering of a text that diagnostics use for a value ("a\"b" for a"b):
// short escapes for quote, backslash, newline, carriage return, tab and NUL; \u{hex} for
// characters that print as nothing or as blank space (controls, format characters, separators
// other than the plain space, private-use characters and noncharacters); everything else as is.
// Text that is not UTF-8 is rendered one character per byte. Pure; never throws.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::base {

std::string debug_quoted(std::string_view text);

}  // namespace tavrel::base
