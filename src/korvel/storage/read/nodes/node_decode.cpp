/*
 * Turns stored node versions, from memtable entries or node SST batches, into records tagged with
 * their LSN and reduces them to the newest per id. There are two routes: folding straight into an
 * ordered map, where merge_node_version settles conflicts on arrival, or appending to per-source
 * runs that merge_version_runs settles at the end. Both batch overloads share decode_rows and
 * differ only in the sink they pass. Tombstones travel as versions without a record, so that they
 * can still beat older records. Because ties go to the version folded first, callers must feed
 * sources, or list runs, in a consistent order.
 */
#include "korvel/storage/read/nodes/node_decode.h"

#include <arrow/api.h>

#include <algorithm>
#include <iterator>

#include "korvel/storage/read/nodes/batch_columns.h"
#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::read {

// An ascending stream of ids takes the append path; repeated or out-of-order ids fall through to
// the search below.
void merge_node_version(NodeVersionMap& map, const NodeId& id, uint64_t lsn,
                        std::optional<NodeRecord> version) {
  // SST rows come in ascending id order: an id past the last key appends
  // without a search from the root.
  if (map.empty() || map.rbegin()->first < id) {
    map.emplace_hint(map.end(), id, NodeVersion{lsn, std::move(version)});
    return;
  }
  // Inserts a placeholder without a record, so that `version` is still unmoved if the id turns out
  // to exist and the LSN comparison has to decide.
  auto [it, inserted] = map.try_emplace(id, NodeVersion{lsn, std::nullopt});
  if (inserted) {
    it->second.record = std::move(version);
    return;
  }
  // With LSN 7 stored, an incoming 7 is dropped and an incoming 9 replaces both LSN and record; a
  // 9 without a record turns the entry into a tombstone.
  if (lsn > it->second.lsn) it->second = NodeVersion{lsn, std::move(version)};
}

Result<std::optional<NodeRecord>, StorageError> memtable_record(const NodeId& id, const MemValue& entry,
                                                                std::span<const std::string> dictionary,
                                                                const std::vector<std::string>* keep) {
  // An entry without a payload is a deletion: the empty optional is a successful result, distinct
  // from the error a bad payload gives.
  if (!entry.payload) return std::optional<NodeRecord>();
  auto record = keep ? NodeWriteRecord::from_json(entry.payload->view(), *keep)
                     : NodeWriteRecord::from_json(*entry.payload);
  if (!record) return unexpected(StorageError(std::move(record).error()));
  NodeRecord out;
  out.id = id;
  out.labels = nodes::label_names(record->labels, dictionary, "");
  out.properties = std::move(record->properties);
  out.lsn = entry.lsn;
  out.schema_version = record->schema_version;
  return std::optional<NodeRecord>(std::move(out));
}

Result<void, StorageError> decode_memtable_node(const NodeId& id, const MemValue& entry,
                                                std::span<const std::string> dictionary,
                                                NodeVersionMap& map) {
  // The record is decoded before the merge, so a payload that fails to parse returns early and
  // leaves the map as it was.
  merge_node_version(map, id, entry.lsn, KORVEL_TRY(memtable_record(id, entry, dictionary)));
  return {};
}

Result<void, StorageError> decode_memtable_node(const NodeId& id, const MemValue& entry,
                                                std::span<const std::string> dictionary,
                                                NodeVersionRun& run) {
  // No comparison with earlier entries here: duplicates of an id may sit in the run until
  // merge_version_runs picks among them.
  run.push_back(RunVersion{id, NodeVersion{entry.lsn, KORVEL_TRY(memtable_record(id, entry, dictionary))}});
  return {};
}

