// Integer texts appended or built in place: decimal, and the 0x-prefixed
// hexadecimal that checksum mismatch messages show.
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

// Lower-case hexadecimal with a 0x prefix, unpadded ("0x1f").
inline std::string hex_0x(uint64_t v) {
  std::string out = "0x";
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
  return out;
}

}  // namespace korvel
