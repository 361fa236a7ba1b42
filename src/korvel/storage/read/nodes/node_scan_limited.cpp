// The limited node scan: with disjoint node SSTs and no memtable node entry
// every id lies in one SST, so rows stream out SST after SST in key order and
// the scan stops at its limit; otherwise the merged scan is cut.
#include <algorithm>
#include <set>

#include "korvel/core/profile.h"
#include "korvel/core/saturating.h"

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/read/index/sidecar_choice.h"
#include "korvel/storage/read/nodes/label_rows.h"
#include "korvel/storage/read/nodes/node_decode.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/nodes/object_reader.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/row_groups.h"
#include "korvel/storage/sst/nodes/scan_plan.h"

namespace korvel {

namespace {

using NameSet = std::set<std::string, std::less<>>;

// The properties a projected read keeps, the predicates' own cut away.
void keep_retained(NodeRecord& r, const std::optional<NameSet>& retain) {
  if (retain) std::erase_if(r.properties, [&](const auto& p) { return !retain->contains(p.first); });
}

// Rows of the first page run of a limited read, and the most of any run.
constexpr uint64_t kFirstPageRun = 256;
constexpr uint64_t kMaxPageRun = 65536;

struct LimitedScan {
  const Snapshot& snap;
  std::optional<std::string_view> label;
  std::span<const PropertyPredicate> predicates;
  const std::optional<std::vector<std::string>>& decode_set;
  const std::optional<NameSet>& retain;
  uint64_t limit;
  const ReadContext* ctx;
  std::vector<NodeRecord> out;

  bool full() const { return out.size() >= limit; }

  // Appends the batch's qualifying rows in id order until the limit.
  Result<void, StorageError> take(const arrow::RecordBatch& batch, const SstDescriptor& d,
                                  const LabelDef& def) {
    read::NodeVersionMap rows;
    KORVEL_TRY(read::decode_node_record_batch(batch, d.scope, def.properties, decode_set,
                                              snap.label_dictionary(), rows));
    for (auto& [id, version] : rows) {
      if (full()) return {};
      if (!version.record) continue;
      NodeRecord& r = *version.record;
      if (label && !r.labels.contains(*label)) continue;
      if (!predicates::matches_all(r.properties, predicates)) continue;
      keep_retained(r, retain);
      out.push_back(std::move(r));
    }
    if (!full() && ReadContext::check(ctx) != ReadContext::Status::Ok) {
      return unexpected(StorageError(StorageError::Timeout{}));
    }
    return {};
  }

  // `skip`: rows the stream gives first that were already taken.
  Result<void, StorageError> drain(NodeBatchStream& stream, const SstDescriptor& d, const LabelDef& def,
                                   const std::string* ranged_key, uint64_t skip = 0) {
    while (!full()) {
      auto batch = stream.next();
      if (!batch) {
        if (ranged_key) {
          return unexpected(StorageError::invariant("parquet ranged row group: " + batch.error().to_string()));
        }
        return unexpected(StorageError::invariant("parquet limited read: " + batch.error().to_string()));
      }
      if (!*batch) return {};
      std::shared_ptr<arrow::RecordBatch> rows = std::move(*batch);
      if (skip > 0) {
        const auto n = static_cast<uint64_t>(rows->num_rows());
        if (skip >= n) {
          skip -= n;
          continue;
        }
        rows = rows->Slice(static_cast<int64_t>(skip));
        skip = 0;
      }
      KORVEL_TRY(take(*rows, d, def));
    }
    return {};
  }

