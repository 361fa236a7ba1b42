// Span: a half-open range of byte offsets into a query's text. Tokens and
// syntax-tree nodes carry one, and errors report the span of what failed.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

struct Span {
  uint64_t start = 0;
  uint64_t end = 0;

  // "[{start}..{end})"
  std::string to_string() const {
    return "[" + std::to_string(start) + ".." + std::to_string(end) + ")";
  }

  friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace korvel
