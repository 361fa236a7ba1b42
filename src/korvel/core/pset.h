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
class PSet {
  using Tree = pmap_detail::Tree<K, pmap_detail::NoValue, Compare, kFanout>;

 public:
  using key_type = K;
  using value_type = K;
  using key_compare = Compare;

  // Forward cursor over the keys in order.
  using const_iterator = pmap_detail::Iterator<Tree, K, pmap_detail::NoValue, true>;
  using iterator = const_iterator;
  // The keys with lo <= key < hi.
  using Range = pmap_detail::Range<const_iterator>;

  PSet() = default;
  explicit PSet(Compare comp) : tree_(std::move(comp)) {}

  std::size_t size() const { return tree_.size(); }
  bool empty() const { return tree_.size() == 0; }

  template <class Q>
    requires pmap_detail::LookupKey<Compare, K, Q>
  bool contains(const Q& key) const {
    return tree_.find(key) != nullptr;
  }

  const_iterator begin() const { return const_iterator(tree_.begin()); }
  const_iterator end() const { return const_iterator(); }
  template <class Q>
    requires pmap_detail::LookupKey<Compare, K, Q>
  const_iterator lower_bound(const Q& key) const {
    return const_iterator(tree_.template seek<false>(key));
  }
  template <class Q>
    requires pmap_detail::LookupKey<Compare, K, Q>
  const_iterator upper_bound(const Q& key) const {
    return const_iterator(tree_.template seek<true>(key));
  }
  // Keys in [lo, hi); empty when hi <= lo.
  template <class Q1, class Q2>
    requires pmap_detail::LookupKey<Compare, K, Q1> && pmap_detail::LookupKey<Compare, K, Q2>
  Range range(const Q1& lo, const Q2& hi) const {
    const_iterator b = lower_bound(lo);
    if (b == end() || !tree_.comp()(*b, hi)) return Range(b, b);
    return Range(b, lower_bound(hi));
  }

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
  void clear() { tree_.clear(); }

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

  // Checks the tree's ordering, fill and depth invariants; for tests.
  bool structure_is_valid() const { return tree_.structure_is_valid(); }

 private:
  Tree tree_;
};

}  // namespace korvel