namespace {

// An absent set wants every name, while a present but empty one wants none. The binary search
// relies on the set being sorted.
bool wanted(const std::optional<std::vector<std::string>>& decode_set, std::string_view name) {
  return !decode_set || std::binary_search(decode_set->begin(), decode_set->end(), name);
}

// Each row's version, in row order, handed to `sink(id, lsn, record)`.
template <class Sink>
Result<void, StorageError> decode_rows(const arrow::RecordBatch& batch, std::string_view scope,
                                       std::span<const PropertyDef> declared,
                                       const std::optional<std::vector<std::string>>& decode_set,
                                       std::span<const std::string> dictionary, Sink&& sink) {
  const ScanSystemColumns system = KORVEL_TRY(scan_system_columns(batch));
  const auto* ids = system.ids;
  const auto* tombstones = system.tombstones;
  const auto* lsns = system.lsns;
  const auto* schema_versions = system.schema_versions;
  const auto* overflow = system.overflow;

  std::vector<std::pair<const PropertyDef*, const arrow::Array*>> typed;
  // Columns are resolved once per batch rather than per row. A declared property whose column the
  // batch lacks is skipped, not treated as an error.
  for (const PropertyDef& def : declared) {
    if (!wanted(decode_set, def.name)) continue;
    if (const arrow::Array* col = column_named(batch, nodes::prop_column_name(def.name))) {
      typed.emplace_back(&def, col);
    }
  }

  // Overflow properties a cached scan group holds decoded, by type.
  std::vector<std::pair<std::string, const arrow::Array*>> scanned;
  for (int i = 0; i < batch.num_columns(); ++i) {
    const std::string& field = batch.schema()->field(i)->name();
    if (field.starts_with(nodes::kScanColumnPrefix)) {
      std::string name = field.substr(nodes::kScanColumnPrefix.size());
      if (wanted(decode_set, name)) scanned.emplace_back(std::move(name), batch.column(i).get());
    }
  }

  nodes::BatchLabels labels(batch, dictionary, scope);
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    // The id is built from 16 raw bytes, so the column width must be confirmed before the value is
    // read.
    if (ids->byte_width() != 16) return unexpected(StorageError::invariant("node_id row length != 16"));
    const NodeId id = NodeId::from_bytes(ids->GetValue(r));
    const uint64_t lsn = lsns->Value(r);
    // A deleted row is still handed on with its LSN, since dropping it would let an older record
    // of the same id win the merge. Its property columns are not decoded.
    if (tombstones->Value(r)) {
      sink(id, lsn, std::nullopt);
      continue;
    }
    PropertyMap properties;
    for (const auto& [def, col] : typed) {
      auto value = nodes::decode_property_value(*col, r, def->data_type);
      if (!value) return unexpected(std::move(value).error());
      // A cell that decodes to no value leaves the property out of the map altogether.
      if (*value) properties.insert_or_assign(def->name, std::move(**value));
    }
    // An empty decode set asks for no properties, so the overflow value is not parsed at all.
    if (!overflow->IsNull(r) && !(decode_set && decode_set->empty())) {
      // With a decode set, members outside it (embeddings, long texts) are
      // passed over without being built.
      auto extra = decode_set ? value_json::property_map_from_slice(overflow->GetView(r), *decode_set)
                              : value_json::property_map_from_slice(overflow->GetView(r));
      if (!extra) return unexpected(StorageError(std::move(extra).error()));
      // With no typed values yet, the parsed map is taken whole; otherwise its members are laid
      // over the typed ones and win on an equal name.
      if (properties.empty()) {
        properties = std::move(*extra);
      } else {
        for (auto& [name, value] : *extra) properties.insert_or_assign(name, std::move(value));
      }
    }
    // Applied last, so a non-null cell here replaces a typed or overflow value of the same name,
    // while a null cell leaves the earlier value in place.
    for (const auto& [name, col] : scanned) {
      if (col->IsNull(r)) continue;
      switch (col->type_id()) {
        case arrow::Type::BOOL:
          properties.insert_or_assign(name, PropertyValue(static_cast<const arrow::BooleanArray&>(*col).Value(r)));
          break;
        case arrow::Type::INT64:
          properties.insert_or_assign(name, PropertyValue(static_cast<const arrow::Int64Array&>(*col).Value(r)));
          break;
        case arrow::Type::DOUBLE:
          properties.insert_or_assign(name, PropertyValue(static_cast<const arrow::DoubleArray&>(*col).Value(r)));
          break;
        case arrow::Type::STRING:
          properties.insert_or_assign(
              name, PropertyValue(std::string(static_cast<const arrow::StringArray&>(*col).GetView(r))));
          break;
        default: return unexpected(StorageError::invariant("cached scan column " + name + " has an unknown type"));
      }
    }
    NodeRecord record;
    record.id = id;
    record.labels = labels.at(r);
    record.properties = std::move(properties);
    record.lsn = lsn;
    record.schema_version = schema_versions->Value(r);
    sink(id, lsn, std::optional<NodeRecord>(std::move(record)));
  }
  return {};
}

