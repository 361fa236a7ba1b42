// Unsigned LEB128: seven value bits per byte, least significant group
// first, the high bit set on every byte but the last; a u64 takes 1 to 10
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "korvel/core/result.h"

namespace korvel::leb128 {

inline constexpr size_t kMaxBytes = 10;

// Number of bytes append() writes for v.
size_t encoded_size(uint64_t v);

void append(std::string& out, uint64_t v);

enum class DecodeFault {
  Truncated,       // the input ends before the last byte
  TopBitsBeyond63, // the tenth byte carries more than bit 63
  TooLong,         // the tenth byte still has its continuation bit
};

struct Decoded {
  uint64_t value;
  size_t consumed;  // 1 to 10
};

// Decodes at `pos`; non-minimal encodings (extra zero groups) are accepted.
Result<Decoded, DecodeFault> decode(std::span<const uint8_t> bytes, size_t pos);

}  // namespace korvel::leb128
