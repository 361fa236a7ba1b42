// UniqueIndex: the writer session's in-memory map from property-value keys to
// the nodes holding them, one entry per (label, property list) that a check
// or a read asked about. Entries fill lazily from label scans; every staged
// node write updates the existing ones at once; per-batch undo records let a
// discarded batch roll its changes back. Nothing of it is ever stored.
//
// Keys are typed: I64 1 and F64 1.0 differ, Str "a" and Bytes "a" differ,
// -0.0 equals 0.0, and NaN, Null, vectors, lists and maps form no key. (The
// "scalar_v1" text keys of the memtable property index are not typed; this
// index is the one that tells those values apart.)
//
// All operations take the unique index lock for their duration. When an
// operation fails midway (std::bad_alloc), the lock is poisoned and every
// later operation fails with Invariant "unique index lock".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/node_id.h"
#include "korvel/core/poison_mutex.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel {

// One property value reduced to a comparable scalar; parts of different
// kinds are never equal.
struct KeyPart {
  enum class Kind : uint8_t { Str, I64, Bool, F64, Bytes, Date, DateTime };

  Kind kind = Kind::Str;
  // I64, Date, DateTime: the value's two's-complement bits; Bool: 0 or 1;
  // F64: the IEEE-754 bits with -0.0 folded into 0.0.
  uint64_t scalar = 0;
  std::string bytes;  // Str, Bytes

  friend bool operator==(const KeyPart&, const KeyPart&) = default;
};

// One part per property of an entry, in the entry's name order.
using UniqueKey = std::vector<KeyPart>;

struct UniqueKeyHash {
  size_t operator()(const UniqueKey& key) const noexcept;
};

// (label, property names); the empty label covers every node.
struct ConstraintKey {
  std::string label;
  std::vector<std::string> properties;

  friend bool operator==(const ConstraintKey&, const ConstraintKey&) = default;
};

// Holders of one key: One node, or Many (two or more; ordered by id bytes).
using Owners = std::variant<NodeId, std::set<NodeId>>;

// One entry: what is known about the keys of one (label, property list).
struct ConstraintIndex {
  std::unordered_map<UniqueKey, Owners, UniqueKeyHash> owners;
  std::unordered_map<NodeId, UniqueKey, KeyedHash> node_keys;
  // Keys known to have no holder; used only while not populated.
  std::unordered_set<UniqueKey, UniqueKeyHash> released;
  // owners came from a complete label scan.
  bool populated = false;

  // Populated, or the key is in owners or released.
  bool knows(const UniqueKey& key) const;
  // Drops the node's key; a key left without holders moves to released
  // unless the entry is populated.
  void remove_node(const NodeId& node);
  // Adds the node as a holder of `key` (the caller removed its previous key).
  void insert_owner(const NodeId& node, const UniqueKey& key);
  // Adds one scanned row: its key over `properties`, when it forms one.
  void add_scanned(std::span<const std::string> properties, const NodeId& node,
                   const PropertyMap& row);

  // A populated entry from the rows of a label scan: any range of
  // (NodeId, PropertyMap) pairs.
  template <class Rows>
  static ConstraintIndex build(std::span<const std::string> properties, const Rows& rows) {
    ConstraintIndex entry;
    for (const auto& [node, row] : rows) entry.add_scanned(properties, node, row);
    entry.populated = true;
    return entry;
  }

  friend bool operator==(const ConstraintIndex&, const ConstraintIndex&) = default;
};

// The answer of UniqueIndex::check_key.
struct KeyCheck {
  enum class State : uint8_t { Unknown, Free, Taken };
  State state = State::Unknown;
  NodeId holder;  // Taken only

  static KeyCheck unknown() { return {}; }
  static KeyCheck free() { return {State::Free, {}}; }
  static KeyCheck taken(const NodeId& n) { return {State::Taken, n}; }
  friend bool operator==(const KeyCheck&, const KeyCheck&) = default;
};

namespace unique_index {

// The key part of one value; none for Null, NaN, Vec, VecI8, List and Map.
std::optional<KeyPart> key_part(const PropertyValue& value);
// One part per value in order; none when any value has no part.
std::optional<UniqueKey> keys_from_values(std::span<const PropertyValue> values);
// The named properties' parts in name-list order; none when a name is missing
// or its value has no part; the empty key for no names.
std::optional<UniqueKey> collect_keys(std::span<const std::string> names, const PropertyMap& props);

}  // namespace unique_index

