/*
 * Keeps label counts, lookup value maps and memtable indexes in step with the commits of a
 * session. A reader attaches to get one generation with its count cell and index state, and later
 * stores results back under that generation. A commit or schema command prepares the new state,
 * moves the generation on and then swaps the slots, so a late store either sees the new number and
 * gives up, or lands in an object that is on its way out. Snapshots that attached earlier keep the
 * replaced objects alive through their shared pointers.
 */
#include "korvel/storage/read/snapshot_memo.h"

#include <algorithm>
#include <limits>

namespace korvel {

using CountMap = std::unordered_map<std::string, uint64_t, KeyedHash, std::equal_to<>>;

namespace {
// Relaxed increments are enough for this counter: the serials need to be distinct, and no other
// data is published through them.
std::atomic<uint64_t> next_memo_serial{1};
}  // namespace

// The first cell holds no counts, so label_count answers none, not 0, until counts are stored.
SnapshotMemo::SnapshotMemo(uint64_t initial_generation)
    : serial_(next_memo_serial.fetch_add(1, std::memory_order_relaxed)),
      generation_(initial_generation),
      cell_generation_(initial_generation),
      cell_(std::make_shared<LabelCountCell>()),
      memtable_indexes_(std::make_shared<MemtableIndexes>()) {}

// Holding advance_lock_ throughout keeps a commit from moving the generation between reading it
// and copying the two pointers, so all three belong together.
SnapshotMemo::Attachment SnapshotMemo::attach() {
  std::lock_guard advance(advance_lock_);
  Attachment out;
  out.generation = generation();
  std::unique_lock counts(label_counts_mu_);
  // A cell of another generation is replaced, not cleared, because older snapshots may still share
  // it.
  if (!cell_ || cell_generation_ != out.generation) {
    cell_ = std::make_shared<LabelCountCell>();
    cell_generation_ = out.generation;
  }
  out.label_counts = cell_;
  {
    std::shared_lock indexes(memtable_indexes_mu_);
    out.memtable_indexes = memtable_indexes_;
  }
  return out;
}

std::shared_ptr<MemtableIndexes> SnapshotMemo::memtable_indexes() const {
  std::shared_lock lk(memtable_indexes_mu_);
  return memtable_indexes_;
}

// With counts {A: 2} and total 5, label A gives 2, label B gives 0 and no label gives 5. The 0 is
// a real answer, since labels without nodes are not stored.
std::optional<uint64_t> SnapshotMemo::label_count(const LabelCountCell& cell,
                                                  std::optional<std::string_view> label) {
  std::shared_ptr<const LabelCounts> counts = cell.counts();
  if (!counts) return std::nullopt;
  if (!label) return counts->total;
  auto it = counts->counts.find(*label);
  return it == counts->counts.end() ? 0 : it->second;
}

// With total 3, a count of 4 for one label rejects the whole set. The cell is then cleared, so
// earlier counts do not linger in it.
void SnapshotMemo::store_counts(LabelCountCell& cell, uint64_t total, CountMap counts) {
  for (const auto& [label, n] : counts) {
    if (n == 0 || n > total) {
      cell.set(nullptr);
      return;
    }
  }
  cell.set(std::make_shared<const LabelCounts>(LabelCounts{std::move(counts), total}));
}

void SnapshotMemo::record_label_counts(uint64_t generation, uint64_t total, CountMap counts) {
  if (generation != this->generation()) return;
  std::shared_ptr<LabelCountCell> cell;
  {
    std::unique_lock lk(label_counts_mu_);
    // The generation only moves under advance_lock, which an advance holds
    // while it takes this lock; checking again here closes the race.
    if (generation != this->generation()) return;
    if (!cell_ || cell_generation_ != generation) {
      cell_ = std::make_shared<LabelCountCell>();
      cell_generation_ = generation;
    }
    cell = cell_;
  }
  // The cell is filled after the slot lock is released. If a commit swaps the slot in between, the
  // counts land in the replaced cell, which still belongs to their generation.
  store_counts(*cell, total, std::move(counts));
}

std::shared_ptr<const SnapshotMemo::PropertyValueMap> SnapshotMemo::property_value_map(
    std::string_view label, std::string_view property, uint64_t generation) const {
  std::shared_lock lk(property_values_mu_);
  // Probing with a tuple of views builds no strings; the map's transparent std::less<> allows it.
  auto it = property_values_.find(std::tuple<std::string_view, uint64_t, std::string_view>(
      label, generation, property));
  return it == property_values_.end() ? nullptr : it->second;
}

void SnapshotMemo::store_property_value_map(std::string label, std::string property,
                                            std::shared_ptr<const PropertyValueMap> map,
                                            uint64_t generation) {
  if (generation != this->generation()) return;
  std::unique_lock lk(property_values_mu_);
  // This second check is the one that decides. A commit raises the generation before it empties
  // the map, so either the new number is visible here, or the entry goes in first and is swept out
  // by that commit.
  if (generation != this->generation()) return;
  property_values_.insert_or_assign(ValueKey(std::move(label), generation, std::move(property)),
                                    std::move(map));
}

std::shared_ptr<const SnapshotMemo::AnyLabelMap> SnapshotMemo::any_label_lookup(
    std::string_view property, uint64_t generation) const {
  std::shared_lock lk(any_label_mu_);
  auto it = any_label_lookups_.find(std::tuple<uint64_t, std::string_view>(generation, property));
  return it == any_label_lookups_.end() ? nullptr : it->second;
}

void SnapshotMemo::record_any_label_lookup(std::string property,
                                           std::shared_ptr<const AnyLabelMap> map,
                                           uint64_t generation) {
  if (generation != this->generation()) return;
  std::unique_lock lk(any_label_mu_);
  // Relies on the same order as store_property_value_map: generation first, then the emptying
  // under this lock.
  if (generation != this->generation()) return;
  any_label_lookups_.insert_or_assign(AnyKey(generation, std::move(property)), std::move(map));
}

namespace {

// The next memtable index state: pairs cached after the delta was computed
// are left out (they missed the batch), untouched pairs are carried over as
// the same shared index, changed pairs get a changed copy.
std::shared_ptr<MemtableIndexes> advance_indexes(const MemtableIndexes& current,
                                                 const ClaimantDelta& delta,
                                                 const std::optional<LabelDelta>& labels) {
  auto next = std::make_shared<MemtableIndexes>();
  // Without a label delta the new state starts with no label sets, since nothing tells which
  // members changed.
  if (labels) {
    MemtableIndexes::LabelMap cached = current.label_entries();
    for (auto it = cached.begin(); it != cached.end(); ++it) {
      auto members = std::make_shared<MemtableIndexes::Members>(*it.value());
      for (const LabelDelta::Entry& e : labels->entries()) {
        const NodeLabels& n = labels->new_of(e);
        // Membership follows from the new labels alone, so applying an entry twice gives the same
        // set. A label set cached after the delta was computed therefore still comes out right for
        // these ids.
        if (n.live && n.labels.contains(it.key())) {
          members->insert(e.id);
        } else {
          members->erase(e.id);
        }
      }
      next->insert_label(it.key(), std::move(members));
    }
  }
  MemtableIndexes::Map entries = current.entries();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const LabelProperty& pair = it.key();
    // The binary search needs cached_pairs sorted in the order of LabelProperty.
    if (!std::binary_search(delta.cached_pairs.begin(), delta.cached_pairs.end(), pair)) continue;
    auto changes = delta.changes.find(pair);
    if (changes == delta.changes.end()) {
      next->insert(pair, it.value());
      continue;
    }
    // Snapshots may share the current index, so the changes go into a copy.
    auto index = std::make_shared<MemPropertyIndex>(*it.value());
    for (const ClaimantChange& c : changes->second) {
      if (c.old_key) index->remove(*c.old_key, c.node);
      if (c.new_key) index->add(*c.new_key, c.node);
    }
    next->insert(pair, std::move(index));
  }
  return next;
}

// The counts after the batch, or none when they cannot be kept consistent.
std::shared_ptr<const LabelCounts> advance_counts(const LabelCounts& current, const LabelDelta& delta) {
  // Works on a copy, so giving up halfway leaves the current counts untouched.
  LabelCounts next = current;
  uint64_t& total = next.total;
  for (const LabelDelta::Entry& e : delta.entries()) {
    const NodeLabels& o = delta.old_of(e);
    const NodeLabels& n = delta.new_of(e);
    if (o.live && !n.live) {
      if (total == 0) return nullptr;
      --total;
    } else if (!o.live && n.live) {
      if (total == std::numeric_limits<uint64_t>::max()) return nullptr;
      ++total;
    }
    if (o.live) {
      for (const std::string& label : o.labels) {
        // A node going from labels {A, B} to {B, C} takes one from A, adds one to C and leaves B
        // and the total alone.
        if (n.live && n.labels.contains(label)) continue;
        auto it = next.counts.find(label);
        if (it == next.counts.end() || it->second == 0) return nullptr;
        // A label that drops to 0 is erased, because LabelCounts holds only labels with at least
        // one node.
        if (--it->second == 0) next.counts.erase(it);
      }
    }
    if (n.live) {
      for (const std::string& label : n.labels) {
        if (o.live && o.labels.contains(label)) continue;
        uint64_t& count = next.counts[label];
        if (count == std::numeric_limits<uint64_t>::max()) return nullptr;
        ++count;
      }
    }
  }
  for (const auto& [label, count] : next.counts)
    if (count > total) return nullptr;
  return std::make_shared<const LabelCounts>(std::move(next));
}

}  // namespace

