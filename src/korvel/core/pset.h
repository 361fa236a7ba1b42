// PSet: the persistent ordered set, the same B+tree as PMap without values.
// Copies are O(1) snapshots; sharing and thread rules are those of PMap.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>

#include "korvel/core/pmap_tree.h"

namespace korvel {

namespace pmap_detail {
struct NoValue {};
}  // namespace pmap_detail

template <class K, class Compare = std::less<>,
          std::size_t kFanout = pmap_detail::default_fanout<K, pmap_detail::NoValue>()>
class PSet : public pmap_detail::OrderedTree<K, pmap_detail::NoValue, Compare, kFanout, true> {
  using Base = pmap_detail::OrderedTree<K, pmap_detail::NoValue, Compare, kFanout, true>;
  using Base::tree_;

 public:
  using value_type = K;
  using Base::Base;
  using Base::contains;

  // Adds `key` to this version; false (and nothing copied) when present.
  bool insert(K key) {
    if (contains(key)) return false;
    tree_.insert_or_assign(std::move(key), {});
    return true;
  }
  // Removes `key` from this version; false when absent.
  template <class Q>
    requires pmap_detail::LookupKey<Compare, K, Q>
  bool erase(const Q& key) {
    return tree_.erase(key).has_value();
  }

  PSet with(K key) const {
    PSet next = *this;
    next.insert(std::move(key));
    return next;
  }
  template <class Q>
    requires pmap_detail::LookupKey<Compare, K, Q>
  PSet without(const Q& key) const {
    PSet next = *this;
    next.erase(key);
    return next;
  }
};

}  // namespace korvel