class UniqueIndex {
 public:
  // What the current batch changed in one entry, for rollback.
  struct UndoRecord {
    // Per node touched: the key it held before its first touch.
    std::unordered_map<NodeId, std::optional<UniqueKey>, KeyedHash> prior_keys;
    // Per key touched while the entry was not populated: was it released.
    std::unordered_map<UniqueKey, bool, UniqueKeyHash> prior_released;
    // Created or repopulated in this batch: a discard removes the entry.
    bool rebuilt = false;
  };

  // (key, holder or none) as a batched lookup observed it.
  using Observation = std::pair<UniqueKey, std::optional<NodeId>>;

  UniqueIndex() = default;

  // After a node upsert is staged: moves the node's key in every existing
  // entry to the one its labels and properties give now (none when the entry's
  // label is not among `labels` or a property forms no part). Never refuses;
  // creates no entry.
  [[nodiscard]] Result<void, StorageError> claim_node_keys(const NodeId& node,
                                                           std::span<const std::string> labels,
                                                           const PropertyMap& properties);
  // After a node tombstone is staged: the node holds no key anywhere.
  [[nodiscard]] Result<void, StorageError> release_node_keys(const NodeId& node);

  // Unknown when no entry knows the key; else Free, or Taken with a holder
  // other than `exclude` (the first in id order).
  [[nodiscard]] Result<KeyCheck, StorageError> check_key(
      std::string_view label, std::span<const std::string> properties, const UniqueKey& key,
      const std::optional<NodeId>& exclude) const;
  // Nullopt (Unknown) when no entry knows the key; else its holders in id
  // order, possibly none.
  [[nodiscard]] Result<std::optional<std::vector<NodeId>>, StorageError> lookup(
      std::string_view label, std::span<const std::string> properties, const UniqueKey& key) const;

  // Puts a built entry in place of any earlier one. Inside a batch (in_batch)
  // the entry is marked rebuilt, so a discard removes it.
  [[nodiscard]] Result<void, StorageError> install_populated(ConstraintKey key,
                                                             ConstraintIndex entry, bool in_batch);
  // Records what a batched lookup found, unless a populated entry exists;
  // the first observation of a key wins.
  [[nodiscard]] Result<void, StorageError> record_observed_owners(
      const ConstraintKey& key, std::span<const Observation> observations, bool in_batch);

  // The batch is durable: its changes stay, its undo records go.
  [[nodiscard]] Result<void, StorageError> accept_batch();
  // The batch is abandoned: every change it made is rolled back.
  [[nodiscard]] Result<void, StorageError> discard_batch();
  // After a flush: only populated entries stay.
  [[nodiscard]] Result<void, StorageError> retain_populated();
  // After a schema command: everything goes.
  [[nodiscard]] Result<void, StorageError> reset();

  // A copy of one entry, nullopt when absent (diagnostics and tests).
  [[nodiscard]] Result<std::optional<ConstraintIndex>, StorageError> entry(
      const ConstraintKey& key) const;
  // Whether the current batch has undo records (diagnostics and tests).
  [[nodiscard]] Result<bool, StorageError> has_undo() const;

 private:
  // Hashing and equality of constraint keys, also probed with a view.
  struct KeyView {
    std::string_view label;
    std::span<const std::string> properties;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const ConstraintKey& k) const noexcept { return (*this)(view(k)); }
    size_t operator()(const KeyView& k) const noexcept;
  };
  struct KeyEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return equal(view(a), view(b));
    }
  };
  static KeyView view(const ConstraintKey& k) { return {k.label, k.properties}; }
  static KeyView view(const KeyView& k) { return k; }
  static bool equal(const KeyView& a, const KeyView& b);

  struct Tables {
    std::unordered_map<ConstraintKey, ConstraintIndex, KeyHash, KeyEq> constraints;
    std::unordered_map<ConstraintKey, UndoRecord, KeyHash, KeyEq> undo;
  };

  template <class F>
  auto locked(F&& f) {
    return poisoned_as_error(tables_.with(std::forward<F>(f)));
  }
  template <class F>
  auto locked(F&& f) const {
    return poisoned_as_error(tables_.with(std::forward<F>(f)));
  }
  template <class T>
  static Result<T, StorageError> poisoned_as_error(std::expected<T, LockPoisoned> r) {
    if (!r) return unexpected(StorageError::invariant("unique index lock"));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }

  static const ConstraintIndex* find_entry(const Tables& t, std::string_view label,
                                           std::span<const std::string> properties);

  PoisonMutex<Tables> tables_;
};

}  // namespace korvel
