// Hand-written byte layouts for format tests: little-endian integers and
// node ids as raw bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "korvel/core/node_id.h"

namespace korvel::testing {

inline std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}
inline std::string le32(uint32_t v) {
  return bytes({int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255), int(v >> 24)});
}
inline std::string le64(uint64_t v) {
  return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}
// The id whose bytes are first, first + 1, ..., first + 15.
inline NodeId id_of(uint8_t first) {
  NodeId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}
inline std::string raw(const NodeId& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

}  // namespace korvel::testing
