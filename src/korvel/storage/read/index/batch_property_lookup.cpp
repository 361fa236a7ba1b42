// Batched lookup of the node of a label whose property holds a string, for
// many strings at once: candidates from the writer session's unique index,
// the memo's value map, or the memtable index with every SST's sidecar; one
// batched node read confirms them. A missing or damaged sidecar sends the
// lookup to a label scan, which fills the memo.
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

using Candidates = read::ValueCandidates;

// Candidates from the memtable index and every covering SST's sidecar; none
// when a sidecar is absent or unusable (the caller then scans).
Result<bool, StorageError> gather_from_sidecars(const Snapshot& snap, std::string_view label,
                                                std::string_view property,
                                                std::span<const std::string> values, Candidates& cands,
                                                const ReadContext* ctx) {
  const std::vector<SstDescriptor>& ssts = snap.manifest().ssts;
  // The whole plan is settled before any sidecar is read, so an absent one sends the caller to the
  // scan without wasted fetches.
  std::vector<read::PropertySidecarChoice> plan;
  bool any_node_sst = false;
  for (size_t pos = 0; pos < ssts.size(); ++pos) {
    if (ssts[pos].kind != SstKind::Nodes) continue;
    any_node_sst = true;
    // An SST that does not cover the label needs no sidecar and does not force a scan.
    if (!read::sst_covers_label(snap.manifest(), pos, label)) continue;
    read::PropertySidecarChoice choice = read::sst_property_sidecar(ssts[pos], label, property);
    if (std::holds_alternative<read::SidecarAbsent>(choice)) return false;
    plan.push_back(choice);
  }
  (void)any_node_sst;

  std::shared_ptr<const MemPropertyIndex> mem =
      KORVEL_TRY(memtable::property_index_lookup(snap, label, property));
  // The memtable's nodes are in no SST sidecar, so their ids are added separately.
  for (auto& [value, ids] : cands) {
    if (const auto* set = mem->find(value)) {
      for (auto it = set->begin(); it != set->end(); ++it) ids.insert(*it);
    }
  }
  std::vector<std::string> keys;
  for (const auto& [value, _] : cands) keys.push_back(value);
  for (const read::PropertySidecarChoice& choice : plan) {
    // The variant holds descriptor pointers, so `u` is a pointer to a pointer. A unique sidecar
    // gives one id per value, an equality sidecar may give several.
    if (const auto* const* u = std::get_if<const UniquePropertyIndexDescriptor*>(&choice)) {
      auto found = read::fetch_paged_unique_values(snap, **u, values, ctx);
      if (!found) {
        // Only soft sidecar errors turn into a scan; others, which a scan should not mask, go to
        // the caller.
        if (read::is_soft_sidecar_error(found.error())) return false;
        return unexpected(std::move(found).error());
      }
      for (const auto& [value, id] : **found) {
        // Adds to the set and does not replace it: two SSTs may name different nodes for one
        // value, and the choice is made only after the records are read.
        if (auto it = cands.find(value); it != cands.end()) it->second.insert(id);
      }
    } else {
      const auto* e = std::get<const EqualityIndexDescriptor*>(choice);
      if (!KORVEL_TRY(read::add_equality_candidates(snap, *e, keys, cands, ctx))) return false;
    }
  }
  return true;
}

}  // namespace

Result<std::vector<PropertyHit>, StorageError> Snapshot::batch_lookup_nodes_by_property(
    std::string_view label, std::string_view property, std::span<const std::string> values,
    const ReadContext* ctx) const {
  ProfileSpan span("Snapshot::batch_lookup_nodes_by_property");
  if (values.empty()) return std::vector<PropertyHit>{};
  // Without a label neither the indexes nor the memo are consulted; all nodes are scanned.
  if (label.empty()) {
    std::vector<NodeRecord> rows = KORVEL_TRY(scan_all_nodes_filtered(std::nullopt, {}, ctx));
    return read::resolve_values_from_scan(*this, label, property, values, std::move(rows));
  }

  Candidates cands;
  for (const std::string& v : values) cands.try_emplace(v);
  bool gathered = true;
  // The writer session's unique index comes first, and when it is present the memo is not asked.
  // Only the last branch can leave `gathered` false.
  if (unique_index_) {
    for (auto& [value, ids] : cands) {
      auto found = KORVEL_TRY(read::probe_unique_property_map(*this, label, property, PropertyValue{value}, ctx));
      if (found) ids.insert(found->begin(), found->end());
    }
  } else if (std::shared_ptr<const SnapshotMemo::PropertyValueMap> memo_map =
                 memo_ ? memo_->property_value_map(label, property, generation_.value_or(memo_->generation()))
                       : nullptr) {
    for (auto& [value, ids] : cands) {
      // This map holds a single id per value, and a value missing from it simply has no candidate.
      if (auto it = memo_map->find(value); it != memo_map->end()) ids.insert(it->second);
    }
  } else {
    gathered = KORVEL_TRY(gather_from_sidecars(*this, label, property, values, cands, ctx));
  }

  if (!gathered) {
    // The candidates gathered so far are ignored here; the scan resolves the values from the rows
    // alone.
    std::vector<NodeRecord> rows = KORVEL_TRY(scan_label(label, ctx));
    return read::resolve_values_from_scan(*this, label, property, values, std::move(rows));
  }

  // One read serves all values, with each id requested once however many values share it.
  std::set<NodeId> all;
  for (const auto& [_, ids] : cands) all.insert(ids.begin(), ids.end());
  const std::vector<NodeId> ids(all.begin(), all.end());
  std::vector<std::optional<NodeRecord>> nodes = KORVEL_TRY(batch_lookup_nodes(label, ids, ctx));
  std::map<NodeId, const NodeRecord*> by_id;
  for (const auto& n : nodes) {
    if (n) by_id.emplace(n->id, &*n);
  }
  // Holds pointers into `nodes` and views of the keys in `cands`; both must outlive it.
  std::map<std::string_view, const NodeRecord*, std::less<>> winners;
  for (const auto& [value, cand_ids] : cands) {
    const NodeRecord* best = nullptr;
    for (const NodeId& id : cand_ids) {
      auto it = by_id.find(id);
      if (it == by_id.end() || !read::holds_string(*it->second, property, value)) continue;
      // The newest record wins. With ids 3, 5 and 7 at LSNs 10, 12 and 12, id 3 is taken first, 5
      // replaces it, and 7 does not because 12 is not greater than 12.
      if (!best || it->second->lsn > best->lsn) best = it->second;  // ids ascend: ties keep the smaller
    }
    // Stored even when null, so every requested value has an entry.
    winners.emplace(value, best);
  }
  std::vector<PropertyHit> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    // The unchecked dereference is sound because each string in `values` became a key of `cands`
    // and so of `winners`. Output follows the order of `values`, repeats included, with an empty
    // hit where no candidate was confirmed.
    const NodeRecord* w = winners.find(v)->second;
    out.push_back(w ? PropertyHit(*w) : std::nullopt);
  }
  return out;
}

}  // namespace korvel
