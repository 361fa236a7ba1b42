// Saturating u64 arithmetic for byte counts: budgets and weights clamp at
// the largest u64 instead of wrapping, so an oversized figure always compares
// as "too big" rather than as a small number.
#pragma once

#include <cstdint>
#include <limits>

namespace korvel {

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

constexpr uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

constexpr uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

}  // namespace korvel
