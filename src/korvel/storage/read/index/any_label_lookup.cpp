// Every node of any label whose property holds each of many strings:
// candidates from the memo, the writer session's unique index, or the
// memtable with every SST's complete equality sidecar, confirmed by one
// any-label batch lookup; else a scan of all nodes, which fills the memo.
#include <algorithm>
#include <map>
#include <set>

#include "korvel/core/profile.h"
#include "korvel/storage/read/index/property_lookup.h"
#include "korvel/storage/read/index/property_sidecars.h"
#include "korvel/storage/read/index/sidecar_choice.h"
#include "korvel/storage/read/index/sidecar_errors.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/read/snapshot_memo.h"

namespace korvel {

namespace {

constexpr size_t kPropertyLookupCounter = 2;

using Candidates = read::ValueCandidates;

// Per requested value, every fetched candidate whose property still holds it.
Result<std::vector<std::vector<NodeRecord>>, StorageError> group_values_any_label(
    const Snapshot& snap, std::string_view property, std::span<const std::string> values,
    const Candidates& cands, const ReadContext* ctx) {
  // Pools the ids of all values into one set, so a node that is a candidate for several values is
  // read once.
  std::set<NodeId> all;
  for (const auto& [_, ids] : cands) all.insert(ids.begin(), ids.end());
  const std::vector<NodeId> ids(all.begin(), all.end());
  std::vector<std::optional<NodeRecord>> nodes = KORVEL_TRY(snap.batch_lookup_nodes("", ids, ctx));
  // Points into `nodes`, which must stay alive and unchanged until the lists are built. Ids that
  // came back without a record are left out.
  std::map<NodeId, const NodeRecord*> by_id;
  for (const auto& n : nodes) {
    if (n) by_id.emplace(n->id, &*n);
  }
  // The keys are views of the strings in `cands`, so that map must outlive this one.
  std::map<std::string_view, std::vector<NodeRecord>, std::less<>> kept;
  for (const auto& [value, cand_ids] : cands) {
    std::vector<NodeRecord>& list = kept[value];
    for (const NodeId& id : cand_ids) {
      auto it = by_id.find(id);
      // A candidate is only a hint: an SST's sidecar may still list a node under a value that a
      // newer version has replaced. The check against the fetched record drops such ids.
      if (it != by_id.end() && read::holds_string(*it->second, property, value)) list.push_back(*it->second);
    }
  }
  std::vector<std::vector<NodeRecord>> out;
  out.reserve(values.size());
  // Copies instead of moving, because `values` may repeat a string. For values a, b, a the result
  // has three lists, the first and third equal.
  for (const std::string& v : values) out.push_back(kept[v]);
  return out;
}

// Candidates from the memtable and every node SST's complete equality
// sidecar; none when an SST lacks one or a sidecar is unusable.
Result<bool, StorageError> gather_from_sidecars(const Snapshot& snap, std::string_view property,
                                                Candidates& cands, const ReadContext* ctx) {
  std::vector<size_t> positions;
  const std::vector<SstDescriptor>& ssts = snap.manifest().ssts;
  // With no label to narrow the choice, every node SST takes part.
  for (size_t pos = 0; pos < ssts.size(); ++pos) {
    if (ssts[pos].kind == SstKind::Nodes) positions.push_back(pos);
  }
  // Tested before any sidecar is read, since one SST without a sidecar could hide matching nodes.
  // The unchecked dereference of the descriptor in the last loop relies on this test.
  if (!read::all_ssts_have_sidecar(snap.manifest(), positions, property)) return false;
  std::shared_ptr<const MemPropertyIndex> mem = KORVEL_TRY(memtable::property_index_lookup(snap, "", property));
  std::vector<std::string> keys;
  for (auto& [value, ids] : cands) {
    keys.push_back(value);
    if (const auto* set = mem->find(value)) {
      for (auto it = set->begin(); it != set->end(); ++it) ids.insert(*it);
    }
  }
  for (size_t pos : positions) {
    const EqualityIndexDescriptor* e = read::complete_equality_sidecar(ssts[pos], property);
    // By now `cands` may hold ids from the memtable and earlier SSTs. On false the caller must not
    // treat them as complete; it uses only the keys and scans.
    if (!KORVEL_TRY(read::add_equality_candidates(snap, *e, keys, cands, ctx))) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::vector<NodeRecord>>, StorageError> Snapshot::batch_lookup_nodes_by_property_any_label(
    std::string_view property, std::span<const std::string> values, const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::batch_lookup_nodes_by_property_any_label");
  if (values.empty()) return std::vector<std::vector<NodeRecord>>{};
  Candidates cands;
  // Every requested value gets an entry, even if nothing is found for it, and duplicates collapse
  // into one.
  for (const std::string& v : values) cands.try_emplace(v);
  // Read once, before any lookup or scan, so that a map built below is recorded under the same
  // generation that was asked for here.
  const uint64_t generation = memo_ ? generation_.value_or(memo_->generation()) : 0;
  if (memo_) {
    memo_->add_to_counter(kPropertyLookupCounter);
    if (auto map = memo_->any_label_lookup(property, generation)) {
      for (auto& [value, ids] : cands) {
        // The memo map covers every string the scan saw, so a value missing from it has no
        // candidates and does not lead to another scan.
        if (auto it = map->find(value); it != map->end()) ids.insert(it->second.begin(), it->second.end());
      }
      return group_values_any_label(*this, property, values, cands, ctx);
    }
  }
  if (unique_index_) {
    for (auto& [value, ids] : cands) {
      // The empty label asks for nodes of any label.
      auto found = KORVEL_TRY(read::probe_unique_property_map(*this, "", property, PropertyValue{value}, ctx));
      if (found) ids.insert(found->begin(), found->end());
    }
    return group_values_any_label(*this, property, values, cands, ctx);
  }
  if (KORVEL_TRY(gather_from_sidecars(*this, property, cands, ctx))) {
    return group_values_any_label(*this, property, values, cands, ctx);
  }

  std::vector<NodeRecord> rows = KORVEL_TRY(scan_all_nodes_filtered(std::nullopt, {}, ctx));
  // Gathers ids for every string value of the property, not just the requested ones, so a later
  // call for other values can be answered from the memo. Full records are kept only for requested
  // values.
  auto map = std::make_shared<SnapshotMemo::AnyLabelMap>();
  std::map<std::string_view, std::vector<NodeRecord>, std::less<>> kept;
  // Creates the requested keys up front; the loop below uses their presence to tell which rows to
  // keep.
  for (const auto& [value, _] : cands) kept[value];
  for (NodeRecord& r : rows) {
    auto p = r.properties.find(property);
    if (p == r.properties.end()) continue;
    const auto* s = std::get_if<std::string>(&p->second.v);
    if (s == nullptr) continue;
    (*map)[*s].push_back(r.id);  // the scan ascends by id
    // `s` points into `r`, so both lookups by `*s` and the copy of the id must come before the
    // record is moved away.
    if (auto it = kept.find(*s); it != kept.end()) it->second.push_back(std::move(r));
  }
  if (memo_) memo_->record_any_label_lookup(std::string(property), std::move(map), generation);
  std::vector<std::vector<NodeRecord>> out;
  out.reserve(values.size());
  for (const std::string& v : values) out.push_back(kept[v]);
  return out;
}

Result<std::vector<NodeRecord>, StorageError> Snapshot::lookup_nodes_by_property_any_label(
    std::string_view property, std::string_view value, const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::lookup_nodes_by_property_any_label");
  // The batch call takes a span of strings, so the view is copied into a local array that lives
  // through the call.
  const std::string one[] = {std::string(value)};
  std::vector<std::vector<NodeRecord>> lists = KORVEL_TRY(batch_lookup_nodes_by_property_any_label(property, one, ctx));
  if (lists.empty()) return std::vector<NodeRecord>{};
  return std::move(lists.front());
}

}  // namespace korvel
