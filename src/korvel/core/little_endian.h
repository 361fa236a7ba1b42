// Little-endian loads and stores of fixed-width integers at unaligned byte
// positions, for the binary formats that the engine reads and writes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace korvel::le {

inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// One unaligned load each: the loops over postings and sections call these
// per element, and the byte-by-byte form was not always inlined there.
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline void store_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void append_u16(std::string& out, uint16_t v) {
  uint8_t b[2];
  store_u16(b, v);
  out.append(reinterpret_cast<const char*>(b), 2);
}
inline void append_u32(std::string& out, uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
inline void append_u64(std::string& out, uint64_t v) {
  uint8_t b[8];
  store_u64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

// The `width`-byte unsigned value at p (width 0 to 8).
inline uint64_t load_n(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// The low `width` bytes of v (width 0 to 8).
inline void append_n(std::string& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace korvel::le
