/*
 * Works on a node SST at the level of its row groups, before and after decoding. Lookups turn the
 * node_id chunk statistics into per-group bounds and keep the groups whose range can hold a wanted
 * id; the shared-pointer overload caches those bounds in a process-wide memo guarded by its own
 * mutex. Opening checks the bytes, parses the footer and attaches the page table to it. After
 * decoding, split_row_group walks the batches and the footer's row counts side by side to give
 * each selected group its rows back.
 */
#include "korvel/storage/sst/nodes/row_groups.h"

#include <parquet/statistics.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "korvel/core/str_cat.h"
#include "korvel/storage/sst/nodes/footer_check.h"
#include "korvel/storage/sst/nodes/page_check.h"
#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/schema.h"

namespace korvel::nodes {
namespace {

struct IdBounds {
  std::string min;
  std::string max;
};

// The node_id bounds of one row group, or nullopt when the chunk has none.
std::optional<IdBounds> id_bounds(const parquet::FileMetaData& metadata, int row_group, int leaf) {
  auto bounds = parquet_file::catching([&]() -> std::optional<IdBounds> {
    std::shared_ptr<parquet::Statistics> s = metadata.RowGroup(row_group)->ColumnChunk(leaf)->statistics();
    if (s == nullptr || !s->HasMinMax()) return std::nullopt;
    return IdBounds{s->EncodeMin(), s->EncodeMax()};
  });
  // Statistics that fail to decode count as missing, so the group is read rather than wrongly
  // skipped.
  return bounds ? std::move(*bounds) : std::nullopt;
}

}  // namespace

Result<int, StorageError> node_id_column_index(const parquet::SchemaDescriptor& schema) {
  if (std::optional<int> leaf = parquet_file::find_leaf(schema, kNodeIdColumn)) return *leaf;
  return unexpected(StorageError::invariant("node_id column not in parquet schema"));
}

// The length decides only when the shared bytes are equal: against a 4-byte statistic that matches
// the id's first 4 bytes, the 16-byte id is the greater and the result is 1. An empty statistic
// compares no bytes and also gives 1.
int compare_id_with_stat(const NodeId& id, std::string_view stat) {
  const size_t n = std::min(kNodeIdWidth, stat.size());
  const int c = n == 0 ? 0 : std::memcmp(id.bytes.data(), stat.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return stat.size() < kNodeIdWidth ? 1 : stat.size() > kNodeIdWidth ? -1 : 0;
}

namespace {

// Per row group its bounds, none where the chunk has no usable ones.
using GroupBounds = std::vector<std::optional<IdBounds>>;

Result<GroupBounds, StorageError> group_bounds(const parquet::FileMetaData& metadata) {
  const int leaf = KORVEL_TRY(node_id_column_index(*metadata.schema()));
  GroupBounds out;
  out.reserve(static_cast<size_t>(std::max(metadata.num_row_groups(), 0)));
  for (int rg = 0; rg < metadata.num_row_groups(); ++rg) out.push_back(id_bounds(metadata, rg, leaf));
  return out;
}

// For each bounded group, a binary search finds the first id not below min; the group stays if
// that id is not above max. With ids 5, 20 and 40, bounds [10, 15] find 20 and drop the group,
// while [10, 30] keep it. This relies on sorted_ids being ascending. Groups without bounds are
// kept even when there are no ids.
std::vector<uint64_t> groups_holding(const GroupBounds& groups, std::span<const NodeId> sorted_ids) {
  std::vector<uint64_t> out;
  for (size_t rg = 0; rg < groups.size(); ++rg) {
    const std::optional<IdBounds>& bounds = groups[rg];
    if (bounds) {
      auto first = std::partition_point(sorted_ids.begin(), sorted_ids.end(), [&](const NodeId& id) {
        return compare_id_with_stat(id, bounds->min) < 0;
      });
      if (first == sorted_ids.end() || compare_id_with_stat(*first, bounds->max) > 0) continue;
    }
    out.push_back(static_cast<uint64_t>(rg));
  }
  return out;
}

// The bounds of footers still alive, keyed by the footer's address; the
// weak pointer tells a live footer from a later one at the same address.
struct BoundsMemo {
  struct Entry {
    std::weak_ptr<parquet::FileMetaData> footer;
    std::shared_ptr<const GroupBounds> bounds;
  };
  static constexpr size_t kMaxEntries = 1024;
  std::mutex mu;
  std::unordered_map<const parquet::FileMetaData*, Entry> entries;
};

BoundsMemo& bounds_memo() {
  static BoundsMemo* memo = new BoundsMemo();  // never destroyed: used until exit
  return *memo;
}

}  // namespace

// All or nothing: if one row group fails to decode, the result is empty, not a shorter list, so
// positions in a non-empty result match the footer's.
std::vector<int64_t> row_group_row_counts(const parquet::FileMetaData& metadata) {
  auto counts = parquet_file::catching([&] {
    std::vector<int64_t> out(static_cast<size_t>(std::max(metadata.num_row_groups(), 0)));
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = std::max<int64_t>(metadata.RowGroup(static_cast<int>(i))->num_rows(), 0);
    }
    return out;
  });
  return counts ? std::move(*counts) : std::vector<int64_t>{};
}

Result<std::vector<uint64_t>, StorageError> row_groups_for_ids(const parquet::FileMetaData& metadata,
                                                               std::span<const NodeId> sorted_ids) {
  return groups_holding(KORVEL_TRY(group_bounds(metadata)), sorted_ids);
}

Result<std::vector<uint64_t>, StorageError> row_groups_for_ids(
    const std::shared_ptr<parquet::FileMetaData>& metadata, std::span<const NodeId> sorted_ids) {
  BoundsMemo& memo = bounds_memo();
  std::shared_ptr<const GroupBounds> bounds;
  {
    std::lock_guard lk(memo.mu);
    auto it = memo.entries.find(metadata.get());
    // The address alone is not enough: an expired entry locks to null and so cannot match a new
    // footer placed at the same address.
    if (it != memo.entries.end() && it->second.footer.lock() == metadata) bounds = it->second.bounds;
  }
  if (!bounds) {
    // Computed outside the lock so that other lookups don't wait for the decoding. Two threads may
    // both do the work for one footer; the later insert replaces an equal value. A failure returns
    // here and is not remembered.
    bounds = std::make_shared<const GroupBounds>(KORVEL_TRY(group_bounds(*metadata)));
    std::lock_guard lk(memo.mu);
    // Entries of dead footers go first; if all 1024 are still alive the whole memo is dropped.
    // Callers in the middle of a lookup hold their own shared pointer to the bounds, so clearing
    // doesn't affect them.
    if (memo.entries.size() >= BoundsMemo::kMaxEntries) {
      std::erase_if(memo.entries, [](const auto& e) { return e.second.footer.expired(); });
      if (memo.entries.size() >= BoundsMemo::kMaxEntries) memo.entries.clear();
    }
    memo.entries.insert_or_assign(metadata.get(), BoundsMemo::Entry{metadata, bounds});
  }
  return groups_holding(*bounds, sorted_ids);
}

Result<std::shared_ptr<parquet::FileMetaData>, StorageError> open_parquet(const Bytes& sst,
                                                                         std::string_view path) {
  // Runs before the footer is parsed, so a file that fails its check is reported as corrupted and
  // never reaches the Parquet parser.
  if (auto checked = footer_check::verify_file({sst.data(), sst.size()}); !checked) {
    return unexpected(StorageError::corrupted(std::string(path), std::move(checked).error()));
  }
  auto table = page_check::decode_file({sst.data(), sst.size()});
  if (!table) return unexpected(StorageError::corrupted(std::string(path), std::move(table).error()));
  auto metadata = parquet_file::parse_footer(sst);
  if (!metadata) return unexpected(parquet_file::stored_error(path, "parquet open", metadata.error()));
  return page_check::with_table(std::move(*metadata), std::move(*table));
}

// First reads the declared row count of each selected group, then deals the batch rows out against
// those counts. Declared counts 3, 0 and 2 with one batch of 5 rows give slices of 3 and 2 rows,
// and the middle group stays empty.
Result<std::vector<DecodedRowGroup>, StorageError> split_row_group(
    std::span<const uint64_t> selection, const parquet::FileMetaData& metadata,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  std::vector<int64_t> declared;
  declared.reserve(selection.size());
  for (uint64_t rg : selection) {
    // Checked before the cast to int below, which could otherwise turn a huge position into a
    // valid-looking one.
    if (rg >= static_cast<uint64_t>(metadata.num_row_groups())) {
      return unexpected(StorageError::invariant(str_cat("row-group split: row group ", rg,
                                                        " not in a footer of ", metadata.num_row_groups())));
    }
    auto rows = parquet_file::catching([&] { return metadata.RowGroup(static_cast<int>(rg))->num_rows(); });
    if (!rows) return unexpected(parquet_file::status_error("row-group split", rows.error()));
    declared.push_back(std::max<int64_t>(*rows, 0));
  }
  std::vector<DecodedRowGroup> out;
  out.reserve(selection.size());
  for (uint64_t rg : selection) out.push_back(DecodedRowGroup{rg, {}});

  size_t current = 0;
  int64_t remaining = declared.empty() ? 0 : declared[0];
  for (const std::shared_ptr<arrow::RecordBatch>& batch : batches) {
    int64_t offset = 0;
    int64_t left = batch->num_rows();
    while (left > 0) {
      // A loop, not a single step, because several groups in a row may declare no rows. The bound
      // test comes first so that current stays inside declared, and it also rejects rows decoded
      // for an empty selection.
      while (remaining == 0) {
        if (current + 1 >= out.size()) {
          return unexpected(
              StorageError::invariant("row-group split: decoded more rows than the footer declares"));
        }
        remaining = declared[++current];
      }
      const int64_t k = std::min(remaining, left);
      // A batch that lies wholly in one group is shared as it is; only one that crosses a boundary
      // is sliced.
      out[current].batches.push_back(offset == 0 && k == batch->num_rows() ? batch
                                                                           : batch->Slice(offset, k));
      offset += k;
      left -= k;
      remaining -= k;
    }
  }
  // Row groups of no rows after the last decoded row are complete as they are.
  while (remaining == 0 && current + 1 < out.size() && declared[current + 1] == 0) ++current;
  // Complete means the last group is reached with nothing left to fill: counts 3 and 2 with 4
  // decoded rows end with remaining at 1 and fail.
  if (!out.empty() && (current + 1 != out.size() || remaining != 0)) {
    return unexpected(
        StorageError::invariant("row-group split: decoded fewer rows than the footer declares"));
  }
  return out;
}

}  // namespace korvel::nodes