  Result<void, StorageError> read_sst(const SstDescriptor& d) {
    const LabelDef def = read::declared_label_def(snap, d.scope);
    const std::string key = snap.cache_root().object_key(d.path);
    std::optional<Bytes> bytes;
    if (snap.cache_set()) bytes = snap.cache_set()->get_sst_bytes(key);
    if (!bytes && snap.ranged_reads() == Snapshot::RangedReads::Off) {
      bytes = KORVEL_TRY(snap.get_object_scoped(d, ctx));
    }
    if (bytes) {
      NodeSstReader reader = KORVEL_TRY(
          nodes::open_and_check_schema(def, std::move(*bytes), snap.paths().resolve_descriptor_path(d.path)));
      NodeBatchStream stream = KORVEL_TRY(reader.open_scan(predicates, decode_set));
      return drain(stream, d, def, nullptr);
    }

    if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
      return unexpected(StorageError(StorageError::Timeout{}));
    }
    const std::string path = snap.paths().resolve_descriptor_path(d.path);
    std::shared_ptr<parquet::FileMetaData> cached =
        snap.cache_set() ? snap.cache_set()->get_sst_metadata(key) : nullptr;
    auto metadata = NodeSstObjectReader(path, snap.store(), d.size_bytes, cached).get_metadata();
    if (!metadata) {
      return unexpected(StorageError::invariant("parquet limited open async " + path + ": " +
                                                metadata.error().to_string()));
    }
    auto reader = NodeSstObjectReader(path, snap.store(), d.size_bytes, *metadata).open_reader(def);
    if (!reader) {
      if (reader.error().is<StorageError::Corrupted>()) {
        return unexpected(
            StorageError::corrupted(path, "node SST schema does not match the declared node schema"));
      }
      return unexpected(StorageError::invariant("parquet limited open async " + path + ": " +
                                                reader.error().to_string()));
    }
    if (!cached && snap.cache_set()) snap.cache_set()->insert_sst_metadata(key, *metadata);
    // The rows come page by page while the page index serves them: a whole
    // row group's column chunks are tens of megabytes for a few rows.
    const uint64_t paged = KORVEL_TRY(read_pages(*reader, *metadata, d, def));
    if (full()) return {};
    auto stream = reader->open_scan(predicates, decode_set);
    if (!stream) {
      return unexpected(StorageError::invariant("parquet limited build async " + path + ": " +
                                                stream.error().to_string()));
    }
    return drain(*stream, d, def, &key, paged);
  }

  // Takes the rows of the row groups the stream would read, in file order
  // through the page index, in runs growing from about the limit; stops
  // when full, at the end of the file, or where the page route cannot serve
  // a run. Returns the rows read, which the stream then gives first.
  Result<uint64_t, StorageError> read_pages(const NodeSstReader& reader,
                                            const std::shared_ptr<parquet::FileMetaData>& metadata,
                                            const SstDescriptor& d, const LabelDef& def) {
    uint64_t read = 0;
    int64_t run = static_cast<int64_t>(std::clamp<uint64_t>(limit, kFirstPageRun, kMaxPageRun));
    // The row groups the stream would read: those the predicates' bounds admit.
    auto plan = nodes::plan_scan_checked(*metadata, reader.properties(), predicates, decode_set);
    if (!plan) return read;
    const std::vector<int64_t> groups = nodes::row_group_row_counts(*metadata);
    for (const int rg : plan->row_groups) {
      if (full()) break;
      if (rg < 0 || static_cast<size_t>(rg) >= groups.size()) return read;
      const int64_t rows = groups[static_cast<size_t>(rg)];
      for (int64_t at = 0; at < rows && !full();) {
        const int64_t end = std::min(rows, at + run);
        auto batch = KORVEL_TRY(reader.read_rows(metadata, rg, at, end));
        if (!batch) return read;
        KORVEL_TRY(take(**batch, d, def));
        read += static_cast<uint64_t>(end - at);
        at = end;
        run = std::min<int64_t>(run * 8, kMaxPageRun);
      }
    }
    return read;
  }
};

// Candidates looked up per row asked, past which the full scan costs less.
constexpr uint64_t kMaxCandidatesPerRow = 64;
constexpr uint64_t kMinCandidates = 65536;

}  // namespace