void SnapshotMemo::apply_commit(const std::optional<LabelDelta>& label_delta,
                                const std::optional<ClaimantDelta>& claimant_delta) {
  // Replaced maps are released after every lock is let go.
  std::shared_ptr<MemtableIndexes> old_indexes;
  std::shared_ptr<LabelCountCell> old_cell;
  decltype(property_values_) old_values;
  decltype(any_label_lookups_) old_any;

  std::lock_guard advance(advance_lock_);
  const uint64_t v = generation();

  std::shared_ptr<const LabelCounts> counts;
  {
    std::shared_lock lk(label_counts_mu_);
    if (cell_ && cell_generation_ == v) counts = cell_->counts();
  }

  std::shared_ptr<MemtableIndexes> next_indexes;
  // The costly work is done before the generation moves, so the swaps below stay short. An index
  // that a reader adds to the old state after it was copied here does not reach the new one.
  next_indexes = advance_indexes(*memtable_indexes(), claimant_delta ? *claimant_delta : ClaimantDelta{},
                                 label_delta);

  std::shared_ptr<const LabelCounts> next_counts;
  if (counts && label_delta) next_counts = advance_counts(*counts, *label_delta);

  // Must come before the maps are emptied: the stores recheck the generation under the map locks
  // and would otherwise add an old entry after the sweep. A plain store suffices because both
  // writers hold advance_lock_.
  generation_.store(v + 1, std::memory_order_release);
  {
    std::unique_lock lk(any_label_mu_);
    old_any = std::exchange(any_label_lookups_, {});
  }
  {
    std::unique_lock lk(memtable_indexes_mu_);
    old_indexes = std::exchange(memtable_indexes_, std::move(next_indexes));
  }
  {
    std::unique_lock lk(property_values_mu_);
    old_values = std::exchange(property_values_, {});
  }
  {
    auto cell = std::make_shared<LabelCountCell>();
    // The cell is filled before it is published. Without next_counts it stays empty, and
    // record_label_counts can fill it later.
    cell->set(std::move(next_counts));
    std::unique_lock lk(label_counts_mu_);
    old_cell = std::exchange(cell_, std::move(cell));
    cell_generation_ = v + 1;
  }
  add_to_counter(kCommitAdvanceCounter);
}

