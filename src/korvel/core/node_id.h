// NodeId: the 16-byte UUID that identifies a node, in the UUID's big-endian
// byte order and compared as unsigned bytes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "korvel/core/core_error.h"
#include "korvel/core/result.h"

namespace korvel {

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

  friend bool operator==(const NodeId&, const NodeId&) = default;
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) {
    int c = std::memcmp(a.bytes.data(), b.bytes.data(), 16);
    return c < 0 ? std::strong_ordering::less
                 : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
};

// Parses the 32-digit, hyphenated, braced and "urn:uuid:" forms; any other
// text is CoreError::InvalidId "NodeId: <the parser's description>".
Result<NodeId, CoreError> parse_node_id(std::string_view text);

}  // namespace korvel