bool id_less(const RunVersion& a, const RunVersion& b) { return a.id < b.id; }

// Strict, so a run that repeats an id fails and goes to the full merge, where one version is
// chosen. Runs of one entry pass.
bool strictly_ascending(const NodeVersionRun& run) {
  for (size_t i = 1; i < run.size(); ++i) {
    if (!(run[i - 1].id < run[i].id)) return false;
  }
  return true;
}

}  // namespace

Result<void, StorageError> decode_node_record_batch(const arrow::RecordBatch& batch,
                                                    std::string_view scope,
                                                    std::span<const PropertyDef> declared,
                                                    const std::optional<std::vector<std::string>>& decode_set,
                                                    std::span<const std::string> dictionary,
                                                    NodeVersionMap& map) {
  return decode_rows(batch, scope, declared, decode_set, dictionary,
                     [&](const NodeId& id, uint64_t lsn, std::optional<NodeRecord> record) {
                       merge_node_version(map, id, lsn, std::move(record));
                     });
}

// If a row fails, the versions appended before it stay in the run.
Result<void, StorageError> decode_node_record_batch(const arrow::RecordBatch& batch,
                                                    std::string_view scope,
                                                    std::span<const PropertyDef> declared,
                                                    const std::optional<std::vector<std::string>>& decode_set,
                                                    std::span<const std::string> dictionary,
                                                    NodeVersionRun& run) {
  return decode_rows(batch, scope, declared, decode_set, dictionary,
                     [&](const NodeId& id, uint64_t lsn, std::optional<NodeRecord> record) {
                       run.push_back(RunVersion{id, NodeVersion{lsn, std::move(record)}});
                     });
}

NodeVersionRun merge_version_runs(std::vector<NodeVersionRun> runs) {
  // Empty runs must go first, because the overlap check below calls front() and back() on each run
  // left.
  std::erase_if(runs, [](const NodeVersionRun& r) { return r.empty(); });
  // Common after a compaction: runs of distinct ascending ids whose ranges
  // do not overlap, which only need laying end to end.
  bool disjoint = std::all_of(runs.begin(), runs.end(), strictly_ascending);
  if (disjoint) {
    // Sorts indices by first id, leaving the runs in place: their original order is still needed
    // to break LSN ties if the overlap check fails.
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return runs[a].front().id < runs[b].front().id; });
    // Comparing neighbours is enough, as each run ascends. Ids 5..9 and 1..3 give order {1, 0},
    // and 3 < 5 passes; with 1..5 instead, the shared id 5 fails the test and forces the merge.
    for (size_t k = 1; k < order.size() && disjoint; ++k) {
      disjoint = runs[order[k - 1]].back().id < runs[order[k]].front().id;
    }
    if (disjoint) {
      if (order.size() == 1) return std::move(runs[order[0]]);
      size_t total = 0;
      for (const NodeVersionRun& r : runs) total += r.size();
      NodeVersionRun out;
      out.reserve(total);
      for (size_t i : order) std::move(runs[i].begin(), runs[i].end(), std::back_inserter(out));
      return out;
    }
  }
  // Otherwise every version in fold order, sorted stably by id, and the
  // winner of each id picked as keep-newer would.
  NodeVersionRun all;
  size_t total = 0;
  for (const NodeVersionRun& r : runs) total += r.size();
  all.reserve(total);
  // Nothing has been moved out of the runs before this point, so concatenating them in list order
  // makes position stand for fold order.
  for (NodeVersionRun& r : runs) std::move(r.begin(), r.end(), std::back_inserter(all));
  runs.clear();
  // Stability is what keeps equal ids in fold order; a plain sort could hand an LSN tie to a later
  // source.
  std::stable_sort(all.begin(), all.end(), id_less);
  NodeVersionRun out;
  // Walks one group of equal ids at a time. For LSNs 4, 9, 9 the best moves to the second entry
  // and stays there, as the third is not strictly greater. A winning tombstone is kept in the
  // output, so callers must check for a missing record.
  for (size_t i = 0; i < all.size();) {
    size_t best = i;
    size_t j = i + 1;
    for (; j < all.size() && all[j].id == all[i].id; ++j) {
      if (all[j].version.lsn > all[best].version.lsn) best = j;
    }
    out.push_back(std::move(all[best]));
    i = j;
  }
  return out;
}

}  // namespace korvel::read
