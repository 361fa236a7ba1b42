// Label scans of a snapshot and the lookups the writer session's own work
// needs: the versions of every source are merged, newest LSN winning, then
// filtered.
#include <arrow/record_batch.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "korvel/core/keyed_hash.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/read/index/property_lookup.h"
#include "korvel/storage/read/index/sidecar_choice.h"
#include "korvel/storage/read/nodes/label_rows.h"
#include "korvel/storage/read/nodes/node_decode.h"
#include "korvel/storage/read/nodes/sst_node_fold.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/nodes/reader.h"

namespace korvel {

namespace {

bool holds_node_entry(const MemMap& map) {
  auto it = map.begin();
  return it != map.end() && it.key().is_node();
}

Result<read::NodeVersionRun, StorageError> memtable_run(const MemMap& map,
                                                        std::span<const std::string> dictionary) {
  read::NodeVersionRun run;
  // Node keys sort before edge keys: the node range is the map's head.
  for (auto it = map.begin(); it != map.end() && it.key().is_node(); ++it) {
    KORVEL_TRY(read::decode_memtable_node(it.key().as_node()->id, it.value(), dictionary, run));
  }
  return run;
}

// The committed memtable versions of the label's members, in id order.
Result<read::NodeVersionRun, StorageError> member_run(const MemMap& map, const PSet<NodeId>& members,
                                                      std::span<const std::string> dictionary) {
  read::NodeVersionRun run;
  for (auto it = members.begin(); it != members.end(); ++it) {
    const MemValue* value = map.find(MemKey::node(*it));
    if (value == nullptr) return unexpected(StorageError::invariant("memtable label member has no entry"));
    KORVEL_TRY(read::decode_memtable_node(*it, *value, dictionary, run));
  }
  return run;
}

}  // namespace

namespace read {

LabelDef declared_label_def(const Snapshot& snapshot, std::string_view scope) {
  if (!scope.empty()) {
    const auto& labels = snapshot.manifest().schema.labels;
    if (auto it = labels.find(std::string(scope)); it != labels.end()) return it->second;
  }
  return LabelDef{std::string(scope), {}};
}

std::optional<std::vector<size_t>> disjoint_node_sst_order(const Snapshot& snapshot) {
  if (holds_node_entry(snapshot.memtable())) return std::nullopt;
  if (snapshot.staged() && holds_node_entry(*snapshot.staged())) return std::nullopt;
  const std::vector<SstDescriptor>& ssts = snapshot.manifest().ssts;
  std::vector<size_t> order;
  for (size_t i = 0; i < ssts.size(); ++i) {
    if (ssts[i].kind == SstKind::Nodes && ssts[i].row_count != 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ssts[a].min_key < ssts[b].min_key; });
  for (size_t k = 0; k < order.size(); ++k) {
    const SstDescriptor& d = ssts[order[k]];
    if (d.min_key > d.max_key) return std::nullopt;
    if (k > 0 && !(ssts[order[k - 1]].max_key < d.min_key)) return std::nullopt;
  }
  return order;
}

}  // namespace read

Result<std::vector<NodeRecord>, StorageError> Snapshot::scan_label(std::string_view label,
                                                                   const ReadContext* ctx) const {
  return scan_nodes(label, std::nullopt, {}, ctx);
}

Result<std::vector<NodeRecord>, StorageError> Snapshot::scan_label_filtered(
    std::string_view label, const std::optional<std::vector<std::string>>& projection,
    std::span<const PropertyPredicate> predicates, const ReadContext* ctx) const {
  return scan_nodes(label, projection, predicates, ctx);
}

Result<std::vector<NodeRecord>, StorageError> Snapshot::scan_all_nodes_filtered(
    const std::optional<std::vector<std::string>>& projection,
    std::span<const PropertyPredicate> predicates, const ReadContext* ctx) const {
  return scan_nodes(std::nullopt, projection, predicates, ctx);
}

Result<std::vector<NodeRecord>, StorageError> Snapshot::scan_nodes(
    std::optional<std::string_view> label,
    const std::optional<std::vector<std::string>>& projection,
    std::span<const PropertyPredicate> predicates, const ReadContext* ctx) const {
  // What to return, and what to decode: the projection plus every property
  // a predicate tests.
  std::optional<std::set<std::string, std::less<>>> retain;
  std::optional<std::vector<std::string>> decode_set;
  if (projection) {
    retain.emplace(projection->begin(), projection->end());
    std::set<std::string, std::less<>> names = *retain;
    for (const PropertyPredicate& p : predicates) names.insert(p.property);
    decode_set.emplace(names.begin(), names.end());
  }
  // With disjoint SSTs the reader may skip row groups by statistics.
  const bool disjoint = read::disjoint_node_sst_order(*this).has_value();

  // One run of versions per source, in fold order, merged keep-newer once
  // every source is read.
  std::vector<read::NodeVersionRun> runs;
  // A labelled scan decodes only the label's memtable nodes; a newer memtable
  // version without the label then hides an SST row after the merge.
  std::shared_ptr<const PSet<NodeId>> members;
  if (label) members = KORVEL_TRY(memtable::label_members(*this, *label));
  if (members) {
    runs.push_back(KORVEL_TRY(member_run(memtable_->map, *members, label_dictionary())));
  } else {
    runs.push_back(KORVEL_TRY(memtable_run(memtable_->map, label_dictionary())));
  }
  if (staged_) runs.push_back(KORVEL_TRY(memtable_run(staged_->map, label_dictionary())));

  // Projected scans keep their decoded row groups in the cache, so that
  // the next scan with the same names reads nothing from the files.
  const bool cached = decode_set && caches_ && caches_->budgets().decoded_node_rg != 0;
  const std::vector<std::string>* keep = decode_set ? &*decode_set : nullptr;
  read::ScanCacheShare share;
  // SSTs read for the label's rows alone, or skipped as their label index
  // lists none: a newer version there may still hide a labelled one.
  std::vector<read::PartialSst> partial;
  const uint64_t label_rows = label ? read::label_row_bound(*this, *label) : 0;
  for (size_t pos = 0; pos < state_->manifest.ssts.size(); ++pos) {
    const SstDescriptor& d = state_->manifest.ssts[pos];
    if (d.kind != SstKind::Nodes) continue;
    if (label && read::read_partially(d, label_rows)) {
      if (!read::sst_covers_label(manifest(), pos, *label)) {
        partial.push_back({pos, {}});
        continue;
      }
      if (auto rows = KORVEL_TRY(read::sst_label_rows(*this, d, *label, keep, ctx))) {
        runs.push_back(std::move(rows->run));
        partial.push_back({pos, std::move(rows->ids)});
        continue;
      }
    }
    const LabelDef def = read::declared_label_def(*this, d.scope);
    read::NodeVersionRun& run = runs.emplace_back();
    if (cached) {
      KORVEL_TRY(read::fold_sst_projected_scan(*this, d, def,
                                               disjoint ? predicates : std::span<const PropertyPredicate>{},
                                               *decode_set, run, share, ctx));
      continue;
    }
    Bytes bytes = KORVEL_TRY(get_object_scoped(d, ctx));
    NodeSstReader reader =
        KORVEL_TRY(nodes::open_and_check_schema(def, std::move(bytes), paths().resolve_descriptor_path(d.path)));
    RecordBatchList batches = KORVEL_TRY(
        reader.read_all(disjoint ? predicates : std::span<const PropertyPredicate>{}, decode_set));
    size_t rows = 0;
    for (const auto& batch : batches) rows += static_cast<size_t>(std::max<int64_t>(batch->num_rows(), 0));
    run.reserve(rows);
    for (const auto& batch : batches) {
      if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
        return unexpected(StorageError(StorageError::Timeout{}));
      }
      KORVEL_TRY(read::decode_node_record_batch(*batch, d.scope, def.properties, decode_set,
                                                label_dictionary(), run));
    }
  }

  read::NodeVersionRun versions = read::merge_version_runs(std::move(runs));
  if (label) KORVEL_TRY(read::apply_newer_versions(*this, partial, *label, versions, keep, ctx));
  std::vector<NodeRecord> out;
  out.reserve(versions.size());
  for (auto& [id, version] : versions) {
    if (!version.record) continue;
    if (members) {
      const MemValue* newer = memtable_->map.find(MemKey::node(id));
      if (newer != nullptr && newer->lsn > version.lsn) continue;
    }
    NodeRecord& record = *version.record;
    if (label && !record.labels.contains(*label)) continue;
    if (!predicates::matches_all(record.properties, predicates)) continue;
    if (retain) std::erase_if(record.properties, [&](const auto& p) { return !retain->contains(p.first); });
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace korvel
