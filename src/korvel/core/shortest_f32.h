// The shortest decimal that reads back as a given float, worked out from the
// float's bits with one 64-bit multiply per interval bound rather than by
// printing text and reading it back. The digits are those std::to_chars
// prints: the fewest that round-trip, the closest of those to the exact
// value, ties to an even last digit.
#pragma once

#include <cstdint>

namespace korvel::float_text {

struct ShortestF32 {
  uint32_t digits;  // no trailing zeros; 0 only for a zero
  int exponent;     // the value is digits * 10^exponent
};

// `v` must be finite; its sign is ignored.
ShortestF32 shortest_f32(float v);

}  // namespace korvel::float_text
