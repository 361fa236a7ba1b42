// Debug-text building blocks shared by the error and value types.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Appends s between double quotes. A quote or backslash gets a backslash;
// NUL, tab, carriage return and line feed become \0, \t, \r and \n; a
// character that is not printable (general categories Cc, Cf, Cs, Co, Cn,
// Zl, Zp, and Zs other than the space) or that extends the preceding one
// (Grapheme_Extend) becomes \u{hex}; every other character stays as itself.
// A byte that is not well-formed UTF-8 becomes \x followed by two hex digits.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace korvel
