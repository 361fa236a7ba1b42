// Integer texts appended or built in place: decimal, fixed-width hexadecimal
// for sortable keys, and the 0x-prefixed form checksum messages show.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace korvel {

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];  // room for any 64-bit value and its sign
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The low `digits` lower-case hexadecimal digits of v, zero-padded; fixed
// widths keep keys built from them in numeric order.
inline void append_hex(std::string& out, uint64_t v, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Two lower-case hexadecimal digits per byte, in order.
inline void append_hex_bytes(std::string& out, const uint8_t* data, size_t size) {
  constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
}

// Lower-case hexadecimal with a 0x prefix, unpadded ("0x1f").
inline std::string hex_0x(uint64_t v) {
  std::string out = "0x";
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
  return out;
}

}  // namespace korvel
