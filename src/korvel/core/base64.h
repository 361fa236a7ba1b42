// Base64 of RFC 4648 with the standard alphabet. The encoder always writes
// "=" padding; the decoder is strict: canonical padding and zero unused
// bits in the last symbol, so every byte string has exactly one accepted
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"

namespace korvel::base64 {

// Display texts: "Invalid symbol {byte}, offset {index}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {index}."
// and "Invalid padding".
struct DecodeError {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  size_t offset = 0;  // InvalidSymbol, InvalidLastSymbol: the symbol's index
  uint8_t symbol = 0;  // InvalidSymbol, InvalidLastSymbol: the byte found there
  size_t length = 0;   // InvalidLength: the symbols counted up to the fault

  std::string to_string() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::string encode(std::span<const uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

Result<std::vector<uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace korvel::base64
