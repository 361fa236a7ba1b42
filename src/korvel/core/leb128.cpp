/*
 * Encodes a uint64_t as groups of seven bits, lowest first, with a byte's high bit marking that
 * more follow, and decodes it with bounds and overflow checks.
 */
#include "korvel/core/leb128.h"

#include <bit>

namespace korvel::leb128 {

size_t encoded_size(uint64_t v) {
  size_t bits = v == 0 ? 1 : 64 - static_cast<size_t>(std::countl_zero(v));
  return (bits + 6) / 7;
}

void append(std::string& out, uint64_t v) {
  // 300 becomes AC 02: the low seven bits, 2C, with the high bit set, then 2.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

Result<Decoded, DecodeFault> decode(std::span<const uint8_t> bytes, size_t pos) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxBytes; ++i) {
    // Testing pos first keeps the subtraction from wrapping when pos lies past the end.
    if (pos >= bytes.size() || bytes.size() - pos <= i) return unexpected(DecodeFault::Truncated);
    const uint8_t b = bytes[pos + i];
    if (i == kMaxBytes - 1) {
      // Only bit 63 is left for the tenth group.
      if ((b & 0x7F) > 1) return unexpected(DecodeFault::TopBitsBeyond63);
      if (b & 0x80) return unexpected(DecodeFault::TooLong);
    }
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return Decoded{value, i + 1};
  }
  return unexpected(DecodeFault::TooLong);  // not reached: the tenth byte returns above
}

}  // namespace korvel::leb128
