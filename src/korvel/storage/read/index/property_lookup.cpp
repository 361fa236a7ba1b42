/*
 * Answers property-value reads from the memtable, from the unique index and from rows already
 * scanned. The memtable half walks the node entries once, builds an index or a label's id set, and
 * keeps it in the snapshot's memtable index state so that later reads skip the walk. The other
 * half probes the unique index, filling it from a scan on the first miss, and picks one winning
 * row per string value, leaving a value-to-id map in the memo. Ids from the property index are
 * candidates, because committed and staged claims are merged without one replacing the other;
 * holds_value and holds_string test the stored value itself.
 */
#include "korvel/storage/read/index/property_lookup.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "korvel/storage/memtable/unique_index.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel {

namespace memtable {

namespace {

// Appends the (index key, id) of every node of `map` that carries `label`
// (any label when `any`) and holds `property`.
Result<void, StorageError> collect_claims(const MemMap& map, std::optional<uint32_t> label_id, bool any,
                                          std::string_view property,
                                          std::vector<std::pair<std::string, NodeId>>& claims) {
  // Only the one property is built; the others are read past.
  const std::string names[] = {std::string(property)};
  // Relies on node keys sorting ahead of the other kinds: the walk ends at the first key that is
  // not a node.
  for (auto it = map.begin(); it != map.end() && it.key().is_node(); ++it) {
    const MemValue& v = it.value();
    // An entry without a payload has no live version, so it claims nothing.
    if (!v.payload) continue;
    auto record = NodeWriteRecord::from_json(v.payload->view(), names);
    if (!record) return unexpected(StorageError(std::move(record).error()));
    if (!any) {
      // An unknown label matches no node, yet each record is still decoded first, so a damaged one
      // is reported either way.
      if (!label_id) continue;
      if (std::find(record->labels.begin(), record->labels.end(), *label_id) == record->labels.end()) continue;
    }
    auto p = record->properties.find(property);
    if (p == record->properties.end()) continue;
    std::optional<std::string> key = property_index_key(p->second);
    // A value that has no index key is left out, so a node missing from the index may still hold
    // the property.
    if (!key) continue;
    claims.emplace_back(std::move(*key), it.key().as_node()->id);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const MemPropertyIndex>, StorageError> property_index_lookup(
    const Snapshot& snap, std::string_view label, std::string_view property) {
  // The conditional yields a temporary shared_ptr, which the const reference keeps alive until the
  // function returns.
  const std::shared_ptr<MemtableIndexes>& cache = snap.memo() ? snap.memtable_indexes() : nullptr;
  const LabelProperty pair{std::string(label), std::string(property)};
  if (cache) {
    if (auto hit = cache->find(pair)) return hit;
  }
  const std::optional<uint32_t> label_id = snap.manifest().label_dict.id_of(label);
  std::vector<std::pair<std::string, NodeId>> claims;
  KORVEL_TRY(collect_claims(snap.memtable(), label_id, label.empty(), property, claims));
  // Staged claims are added to the committed ones, not put in their place: a node committed with
  // "a" and staged with "b" is listed under both keys.
  if (snap.staged()) KORVEL_TRY(collect_claims(*snap.staged(), label_id, label.empty(), property, claims));
  // Built bottom-up from the sorted claims: inserting them one by one
  // copies a path of the tree each time (a second at 3e5 nodes).
  std::sort(claims.begin(), claims.end());
  // A node whose committed and staged versions hold the same value gives two equal pairs, which
  // the sort has made adjacent.
  claims.erase(std::unique(claims.begin(), claims.end()), claims.end());
  size_t keys = 0;
  // Counts the first claim of each run of equal keys: (a,1), (a,2), (b,1) gives 2. This needs the
  // sorted order.
  for (size_t i = 0; i < claims.size(); ++i) keys += i == 0 || claims[i].first != claims[i - 1].first;
  auto index = std::make_shared<MemPropertyIndex>();
  size_t at = 0;
  // Each call consumes one whole run of equal keys, so the number of runs must match `keys`; a
  // further call would read past the claims. For (a,1), (a,2), (b,1) the first call returns a with
  // {1,2} and leaves `at` at 2. Later claims are compared with entry.first because the run's first
  // key has been moved out.
  index->postings.assign_sorted(keys, [&] {
    std::pair<std::string, MemPropertyIndex::NodeIdSet> entry(std::move(claims[at].first), {});
    entry.second.insert(claims[at++].second);
    while (at < claims.size() && claims[at].first == entry.first) entry.second.insert(claims[at++].second);
    return entry;
  });
  index->len = keys;
  std::shared_ptr<const MemPropertyIndex> shared = std::move(index);
  if (cache) cache->insert(pair, shared);
  return shared;
}

Result<std::shared_ptr<const PSet<NodeId>>, StorageError> label_members(const Snapshot& snap,
                                                                        std::string_view label) {
  // The null is a successful result, not an error, and also covers a memo that has no memtable
  // index state.
  if (!snap.memo() || !snap.memtable_indexes()) return nullptr;
  const std::shared_ptr<MemtableIndexes>& cache = snap.memtable_indexes();
  if (auto hit = cache->find_label(label)) return hit;
  auto members = std::make_shared<PSet<NodeId>>();
  const std::optional<uint32_t> label_id = snap.manifest().label_dict.id_of(label);
  // An unknown label skips the walk, and its empty set is cached like any other. The empty label
  // has no special meaning here, unlike in property_index_lookup.
  if (label_id) {
    const MemMap& map = snap.memtable();
    for (auto it = map.begin(); it != map.end() && it.key().is_node(); ++it) {
      const MemValue& v = it.value();
      if (!v.payload) continue;
      // The labels alone: no property is built.
      auto record = NodeWriteRecord::from_json(v.payload->view(), std::span<const std::string>());
      if (!record) return unexpected(StorageError(std::move(record).error()));
      if (std::find(record->labels.begin(), record->labels.end(), *label_id) != record->labels.end()) {
        members->insert(it.key().as_node()->id);
      }
    }
  }
  std::shared_ptr<const PSet<NodeId>> shared = std::move(members);
  cache->insert_label(std::string(label), shared);
  return shared;
}

}  // namespace memtable

namespace read {

bool holds_value(const NodeRecord& node, std::string_view property, const PropertyValue& value) {
  auto it = node.properties.find(property);
  return it != node.properties.end() && it->second == value;
}

bool holds_string(const NodeRecord& node, std::string_view property, std::string_view value) {
  auto it = node.properties.find(property);
  if (it == node.properties.end()) return false;
  // A value of another type gives null here, so it counts as no match, like a missing property.
  const auto* s = std::get_if<std::string>(&it->second.v);
  return s != nullptr && *s == value;
}

Result<std::optional<std::vector<NodeId>>, StorageError> probe_unique_property_map(
    const Snapshot& snap, std::string_view label, std::string_view property, const PropertyValue& value,
    const ReadContext* ctx) {
  const std::shared_ptr<UniqueIndex>& index = snap.unique_index();
  if (!index) return std::nullopt;
  // The unique index works on value tuples, so the single value is passed as a span of one. A
  // value that yields no key leaves the probe undecided.
  const std::optional<UniqueKey> key = unique_index::keys_from_values({&value, 1});
  if (!key) return std::nullopt;
  const std::vector<std::string> names{std::string(property)};
  std::optional<std::vector<NodeId>> found = KORVEL_TRY(index->lookup(label, names, *key));
  // An empty list is also an answer: no node holds the value. No list at all means that this label
  // and property have not been populated yet.
  if (found) return found;

  std::vector<NodeRecord> rows;
  if (label.empty()) {
    rows = KORVEL_TRY(snap.scan_all_nodes_filtered(std::nullopt, {}, ctx));
  } else {
    rows = KORVEL_TRY(snap.scan_label(label, ctx));
  }
  std::vector<std::pair<NodeId, PropertyMap>> scanned;
  scanned.reserve(rows.size());
  for (NodeRecord& r : rows) scanned.emplace_back(r.id, std::move(r.properties));
  // The map is built from the full scan, not just from the requested value, so later probes of the
  // same pair are answered by the first lookup.
  KORVEL_TRY(index->install_populated(ConstraintKey{std::string(label), names},
                                      ConstraintIndex::build(names, scanned), true));
  found = KORVEL_TRY(index->lookup(label, names, *key));
  if (!found) return unexpected(StorageError::invariant("transactional property map was just populated"));
  return found;
}

std::vector<std::optional<NodeRecord>> resolve_values_from_scan(const Snapshot& snap, std::string_view label,
                                                                std::string_view property,
                                                                std::span<const std::string> values,
                                                                std::vector<NodeRecord> rows) {
  // One row per string value; rows that lack the property or hold another type take no part.
  std::map<std::string, NodeRecord, std::less<>> winners;
  for (NodeRecord& row : rows) {
    auto p = row.properties.find(property);
    if (p == row.properties.end()) continue;
    const auto* s = std::get_if<std::string>(&p->second.v);
    if (s == nullptr) continue;
    auto it = winners.find(*s);
    if (it == winners.end()) {
      // `s` points into the row, so the text is copied before the row is moved.
      std::string value = *s;
      winners.emplace(std::move(value), std::move(row));
    } else if (row.lsn > it->second.lsn || (row.lsn == it->second.lsn && row.id < it->second.id)) {
      // With rows (lsn 7, id 1), (lsn 9, id 2), (lsn 9, id 3) for one value, id 2 replaces id 1
      // and id 3 is then passed over, whatever order the scan used.
      it->second = std::move(row);
    }
  }
  if (snap.memo()) {
    auto map = std::make_shared<SnapshotMemo::PropertyValueMap>();
    // Every winner is stored, not just the requested values, so `rows` must cover the whole label
    // or the stored map would lack values.
    for (const auto& [value, row] : winners) map->emplace(value, row.id);
    const uint64_t generation = snap.generation().value_or(snap.memo()->generation());
    snap.memo()->store_property_value_map(std::string(label), std::string(property), std::move(map),
                                          generation);
  }
  std::vector<std::optional<NodeRecord>> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    auto it = winners.find(v);
    // The row is copied, not moved, since `values` may repeat. The output has one slot per
    // requested value, in the same order.
    out.push_back(it == winners.end() ? std::nullopt : std::optional<NodeRecord>(it->second));
  }
  return out;
}

}  // namespace read
}  // namespace korvel
