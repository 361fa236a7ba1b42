/*
 * Charges cached node lookups by weight and keeps them under one mutex in two maps: a hash map
 * from key to entry, and an ordered map from (generation, seq) to the key inside that entry. An
 * insert weighs the result, drops any entry it replaces, evicts from the low end of the order
 * until the weight fits, and fills the slot last. A lookup copies its result out under the same
 * mutex. Code that removes an entry has to change both maps and the used total together.
 */
#include "korvel/storage/cache/node_cache.h"

#include <algorithm>
#include <type_traits>
#include <variant>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/saturating.h"

namespace korvel {

namespace cache {

// The fixed 32 is charged at every level of nesting. A list with capacity 2 holding two scalars
// weighs 32 + 2 x 32 for its slots + 2 x 32 for the elements = 160.
uint64_t property_value_size(const PropertyValue& value) {
  // Recursion follows the value's nesting, which decoders and staging bound.
  const uint64_t payload = std::visit(
      [](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, ByteString>) {
          return v.capacity();
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          return sat_mul(4, v.capacity());
        } else if constexpr (std::is_same_v<T, VecI8>) {
          return v.codes.capacity();
        } else if constexpr (std::is_same_v<T, PropertyList>) {
          uint64_t s = sat_mul(32, v.capacity());
          for (const PropertyValue& e : v) s = sat_add(s, property_value_size(e));
          return s;
        } else if constexpr (std::is_same_v<T, PropertyMap>) {
          uint64_t s = 0;
          for (const auto& [name, e] : v) {
            s = sat_add(s, sat_add(sat_add(96, name.capacity()), property_value_size(e)));
          }
          return s;
        } else {
          return 0;
        }
      },
      value.v);
  return sat_add(32, payload);
}

uint64_t node_record_weight(const std::optional<NodeRecord>& value) {
  if (!value) return 32;
  // A record without labels or properties weighs 208, against 32 for a cached absence.
  uint64_t w = 128 + 80;
  for (const std::string& label : value->labels) w = sat_add(w, sat_add(96, label.capacity()));
  for (const auto& [name, v] : value->properties) {
    w = sat_add(w, sat_add(sat_add(96, name.capacity()), property_value_size(v)));
  }
  return w;
}

uint64_t node_cache_weight(const NodeCacheKey& key, const std::optional<NodeRecord>& value) {
  return sat_add(sat_add(256, sat_mul(2, key.label.capacity())), node_record_weight(value));
}

}  // namespace cache

size_t NodeCache::KeyHash::operator()(const NodeCacheKey& k) const {
  const std::string_view root = k.root ? std::string_view(*k.root) : std::string_view();
  // Each text is hashed to one word first, so bytes cannot shift between label, root and id. The
  // root is hashed by its text, not its pointer, because operator== treats equal texts behind
  // different pointers as the same key.
  const uint64_t parts[6] = {keyed_hash_bytes(k.label.data(), k.label.size()),
                             keyed_hash_bytes(root.data(), root.size()), k.generation, k.memo,
                             keyed_hash_bytes(k.id.bytes.data(), k.id.bytes.size()),
                             uint64_t{k.any_label} | (uint64_t{k.identity} << 1)};
  return keyed_hash_bytes(parts, sizeof parts);
}

std::shared_ptr<NodeCache> NodeCache::from_config(const CacheConfig& config) {
  if (config.node_cache == 0) return nullptr;
  return std::make_shared<NodeCache>(config.node_cache);
}

std::shared_ptr<NodeCache> NodeCache::process_wide() {
  // The static is initialised once even with concurrent callers, and a null result from a zero
  // budget is kept as well.
  static const std::shared_ptr<NodeCache> cache = from_config(CacheConfig::global());
  return cache;
}

std::optional<NodeCacheHit> NodeCache::get(const NodeCacheKey& key,
                                           const std::vector<std::string>* keep) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    stats_->misses.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  stats_->hits.fetch_add(1, std::memory_order_relaxed);
  // This reference points into the map, so the copy or projection has to be made before the lock
  // ends.
  const std::optional<NodeRecord>& value = it->second.value;
  if (keep && value) return NodeCacheHit{value->projected(*keep)};
  return NodeCacheHit{value};
}

void NodeCache::insert(NodeCacheKey key, std::optional<NodeRecord> value) {
  // Weighed while key and value are still whole, since both are moved from further down.
  const uint64_t w = cache::node_cache_weight(key, value);
  stats_->inserts.fetch_add(1, std::memory_order_relaxed);
  if (w > budget_) return;

  // Records pushed out are destroyed after the mutex is released.
  std::vector<Entry> released;
  std::lock_guard lk(mu_);
  // One probe finds or places the key; the map's nodes never move, so the
  // order keeps a pointer to the key they hold.
  auto [at, fresh] = entries_.try_emplace(std::move(key));
  if (!fresh) {
    // The old weight and order entry go before the eviction loop runs. The key being stored is
    // then absent from order_, so the loop cannot evict the slot that is about to be filled.
    used_ -= std::min(used_, at->second.weight);
    order_.erase({at->first.generation, at->second.seq});
    released.push_back(std::move(at->second));
  }
  // The loop ends because w alone fits the budget and each round removes one order entry. With a
  // budget of 1000, 900 used and w = 300, it evicts until at most 700 is used.
  while (sat_add(used_, w) > budget_ && !order_.empty()) {
    auto oldest = order_.begin();
    if (auto it = entries_.find(*oldest->second); it != entries_.end()) {
      used_ -= std::min(used_, it->second.weight);
      released.push_back(std::move(it->second));
      entries_.erase(it);
      stats_->evictions.fetch_add(1, std::memory_order_relaxed);
    }
    // The key this order entry points at went with the erased map node, so only the iterator is
    // used here.
    order_.erase(oldest);
  }
  const uint64_t seq = next_seq_++;
  at->second = Entry{std::move(value), seq, w};
  // Sequence numbers only grow, so a new entry usually goes last.
  order_.emplace_hint(order_.end(), std::pair{at->first.generation, seq}, &at->first);
  used_ = sat_add(used_, w);
}

uint64_t NodeCache::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

size_t NodeCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace korvel
