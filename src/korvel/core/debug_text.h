// Debug-text building blocks shared by the error and value types.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Appends s between double quotes, escaping quotes, backslashes and control
// characters (C0, DEL and C1) with a backslash (\t, \r, \n, \0, otherwise \u{hex}).
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace korvel
