// Appenders of compact JSON text: strings with the engine's escaping rules,
// integers, and floats in their shortest round-trip form. Every JSON writer
// of the engine (tagged values, write records, catalog records) builds its
// text with these, into a std::string the caller owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::json {

// Between double quotes; '"' and '\' get a backslash, 0x08 0x09 0x0A 0x0C
// 0x0D become \b \t \n \f \r, other bytes below 0x20 \u00xx (lower-case
// hex); every other byte, '/', 0x7F and all non-ASCII included, is copied.
void append_string(std::string& out, std::string_view s);

void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);

// Shortest round-trip text: fixed notation for decimal exponents -5..15
// (f64) or -6..12 (f32), else d[.ddd]e+X / e-X; always a point or an 'e'.
// A value that is not finite has no JSON number and is written as null.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

inline void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void append_null(std::string& out) { out += "null"; }

}  // namespace korvel::json
