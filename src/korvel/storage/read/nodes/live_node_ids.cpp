#include "korvel/storage/read/nodes/live_node_ids.h"

#include <arrow/api.h>

#include <algorithm>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/read/nodes/memtable_nodes.h"
#include "korvel/storage/read/nodes/sst_node_fold.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/nodes/object_reader.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/schema.h"

namespace korvel::read {
namespace {

struct Version {
  NodeId id;
  uint64_t lsn = 0;
  bool live = false;
};

// Every version offered, in offer order; sorted by id at the end, which
// costs less than keeping an ordered map of them (the rows of one SST
// arrive in id order already).
using VersionMap = std::vector<Version>;

void offer(VersionMap& versions, const NodeId& id, uint64_t lsn, bool live) {
  versions.push_back(Version{id, lsn, live});
}

// The greatest LSN decides; on a tie the first offer stays.
NodeLiveness decide(VersionMap& versions) {
  const auto by_id = [](const Version& a, const Version& b) { return a.id < b.id; };
  // A stable sort keeps equal ids in offer order.
  if (!std::is_sorted(versions.begin(), versions.end(), by_id)) {
    std::stable_sort(versions.begin(), versions.end(), by_id);
  }
  NodeLiveness out;
  for (size_t i = 0; i < versions.size();) {
    size_t best = i;
    size_t j = i + 1;
    for (; j < versions.size() && versions[j].id == versions[i].id; ++j) {
      if (versions[best].lsn < versions[j].lsn) best = j;
    }
    (versions[best].live ? out.live : out.deleted).push_back(versions[best].id);
    i = j;
  }
  return out;
}

StorageError invariant(std::string message) {
  return StorageError(StorageError::Invariant{std::move(message)});
}

Result<void, StorageError> fold_batch(const arrow::RecordBatch& batch, VersionMap& versions) {
  auto ids = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(batch.GetColumnByName("node_id"));
  if (!ids) return unexpected(invariant("node_id column missing"));
  auto tombstones = std::dynamic_pointer_cast<arrow::BooleanArray>(batch.GetColumnByName("tombstone"));
  if (!tombstones) return unexpected(invariant("tombstone column missing"));
  auto lsns = std::dynamic_pointer_cast<arrow::UInt64Array>(batch.GetColumnByName("lsn"));
  if (!lsns) return unexpected(invariant("lsn column missing"));
  if (ids->byte_width() != 16) return unexpected(invariant("node_id row length != 16"));
  const int64_t rows = batch.num_rows();
  if (ids->length() < rows || tombstones->length() < rows || lsns->length() < rows) {
    return unexpected(invariant("node SST columns shorter than the batch"));
  }
  for (int64_t r = 0; r < rows; ++r) {
    offer(versions, NodeId::from_bytes(ids->GetValue(r)), lsns->Value(r), !tombstones->Value(r));
  }
  return {};
}

// A reader of the SST for a few columns: over the cached or whole object
// when the SST is read whole, else over ranged reads of the column chunks
// asked (the overflow column alone can be most of a node SST).
Result<NodeSstReader, StorageError> open_for_columns(const Snapshot& snapshot, const SstDescriptor& d,
                                                     const ReadContext* ctx) {
  const LabelDef def = declared_label_def(snapshot, d.scope);
  const std::string path = snapshot.paths().resolve_descriptor_path(d.path);
  const std::string key = snapshot.cache_root().object_key(d.path);
  const auto& caches = snapshot.cache_set();
  std::optional<Bytes> bytes;
  if (caches) bytes = caches->get_sst_bytes(key);
  if (!bytes && !read_ranged(snapshot, d)) bytes = KORVEL_TRY(snapshot.get_object_scoped(d, ctx));
  if (bytes) return nodes::open_and_check_schema(def, std::move(*bytes), path);
  if (ReadContext::check(ctx) != ReadContext::Status::Ok) return unexpected(StorageError(StorageError::Timeout{}));
  const std::shared_ptr<parquet::FileMetaData> cached = caches ? caches->get_sst_metadata(key) : nullptr;
  auto metadata = KORVEL_TRY(NodeSstObjectReader(path, snapshot.store(), d.size_bytes, cached).get_metadata());
  NodeSstReader reader = KORVEL_TRY(NodeSstObjectReader(path, snapshot.store(), d.size_bytes, metadata).open_reader(def));
  if (!cached && caches) caches->insert_sst_metadata(key, metadata);
  return reader;
}

}  // namespace

Result<NodeLiveness, StorageError> node_liveness(const Snapshot& snapshot, const ReadContext* ctx) {
  VersionMap versions;
  KORVEL_TRY(walk_memtable_nodes(snapshot, [&](const NodeId& id, const MemValue& value)
                                               -> Result<bool, StorageError> {
    offer(versions, id, value.lsn, !value.is_tombstone());
    return true;
  }));
  // Only the id, tombstone and LSN columns are decoded: the overflow column
  // alone can be most of a node SST.
  const std::string_view columns[] = {nodes::kNodeIdColumn, nodes::kTombstoneColumn,
                                      nodes::kLsnColumn};
  for (const SstDescriptor& d : snapshot.manifest().ssts) {
    if (d.kind != SstKind::Nodes) continue;
    NodeSstReader reader = KORVEL_TRY(open_for_columns(snapshot, d, ctx));
    RecordBatchList batches = KORVEL_TRY(reader.read_columns(columns));
    for (const auto& batch : batches) {
      if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
        return unexpected(StorageError(StorageError::Timeout{}));
      }
      KORVEL_TRY(fold_batch(*batch, versions));
    }
  }
  return decide(versions);
}

Result<std::vector<NodeId>, StorageError> live_node_ids(const Snapshot& snapshot,
                                                        const ReadContext* ctx) {
  NodeLiveness liveness = KORVEL_TRY(node_liveness(snapshot, ctx));
  return std::move(liveness.live);
}

}  // namespace korvel::read