// The first `limit` records of scan_nodes where sources overlap: each node
// SST gives its first `per` rows that qualify in its own version, the
// memtables their node ids, and the newest version of each id up to the
// least last id of a source cut short decides. Every qualifying node up to
// that id is then among the candidates, so `limit` of them that qualify are
// the scan's first. None when the candidates grow past what the full scan
// would cost.
Result<std::optional<std::vector<NodeRecord>>, StorageError> Snapshot::merged_prefix(
    std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& decode_set,
    const std::optional<std::set<std::string, std::less<>>>& retain, uint64_t limit, const ReadContext* ctx) const {
  using Out = std::optional<std::vector<NodeRecord>>;
  const std::optional<NameSet> whole;
  std::vector<NodeId> fresh;
  for (const MemMap* map : {&memtable_->map, staged_ ? &staged_->map : nullptr}) {
    if (map == nullptr) continue;
    for (auto it = map->begin(); it != map->end() && it.key().is_node(); ++it) fresh.push_back(it.key().as_node()->id);
  }
  const uint64_t most = std::max(sat_mul(limit, kMaxCandidatesPerRow), kMinCandidates);
  for (uint64_t per = std::max<uint64_t>(limit, 64);; per = sat_mul(per, 8)) {
    std::vector<NodeId> ids;
    std::optional<NodeId> bound;
    for (size_t pos = 0; pos < manifest().ssts.size(); ++pos) {
      const SstDescriptor& d = manifest().ssts[pos];
      if (d.kind != SstKind::Nodes || d.row_count == 0) continue;
      if (label && !read::sst_covers_label(manifest(), pos, *label)) continue;
      LimitedScan scan{*this, label, predicates, decode_set, whole, per, ctx, {}};
      KORVEL_TRY(scan.read_sst(d));
      for (const NodeRecord& r : scan.out) ids.push_back(r.id);
      if (scan.full() && !scan.out.empty() && (!bound || scan.out.back().id < *bound)) bound = scan.out.back().id;
    }
    ids.insert(ids.end(), fresh.begin(), fresh.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (bound) ids.erase(std::upper_bound(ids.begin(), ids.end(), *bound), ids.end());
    if (ids.size() > most) return Out{};
    std::vector<std::optional<NodeRecord>> found = KORVEL_TRY(batch_lookup_nodes_keeping(
        label ? *label : std::string_view{}, ids, decode_set ? &*decode_set : nullptr, ctx));
    std::vector<NodeRecord> out;
    for (std::optional<NodeRecord>& r : found) {
      if (out.size() >= limit) break;
      if (!r || !predicates::matches_all(r->properties, predicates)) continue;
      NodeRecord record = std::move(*r);
      keep_retained(record, retain);
      out.push_back(std::move(record));
    }
    if (out.size() >= limit || !bound) {
      profile_record("read::scan_nodes_limited.merged_prefix", 0);
      return Out(std::move(out));
    }
  }
}

Result<std::vector<NodeRecord>, StorageError> Snapshot::scan_nodes_limited(
    std::optional<std::string_view> label, const std::optional<std::vector<std::string>>& projection,
    std::span<const PropertyPredicate> predicates, uint64_t limit, const ReadContext* ctx) const {
  if (limit == 0) return std::vector<NodeRecord>{};
  std::optional<NameSet> retain;
  std::optional<std::vector<std::string>> decode_set;
  if (projection) {
    retain.emplace(projection->begin(), projection->end());
    NameSet names = *retain;
    for (const PropertyPredicate& p : predicates) names.insert(p.property);
    decode_set.emplace(names.begin(), names.end());
  }

  // A small label spread thin over large SSTs: reading them in key order up
  // to the limit passes over rows in proportion to the store, its rows
  // through the label index (the scan's own choice) cost what it holds.
  const bool small = label &&
                     read::label_row_bound(*this, *label) <= sat_mul(std::max<uint64_t>(limit, 64), read::kLabelRowShare) &&
                     read::label_rows_sparse(*this, *label);
  if (small) profile_record("read::scan_nodes_limited.label_rows", 0);
  const std::optional<std::vector<size_t>> order =
      small ? std::nullopt : read::disjoint_node_sst_order(*this);
  if (!order) {
    if (!small) {
      if (auto cut = KORVEL_TRY(merged_prefix(label, predicates, decode_set, retain, limit, ctx)))
        return std::move(*cut);
    }
    std::vector<NodeRecord> all = KORVEL_TRY(scan_nodes(label, decode_set, predicates, ctx));
    if (all.size() > limit) all.resize(static_cast<size_t>(limit));
    for (NodeRecord& r : all) keep_retained(r, retain);
    return all;
  }

  LimitedScan scan{*this, label, predicates, decode_set, retain, limit, ctx, {}};
  scan.out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 64)));
  for (size_t pos : *order) {
    if (label && !read::sst_covers_label(manifest(), pos, *label)) continue;
    KORVEL_TRY(scan.read_sst(manifest().ssts[pos]));
    if (scan.full()) break;
  }
  return std::move(scan.out);
}

}  // namespace korvel
