// NodeId: the 16-byte UUID that identifies a node, in the UUID's big-endian
// byte order and compared as unsigned bytes.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "korvel/core/core_error.h"
#include "korvel/core/result.h"

namespace korvel {

// Eight bytes read as one big-endian word.
inline uint64_t be_word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

struct NodeId {
  std::array<uint8_t, 16> bytes{};

  static NodeId from_bytes(const uint8_t* p) {
    NodeId id;
    std::memcpy(id.bytes.data(), p, 16);
    return id;
  }
  // A fresh time-ordered (version 7) id.
  static NodeId new_v7();

  // Big-endian halves; ordering by (hi, lo) equals ordering by bytes.
  uint64_t hi() const;
  uint64_t lo() const;

  // 36-character lower-case hyphenated text.
  std::string to_string() const;
  // "NodeId(" + to_string() + ")".
  std::string debug_string() const;

  // Two word compares, not the library memcmp the defaulted one calls.
  friend bool operator==(const NodeId& a, const NodeId& b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a.bytes.data(), 16);
    std::memcpy(y, b.bytes.data(), 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
  // Two big-endian words rather than a library memcmp: ids are compared in
  // every sort, ordered map and merge of the read paths.
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) {
    const uint64_t ah = be_word(a.bytes.data()), bh = be_word(b.bytes.data());
    if (ah != bh) return ah < bh ? std::strong_ordering::less : std::strong_ordering::greater;
    const uint64_t al = be_word(a.bytes.data() + 8), bl = be_word(b.bytes.data() + 8);
    if (al != bl) return al < bl ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
};

// Parses the 32-digit, hyphenated, braced and "urn:uuid:" forms; any other
// text is CoreError::InvalidId "NodeId: <the parser's description>".
Result<NodeId, CoreError> parse_node_id(std::string_view text);

}  // namespace korvel
