// PMap: the engine's persistent ordered map. A copy is an O(1) snapshot that
// shares every node with the original; a change to one copy never shows in
// another. Changes through a non-const PMap work in place on the nodes that no
// other copy holds and copy only the shared ones, so a batch of inserts into
// an unshared map costs no copying at all.
//
// Threads: distinct PMap objects may be read and changed on any threads at
// once, even when they share nodes (shared nodes are never written; reference
// counts are atomic). One PMap object follows the rules of a std container:
// concurrent reads are fine, a change needs exclusive access. Iterators borrow
// from their PMap and stay valid while it lives unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "korvel/core/pmap_tree.h"

namespace korvel {

template <class K, class V, class Compare = std::less<>,
          std::size_t kFanout = pmap_detail::default_fanout<K, V>()>
class PMap : public pmap_detail::OrderedTree<K, V, Compare, kFanout, false> {
  using Base = pmap_detail::OrderedTree<K, V, Compare, kFanout, false>;
  using Base::tree_;

 public:
  using mapped_type = V;
  using Base::Base;

  // The value of `key`, or null. The pointer lives as long as this version.
  // A lookup key that several keys are equivalent to (a prefix, say) finds
  // one of them, and erase removes one; lower_bound and range see them all.
  template <class Q>
    requires pmap_detail::LookupKey<Compare, K, Q>
  const V* find(const Q& key) const {
    return tree_.find(key);
  }
  // find() of each key into `out` (same length), the lookups overlapped:
  // cheaper than one at a time for a batch of keys in a large map.
  template <class Q>
    requires pmap_detail::LookupKey<Compare, K, Q>
  void find_many(std::span<const Q> keys, std::span<const V*> out) const {
    tree_.find_many(keys, out);
  }

  // Puts (key, value) in this version; returns the value it replaced.
  std::optional<V> insert_or_assign(K key, V value) {
    return tree_.insert_or_assign(std::move(key), std::move(value));
  }
  // Removes `key` from this version; returns its value, nothing if absent.
  template <class Q>
    requires pmap_detail::LookupKey<Compare, K, Q>
  std::optional<V> erase(const Q& key) {
    return tree_.erase(key);
  }
  // Replaces the contents with `n` entries from `next()` (std::pair<K, V>
  // each, keys strictly ascending): linear, no rebalancing. Keys out of
  // order throw std::invalid_argument and leave the map as it was.
  template <class Next>
  void assign_sorted(std::size_t n, Next&& next) {
    tree_.assign_sorted(n, next);
  }
  // The same with entry i given by `at(i)`, called from up to `threads`
  // threads at once, which build the leaves side by side.
  template <class At>
  void assign_sorted_at(std::size_t n, At&& at, std::size_t threads) {
    tree_.assign_sorted_at(n, at, threads);
  }

  // New versions; this one stays as it is.
  PMap with(K key, V value) const {
    PMap next = *this;
    next.insert_or_assign(std::move(key), std::move(value));
    return next;
  }
  template <class Q>
    requires pmap_detail::LookupKey<Compare, K, Q>
  PMap without(const Q& key) const {
    PMap next = *this;
    next.erase(key);
    return next;
  }
};

}  // namespace korvel
