#include "korvel/core/base64.h"

#include <array>

namespace korvel::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

DecodeError invalid_symbol(size_t offset, uint8_t b) {
  return {DecodeError::Kind::InvalidSymbol, offset, b, 0};
}

}  // namespace

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLength:
      return "Invalid input length: " + std::to_string(length);
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " +
             std::to_string(offset) + ".";
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return {};
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The checks run in a fixed order so that each malformed text gets one
// well-defined message: a stray symbol ending a text of length 4k+1 first,
// then every symbol of the groups before the last one, then the last group's
// padding placement, its symbol count, its padding count and its unused bits.
Result<std::vector<uint8_t>, DecodeError> decode(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  const size_t rem = len % 4;

  if (rem == 1) {
    uint8_t last = in[len - 1];
    if (last != kPad && kDecode[last] == kInvalid) return unexpected(invalid_symbol(len - 1, last));
  }

  // The last group, complete or not, may carry padding; all groups before it
  // must be four alphabet symbols.
  size_t body = len - rem;
  if (rem == 0 && body >= 4) body -= 4;

  std::vector<uint8_t> out;
  out.reserve(body / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = kDecode[in[i + k]];
      if (v == kInvalid) return unexpected(invalid_symbol(i + k, in[i + k]));
      n = n << 6 | v;
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }

  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t symbols = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = 0; body + k < len; ++k) {
    const size_t at = body + k;
    const uint8_t b = in[at];
    if (b == kPad) {
      // Padding may only follow at least two symbols of its group.
      if (k < 2) return unexpected(invalid_symbol(at, b));
      if (pads == 0) first_pad = at;
      ++pads;
      continue;
    }
    if (pads > 0) return unexpected(invalid_symbol(first_pad, kPad));
    const uint8_t v = kDecode[b];
    if (v == kInvalid) return unexpected(invalid_symbol(at, b));
    last_symbol = b;
    morsels[symbols++] = v;
  }

  if (len > 0 && symbols < 2)
    return unexpected(DecodeError{DecodeError::Kind::InvalidLength, 0, 0, body + symbols});
  if ((symbols + pads) % 4 != 0) return unexpected(DecodeError{DecodeError::Kind::InvalidPadding});

  const size_t tail_bytes = symbols * 6 / 8;
  const uint32_t n = uint32_t{morsels[0]} << 26 | uint32_t{morsels[1]} << 20 |
                     uint32_t{morsels[2]} << 14 | uint32_t{morsels[3]} << 8;
  const uint32_t unused = ~uint32_t{0} >> (tail_bytes * 8);
  if (symbols > 0 && (n & unused) != 0)
    return unexpected(
        DecodeError{DecodeError::Kind::InvalidLastSymbol, body + symbols - 1, last_symbol, 0});
  for (size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<uint8_t>(n >> (24 - 8 * k)));
  return out;
}

}  // namespace korvel::base64
