// The memtable: committed node and edge versions not yet flushed, as a
// persistent ordered map MemKey -> MemValue. Copies are O(1) snapshots, so the
// writer session's committed map, its staged overlay and every reader's view
// share nodes while the session keeps changing its own copy.
//
// Also here: the property index key (the "scalar_v1" text under which a
// property value is indexed), the memtable property index of one (label,
// property) pair, and what a commit derives from its batch for the snapshot
// memo (claimants, claimant delta, label delta).
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/label_dict.h"
#include "korvel/core/node_id.h"
#include "korvel/core/pmap.h"
#include "korvel/core/property_value.h"
#include "korvel/core/pset.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/wal/mem_key.h"

namespace korvel {

struct MemValue {
  // Absent: the key is deleted (a tombstone). Present: the JSON text of the
  // NodeWriteRecord or EdgeWriteRecord of this version, shared, never copied.
  std::optional<Bytes> payload;
  uint64_t lsn = 0;

  bool is_tombstone() const { return !payload.has_value(); }
  friend bool operator==(const MemValue&, const MemValue&) = default;
};

using MemMap = PMap<MemKey, MemValue>;

class Memtable;

// One change for memtable::insert_all, borrowed from its owner: the key,
// the LSN and the payload (none: a tombstone).
struct MemChange {
  const MemKey* key = nullptr;
  uint64_t lsn = 0;
  const std::optional<Bytes>* payload = nullptr;
};

namespace memtable {
std::optional<MemValue> insert(Memtable& table, MemKey key, uint64_t lsn,
                               std::optional<Bytes> payload);
void insert_all(Memtable& table, std::span<const MemChange> changes);
}  // namespace memtable

// The map with its row count and approximate memory size: the sum over rows of
// key size + payload length + 24. Only memtable::insert changes it, so the
// three always agree.
class Memtable {
 public:
  // Per-row overhead counted by approx_bytes beside key and payload.
  static constexpr uint64_t kRowOverhead = 24;

  Memtable() = default;

  const MemMap& map() const { return map_; }
  uint64_t len() const { return len_; }
  uint64_t approx_bytes() const { return approx_bytes_; }
  bool empty() const { return len_ == 0; }

  // Drops every row, calling `step()` after each freed leaf of the map.
  template <class Step>
  void clear_stepwise(Step&& step) {
    map_.clear_stepwise(step);
    len_ = 0;
    approx_bytes_ = 0;
  }

 private:
  friend std::optional<MemValue> memtable::insert(Memtable&, MemKey, uint64_t,
                                                  std::optional<Bytes>);
  friend void memtable::insert_all(Memtable&, std::span<const MemChange>);
  MemMap map_;
  uint64_t len_ = 0;
  uint64_t approx_bytes_ = 0;
};

// The "scalar_v1" key of a value: "b:0"/"b:1", "i:" / "f:" / "t:" + 16 hex
// digits, "d:" + 8, "x:" + 2 per byte, a string's own bytes; none for Null,
// NaN, vectors, lists and maps. Str keys carry no prefix, so a string can
// share its key with a value of another kind ("b:1" and true): readers of a
// property index re-check the stored value.
std::optional<std::string> property_index_key(const PropertyValue& value);

// Whether a text has the form of another kind's key: a letter of "bdfitx"
// and a colon first.
bool has_typed_key_form(std::string_view text);

// The value a key names where only one value has it, given that no string
// with the form of another kind's key is listed: integers, booleans and
// strings; none for any other key (a float's key is shared by -0.0 and 0.0).
std::optional<PropertyValue> value_of_index_key(std::string_view key);

// The memtable property index of one (label, property): property index key ->
// the memtable nodes holding it. No posting set is ever empty.
struct MemPropertyIndex {
  using NodeIdSet = PSet<NodeId>;

  PMap<std::string, NodeIdSet, std::less<>> postings;
  uint64_t len = 0;  // number of keys in postings

  // Adds `id` under `key`, creating the key's set when new.
  void add(std::string_view key, const NodeId& id);
  // Removes `id` from `key`'s set; the key goes when its set empties.
  void remove(std::string_view key, const NodeId& id);
  // The ids under `key`, or null.
  const NodeIdSet* find(std::string_view key) const { return postings.find(key); }
};

// (label, property), ordered by label bytes, then property bytes.
using LabelProperty = std::pair<std::string, std::string>;

// What one node version contributes to the memtable property indexes.
struct Claimants {
  std::set<std::string, std::less<>> labels;
  std::map<std::string, std::string, std::less<>> keys;  // property -> index key

  friend bool operator==(const Claimants&, const Claimants&) = default;
};

// One change a batch makes to one (label, property) index; at least one key
// is present and the two differ.
struct ClaimantChange {
  std::optional<std::string> old_key;
  NodeId node;
  std::optional<std::string> new_key;

  friend bool operator==(const ClaimantChange&, const ClaimantChange&) = default;
};

struct ClaimantDelta {
  // The pairs cached when the commit started, sorted, without duplicates.
  std::vector<LabelProperty> cached_pairs;
  // Per pair, its changes in the order they were found.
  std::map<LabelProperty, std::vector<ClaimantChange>, std::less<>> changes;
};

// Liveness and labels of one node version; a missing version is not live.
struct NodeLabels {
  bool live = false;
  std::set<std::string, std::less<>> labels;

