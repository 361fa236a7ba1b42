// Label scans of a snapshot and the lookups the writer session's own work
// needs: every version of every node is folded into one map, newest LSN
// winning, then filtered.
#include <map>
#include <set>
#include <unordered_map>

#include "korvel/core/keyed_hash.h"
#include "korvel/storage/node_decode.h"
#include "korvel/storage/snapshot.h"

namespace korvel {

namespace {

// Node SSTs are read by the node SST reader, which this engine does not
// carry yet; refusing beats answering from the memtable alone.
StorageError node_sst_reads_unavailable() {
  return StorageError::invariant("node SST reads are not available");
}

// Both callers pass the same versions map for the memtable and then for the staged one, so
// decode_memtable_node can settle versions of one id across the two. The first value that fails to
// decode ends the fold with its error.
Result<void, StorageError> fold_memtable_nodes(const MemMap& map,
                                               std::span<const std::string> dictionary,
                                               read::NodeVersionMap& versions) {
  // Node keys sort before edge keys: the node range is the map's head.
  for (auto it = map.begin(); it != map.end() && it.key().is_node(); ++it) {
    KORVEL_TRY(read::decode_memtable_node(it.key().as_node()->id, it.value(), dictionary, versions));
  }
  return {};
}

}  // namespace

Result<std::vector<NodeRecord>, StorageError> Snapshot::scan_label(std::string_view label,
                                                                   const ReadContext* ctx) const {
  return scan_label_filtered(label, std::nullopt, ctx);
}

Result<std::vector<NodeRecord>, StorageError> Snapshot::scan_label_filtered(
    std::string_view label, const std::optional<std::vector<std::string>>& projection,
    const ReadContext* ctx) const {
  return scan_nodes(label, projection, ctx);
}

Result<std::vector<NodeRecord>, StorageError> Snapshot::scan_all_nodes_filtered(
    const std::optional<std::vector<std::string>>& projection, const ReadContext* ctx) const {
  return scan_nodes(std::nullopt, projection, ctx);
}

Result<std::vector<NodeRecord>, StorageError> Snapshot::scan_nodes(
    std::optional<std::string_view> label,
    const std::optional<std::vector<std::string>>& projection, const ReadContext* /*ctx*/) const {
  // No projection leaves retain unset and keeps every property. An empty projection makes an empty
  // set, which strips them all.
  std::optional<std::set<std::string, std::less<>>> retain;
  if (projection) retain.emplace(projection->begin(), projection->end());

  read::NodeVersionMap versions;
  KORVEL_TRY(fold_memtable_nodes(memtable_->map, label_dictionary(), versions));
  if (staged_) KORVEL_TRY(fold_memtable_nodes(staged_->map, label_dictionary(), versions));
  // A snapshot with node SSTs fails the whole scan, since the versions folded so far could be
  // incomplete.
  if (has_node_ssts()) return unexpected(node_sst_reads_unavailable());

  std::vector<NodeRecord> out;
  for (auto& [id, version] : versions) {
    // An id whose winning version carries no record is dropped here and not during the fold,
    // because its entry must first compete with other versions of that id.
    if (!version.record) continue;
    NodeRecord& record = *version.record;
    // An empty label that arrives as a set optional is still a filter here. Only nullopt turns the
    // test off, so callers that read an empty label as no filter must convert it first.
    if (label && !record.labels.contains(*label)) continue;
    if (retain) std::erase_if(record.properties, [&](const auto& p) { return !retain->contains(p.first); });
    // Moving is fine because versions is local and its records are not read again.
    out.push_back(std::move(record));
  }
  return out;
}

Result<std::vector<std::optional<NodeRecord>>, StorageError> Snapshot::batch_lookup_nodes(
    std::string_view label, std::span<const NodeId> ids, const ReadContext* /*ctx*/) const {
  std::vector<std::optional<NodeRecord>> results(ids.size());
  if (ids.empty()) return results;

  // Maps each distinct id to all its places in the request, so a repeated id is decoded once. For
  // ids A, B, A it holds A at 0 and 2, and B at 1.
  std::unordered_map<NodeId, std::vector<size_t>, KeyedHash> positions;
  for (size_t i = 0; i < ids.size(); ++i) positions[ids[i]].push_back(i);

  read::NodeVersionMap found;
  for (const auto& [id, _] : positions) {
    if (std::optional<MemValue> entry = node_entry(id)) {
      KORVEL_TRY(read::decode_memtable_node(id, *entry, label_dictionary(), found));
    }
  }
  if (has_node_ssts()) return unexpected(node_sst_reads_unavailable());

  for (const auto& [id, at] : positions) {
    auto it = found.find(id);
    if (it == found.end() || !it->second.record) continue;
    const NodeRecord& record = *it->second.record;
    if (!label.empty() && !record.labels.contains(label)) continue;
    // The record is copied, not moved, because a repeated id fills several results. Ids not found,
    // without a record or without the label stay nullopt at their place.
    for (size_t i : at) results[i] = record;
  }
  return results;
}

Result<std::vector<PropertyHit>, StorageError> Snapshot::batch_lookup_nodes_by_property(
    std::string_view label, std::string_view property, std::span<const std::string> values,
    const ReadContext* ctx) const {
  std::vector<PropertyHit> out(values.size());
  if (values.empty()) return out;
  std::optional<std::string_view> scope;
  // scan_nodes takes nullopt as any label, so an empty label is turned into that.
  if (!label.empty()) scope = label;
  std::vector<NodeRecord> nodes = KORVEL_TRY(scan_nodes(scope, std::nullopt, ctx));

  // Keys are views into the caller's values and the pointers aim into nodes; neither may change
  // while this map is in use. Repeated values share one key.
  std::map<std::string_view, const NodeRecord*, std::less<>> by_value;
  for (const std::string& v : values) by_value.emplace(v, nullptr);
  // Ascending ids: the first holder of a value is its smallest id.
  for (const NodeRecord& node : nodes) {
    auto p = node.properties.find(property);
    if (p == node.properties.end()) continue;
    // Only string properties can match; a node holding another type under this name is passed
    // over.
    const auto* s = std::get_if<std::string>(&p->second.v);
    if (s == nullptr) continue;
    auto it = by_value.find(*s);
    if (it != by_value.end() && it->second == nullptr) it->second = &node;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // find cannot miss, since every value was put in the map above. Repeated values each get their
    // own copy of the hit.
    if (const NodeRecord* hit = by_value.find(values[i])->second) out[i] = *hit;
  }
  return out;
}

}  // namespace korvel
