// KeyedHash: the hash of every hash container keyed by user-controlled data
// (label names, property texts, node ids, object paths). XXH3-64 under a seed
// drawn once per process from the OS, so crafted keys cannot be aimed at one
// bucket. Iteration order of such containers differs from run to run; no
// result may depend on it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/core/node_id.h"

namespace korvel {

// The process's seed (random, fixed after the first call).
uint64_t keyed_hash_seed() noexcept;
uint64_t keyed_hash_bytes(const void* data, size_t len) noexcept;

struct KeyedHash {
  // Lets string-keyed containers be probed with a string_view.
  using is_transparent = void;

  size_t operator()(std::string_view s) const noexcept {
    return keyed_hash_bytes(s.data(), s.size());
  }
  size_t operator()(const std::string& s) const noexcept {
    return keyed_hash_bytes(s.data(), s.size());
  }
  size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }
  size_t operator()(const NodeId& id) const noexcept {
    return keyed_hash_bytes(id.bytes.data(), id.bytes.size());
  }
  template <std::integral T>
  size_t operator()(T v) const noexcept {
    return keyed_hash_bytes(&v, sizeof v);
  }
  template <class A, class B>
  size_t operator()(const std::pair<A, B>& p) const noexcept {
    const uint64_t parts[2] = {(*this)(p.first), (*this)(p.second)};
    return keyed_hash_bytes(parts, sizeof parts);
  }
};

}  // namespace korvel