  friend bool operator==(const NodeLabels&, const NodeLabels&) = default;
  friend auto operator<=>(const NodeLabels&, const NodeLabels&) = default;
};

// Distinct node versions, each kept once and named by its index: a batch's
// nodes share a handful of label sets, and a set per node cost a bulk
// commit of a million nodes some 300 MB.
class LabelVersions {
 public:
  uint32_t intern(const NodeLabels& version);
  const NodeLabels& operator[](uint32_t i) const { return distinct_[i]; }
  size_t size() const { return distinct_.size(); }

 private:
  std::vector<NodeLabels> distinct_;
  std::map<NodeLabels, uint32_t, std::less<>> index_;
};

// A staged node as the label delta sees it.
struct StagedNode {
  NodeId id;
  NodeLabels version;
};

// The staged nodes of a batch in key order, each with its version's index.
struct StagedNodes {
  LabelVersions versions;
  std::vector<std::pair<NodeId, uint32_t>> nodes;

  size_t size() const { return nodes.size(); }
  StagedNode operator[](size_t i) const { return StagedNode{nodes[i].first, versions[nodes[i].second]}; }
};

// One record per staged node: its committed version (old) and staged one (new).
struct LabelDeltaRecord {
  NodeLabels old_version;
  NodeLabels new_version;
  NodeId id{};

  friend bool operator==(const LabelDeltaRecord&, const LabelDeltaRecord&) = default;
};

// The records of a batch, their versions kept once (see LabelVersions).
class LabelDelta {
 public:
  struct Entry {
    NodeId id;
    uint32_t old_version = 0;
    uint32_t new_version = 0;
  };

  LabelDelta() = default;
  LabelDelta(std::initializer_list<LabelDeltaRecord> records);
  // Every staged node paired with a missing committed version.
  explicit LabelDelta(StagedNodes staged);

  void add(const LabelDeltaRecord& record);
  // The committed version of the i-th node.
  void set_old(size_t i, const NodeLabels& version) { entries_[i].old_version = versions_.intern(version); }

  std::span<const Entry> entries() const { return entries_; }
  const NodeLabels& old_of(const Entry& e) const { return versions_[e.old_version]; }
  const NodeLabels& new_of(const Entry& e) const { return versions_[e.new_version]; }
  size_t size() const { return entries_.size(); }
  LabelDeltaRecord operator[](size_t i) const {
    return LabelDeltaRecord{old_of(entries_[i]), new_of(entries_[i]), entries_[i].id};
  }

 private:
  LabelVersions versions_;
  std::vector<Entry> entries_;
};

struct LiveEdge {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  PropertyMap properties;
  uint64_t lsn = 0;
};
struct EdgeAbsent {};
struct EdgeDeleted {};
using EdgeLookup = std::variant<EdgeAbsent, EdgeDeleted, LiveEdge>;

namespace memtable {

// Puts (key, {payload, lsn}) into the table, replacing any value of the key
// whatever its LSN (the last insert wins); returns the replaced value.
// len + 1 for a new key; approx_bytes follows the payload lengths.
std::optional<MemValue> insert(Memtable& table, MemKey key, uint64_t lsn,
                               std::optional<Bytes> payload);

// The same as memtable::insert for each change in order (the last change of
// a key wins; len and approx_bytes come out alike), without the replaced
// values. Many changes are sorted and merged with the table's entries into
// a map built once, which costs a linear pass instead of one descent per
// change; a few changes into a large table are inserted one by one.
void insert_all(Memtable& table, std::span<const MemChange> changes);

// The position of each key's last change in `changes`, in key order: the
// rows insert_all into an empty table would hold, without building the map.
std::vector<size_t> last_changes(std::span<const MemChange> changes);

// The edge (type, src, dst) in `map`: absent, deleted, or live with its
// decoded properties; a payload that does not parse is its Json error.
Result<EdgeLookup, StorageError> lookup_edge(const MemMap& map, std::string_view edge_type,
                                             const NodeId& src, const NodeId& dst);

// Claimants of a node version: its label names and the index keys of the
// properties in `names` (every property when null) that have a key. No value
// or a tombstone has none. A label id without a name in `label_names` is an
// Invariant error; a payload that does not parse is its Json error.
Result<Claimants, StorageError> claimants_for_node(
    const MemValue* value, const NodeId& id, std::span<const std::string> label_names,
    const std::set<std::string, std::less<>>* names);

// The claimant delta of a batch: for every staged node of `overlay`, the
// changes between its committed (`committed`) and staged claims in each of
// `cached_pairs` (sorted and deduplicated here). Nullopt when no pair is
// cached; an error of claimants_for_node is returned (the commit drops it).
Result<std::optional<ClaimantDelta>, StorageError> claimant_delta(
    std::vector<LabelProperty> cached_pairs, const MemMap& committed, const MemMap& overlay,
    std::span<const std::string> label_names);

// The staged nodes of `overlay` in key order with the liveness and label
// names of their staged versions (first half of the label delta). Errors: a
// payload that does not parse, a label id outside `label_names`.
Result<StagedNodes, StorageError> staged_nodes(const MemMap& overlay, std::span<const std::string> label_names);

// Pairs each staged node with its committed version (`committed[i]` for
// `staged[i]`, as the batched lookup of the committed state found it).
LabelDelta label_delta(StagedNodes staged, std::span<const NodeLabels> committed);

}  // namespace memtable

}  // namespace korvel