void SnapshotMemo::invalidate_lookups() {
  std::shared_ptr<MemtableIndexes> old_indexes;
  std::shared_ptr<LabelCountCell> old_cell;
  decltype(property_values_) old_values;
  decltype(any_label_lookups_) old_any;

  std::lock_guard advance(advance_lock_);
  const uint64_t v = generation();
  std::shared_ptr<const LabelCounts> counts;
  {
    std::shared_lock lk(label_counts_mu_);
    if (cell_ && cell_generation_ == v) counts = cell_->counts();
  }
  generation_.store(v + 1, std::memory_order_release);
  {
    std::unique_lock lk(any_label_mu_);
    old_any = std::exchange(any_label_lookups_, {});
  }
  {
    std::unique_lock lk(memtable_indexes_mu_);
    old_indexes = std::exchange(memtable_indexes_, std::make_shared<MemtableIndexes>());
  }
  {
    std::unique_lock lk(property_values_mu_);
    old_values = std::exchange(property_values_, {});
  }
  {
    auto cell = std::make_shared<LabelCountCell>();
    // The counts object is shared, but the cell is new, so a late store for the old generation
    // cannot reach the new one.
    cell->set(std::move(counts));
    std::unique_lock lk(label_counts_mu_);
    old_cell = std::exchange(cell_, std::move(cell));
    cell_generation_ = v + 1;
  }
}

void SnapshotMemo::reset_memtable_indexes() {
  std::shared_ptr<MemtableIndexes> old_indexes;
  // Without this lock, a reset could fall between a commit's copy of the indexes and its swap, and
  // the commit would put the flushed entries back.
  std::lock_guard advance(advance_lock_);
  std::unique_lock lk(memtable_indexes_mu_);
  old_indexes = std::exchange(memtable_indexes_, std::make_shared<MemtableIndexes>());
}

}  // namespace korvel
