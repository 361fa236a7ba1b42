// SnapshotMemo: one memo per writer session, shared by every snapshot the
// session hands out. It caches what stays valid until the next commit that
// changes nodes: node counts per label, value maps of property lookups, and
// the memtable property indexes. Its generation counts those commits (and
// schema commands); entries are keyed by generation, so a snapshot taken
// before a commit never reads or stores entries of a later one.
//
// Lock order: advance_lock, then the label-count slot, then the memtable
// index slot, then a cell's or an index state's own lock. The value-map and
// any-label locks are taken alone. No memo lock is held across a wait.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/node_id.h"
#include "korvel/core/pmap.h"
#include "korvel/storage/memtable/memtable.h"

namespace korvel {

// Node counts of one generation: only labels with at least one node, none
// above `total` (the live nodes of all labels).
struct LabelCounts {
  std::unordered_map<std::string, uint64_t, KeyedHash, std::equal_to<>> counts;
  uint64_t total = 0;

  friend bool operator==(const LabelCounts&, const LabelCounts&) = default;
};

// The label counts of one generation, shared by all snapshots attached at it.
class LabelCountCell {
 public:
  std::shared_ptr<const LabelCounts> counts() const {
    std::shared_lock lk(mu_);
    return counts_;
  }
  void set(std::shared_ptr<const LabelCounts> counts) {
    std::unique_lock lk(mu_);
    counts_ = std::move(counts);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const LabelCounts> counts_;
};

// The memtable index state: the cached memtable property index of every
// (label, property) pair built so far. A commit never changes a state that
// snapshots hold; it puts a new one into the memo.
class MemtableIndexes {
 public:
  using Map = PMap<LabelProperty, std::shared_ptr<const MemPropertyIndex>>;
  // Per label, the ids whose memtable version is live and carries it.
  using Members = PSet<NodeId>;
  using LabelMap = PMap<std::string, std::shared_ptr<const Members>, std::less<>>;

  std::shared_ptr<const Members> find_label(std::string_view label) const {
    std::shared_lock lk(mu_);
    const auto* found = labels_.find(label);
    return found ? *found : nullptr;
  }
  void insert_label(std::string label, std::shared_ptr<const Members> members) {
    std::unique_lock lk(mu_);
    labels_.insert_or_assign(std::move(label), std::move(members));
  }
  LabelMap label_entries() const {
    std::shared_lock lk(mu_);
    return labels_;
  }

  std::shared_ptr<const MemPropertyIndex> find(const LabelProperty& pair) const {
    std::shared_lock lk(mu_);
    const auto* found = map_.find(pair);
    return found ? *found : nullptr;
  }
  void insert(LabelProperty pair, std::shared_ptr<const MemPropertyIndex> index) {
    std::unique_lock lk(mu_);
    map_.insert_or_assign(std::move(pair), std::move(index));
  }
  // A snapshot of every cached index, in pair order (O(1)).
  Map entries() const {
    std::shared_lock lk(mu_);
    return map_;
  }

 private:
  mutable std::shared_mutex mu_;
  Map map_;
  LabelMap labels_;
};

class SnapshotMemo {
 public:
  static constexpr size_t kCounterCount = 16;
  // Statistics counters; nothing reads them back.
  static constexpr size_t kCommitAdvanceCounter = 0;

  // Value map of a single-node property lookup: string value -> node.
  using PropertyValueMap = std::map<std::string, NodeId, std::less<>>;
  // Value map of an any-label lookup: string value -> nodes.
  using AnyLabelMap = std::map<std::string, std::vector<NodeId>, std::less<>>;

  // What a snapshot takes from the memo in one step when it attaches.
  struct Attachment {
    uint64_t generation = 0;
    std::shared_ptr<LabelCountCell> label_counts;
    std::shared_ptr<MemtableIndexes> memtable_indexes;
  };

  explicit SnapshotMemo(uint64_t initial_generation);
  SnapshotMemo(const SnapshotMemo&) = delete;
  SnapshotMemo& operator=(const SnapshotMemo&) = delete;

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Unique in the process: generations of two memos are not comparable.
  uint64_t serial() const { return serial_; }

  // The current generation with its label-count cell (created empty when the
  // memo holds none for it) and memtable index state, taken together.
  Attachment attach();
  // The memtable index state now in the slot.
  std::shared_ptr<MemtableIndexes> memtable_indexes() const;

  // The label's count (0 when not stored), or `total` with no label; none
  // when the cell holds no counts.
  static std::optional<uint64_t> label_count(const LabelCountCell& cell,
                                             std::optional<std::string_view> label);
  // Stores the counts, or clears the cell when any count is 0 or above total.
  static void store_counts(LabelCountCell& cell, uint64_t total,
                           std::unordered_map<std::string, uint64_t, KeyedHash, std::equal_to<>> counts);
  // Stores the counts into the cell of `generation` when it is current.
  void record_label_counts(uint64_t generation, uint64_t total,
                           std::unordered_map<std::string, uint64_t, KeyedHash, std::equal_to<>> counts);

  std::shared_ptr<const PropertyValueMap> property_value_map(std::string_view label,
                                                             std::string_view property,
                                                             uint64_t generation) const;
  void store_property_value_map(std::string label, std::string property,
                                std::shared_ptr<const PropertyValueMap> map, uint64_t generation);
  std::shared_ptr<const AnyLabelMap> any_label_lookup(std::string_view property,
                                                      uint64_t generation) const;
  void record_any_label_lookup(std::string property, std::shared_ptr<const AnyLabelMap> map,
                               uint64_t generation);

  // The commit-time advance, after a batch that staged a node entry: new
  // label counts (from the label delta; none when absent or inconsistent), a
  // new memtable index state (from the claimant delta; empty when absent),
  // lookup caches emptied, generation + 1.
  void apply_commit(const std::optional<LabelDelta>& label_delta,
                    const std::optional<ClaimantDelta>& claimant_delta);

  // After a schema command: generation + 1, the lookup caches and the
  // memtable index state emptied, the current label counts carried over to
  // the new generation.
  void invalidate_lookups();
  // After a flush moved the memtable into SSTs: a fresh, empty memtable index
  // state; generation, label counts and lookup caches stay.
  void reset_memtable_indexes();

  void add_to_counter(size_t counter, uint64_t n = 1) {
    counters_[counter % kCounterCount].fetch_add(n, std::memory_order_relaxed);
  }

 private:
  using ValueKey = std::tuple<std::string, uint64_t, std::string>;  // (label, generation, property)
  using AnyKey = std::tuple<uint64_t, std::string>;                    // (generation, property)

  std::mutex advance_lock_;
  const uint64_t serial_;
  std::atomic<uint64_t> generation_;

  mutable std::shared_mutex label_counts_mu_;
  uint64_t cell_generation_;
  std::shared_ptr<LabelCountCell> cell_;

  mutable std::shared_mutex memtable_indexes_mu_;
  std::shared_ptr<MemtableIndexes> memtable_indexes_;

  mutable std::shared_mutex property_values_mu_;
  std::map<ValueKey, std::shared_ptr<const PropertyValueMap>, std::less<>> property_values_;

  mutable std::shared_mutex any_label_mu_;
  std::map<AnyKey, std::shared_ptr<const AnyLabelMap>, std::less<>> any_label_lookups_;

  std::array<std::atomic<uint64_t>, kCounterCount> counters_{};
};

}  // namespace korvel
