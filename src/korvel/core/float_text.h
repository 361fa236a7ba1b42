// Shortest round-trip float texts in the layouts the system's formats fix.
// Doubles use std::to_chars, floats shortest_f32 (the same digits); never
// printf, which is locale-dependent and not shortest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::float_text {

// Tagged-JSON forms: fixed notation when the decimal exponent lies in
// [-5, 15] (f64) or [-6, 12] (f32), else d[.ddd]e+X / e-X. Always contains a
// point or an 'e'. The value must be finite.
void append_f64_json(std::string& out, double v);
void append_f32_json(std::string& out, float v);

// The reader's description of a number it met (as in "floating point
// `1e16`"): fixed notation when the decimal exponent lies in [-5, 15], else
// d[.ddd]e16 / e-7 without a plus sign; whole numbers get ".0".
void append_f64_shortest(std::string& out, double v);

// Debug forms: fixed notation for 1e-4 <= |x| < 1e16, else exponent form
// without a plus sign (1e16, 2.5e-5); whole numbers get ".0"; non-finite
// values are NaN, inf and -inf.
void append_f64_debug(std::string& out, double v);

// Fixed notation only, with the fewest digits that read back as the same
// value (0.1, 0.000001, 123.456); no exponent however large or small the
// value, so whole values show all their digits (1e21 gives
// "1000000000000000000000") and no ".0". The value must be finite.
void append_f64_fixed(std::string& out, double v);
void append_f32_debug(std::string& out, float v);

// Writes a non-finite value as the debug forms do (NaN, inf, -inf) and
// returns true; writes nothing for a finite value and returns false.
bool append_non_finite(std::string& out, double v);

// Reads a decimal number: an optional sign, then digits with an optional
// fraction (either side of the point may be empty, not both) and an
// optional exponent, or "inf", "infinity" or "nan" in any letter case.
// Magnitudes beyond the double range give infinity, tiny ones zero; any
// other text gives nullopt.
std::optional<double> parse_decimal(std::string_view text);

// For decimal number text whose value lies outside the double range: true
// when its magnitude is too large rather than too small (from_chars does
// not tell the two apart). `text` has at most a leading '-', digits with an
// optional point and exponent, and a non-zero digit.
bool magnitude_overflows(std::string_view text);

}  // namespace korvel::float_text
