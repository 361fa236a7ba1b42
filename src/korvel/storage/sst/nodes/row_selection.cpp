/*
 * Turns wanted rows into something a decoder can act on, by position or by id. For positions,
 * sorted_ordinals prepares the list that ordinal_row_selection needs and the latter folds it into
 * skip and select runs. For ids, node_id_row_filter pairs the id set with its column, and
 * node_id_filter_eval flags the matching rows of a decoded array.
 */
#include "korvel/storage/sst/nodes/row_selection.h"

#include <arrow/api.h>

#include <algorithm>

#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/row_groups.h"
#include "korvel/storage/sst/nodes/schema.h"

namespace korvel::nodes {

std::vector<uint64_t> sorted_ordinals(std::span<const uint64_t> ordinals) {
  std::vector<uint64_t> sorted(ordinals.begin(), ordinals.end());
  // Short lists use a plain insertion sort; both branches give the same order.
  if (sorted.size() <= 20) {
    for (size_t i = 1; i < sorted.size(); ++i) {
      const uint64_t v = sorted[i];
      size_t j = i;
      for (; j > 0 && sorted[j - 1] > v; --j) sorted[j] = sorted[j - 1];
      sorted[j] = v;
    }
  } else {
    std::sort(sorted.begin(), sorted.end());
  }
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

Result<RowSelection, StorageError> ordinal_row_selection(uint64_t row_count,
                                                         std::span<const uint64_t> ordinals) {
  RowSelection runs;
  if (ordinals.empty()) return runs;
  // Looking at the last ordinal is enough because the input is ascending.
  if (ordinals.back() >= row_count) {
    return unexpected(StorageError::invariant("node locator row ordinal exceeds SST"));
  }
  // The cursor is the first row not yet covered by a run. Ordinals 2, 3 and 7 give skip 2, select
  // 2, skip 3, select 1. A repeated ordinal would add a second select run and shift everything
  // after it, hence the need for distinct input.
  uint64_t cursor = 0;
  size_t i = 0;
  while (i < ordinals.size()) {
    const uint64_t start = ordinals[i];
    uint64_t k = 1;
    while (i + k < ordinals.size() && ordinals[i + k] == start + k) ++k;
    if (start > cursor) runs.push_back(RowRun{false, start - cursor});
    runs.push_back(RowRun{true, k});
    cursor = start + k;
    i += k;
  }
  return runs;
}

Result<NodeIdRowFilter, StorageError> node_id_row_filter(const parquet::SchemaDescriptor& schema,
                                                         std::shared_ptr<const NodeIdSet> ids) {
  const int leaf = KORVEL_TRY(node_id_column_index(schema));
  return NodeIdRowFilter{leaf, std::move(ids)};
}

Result<std::vector<uint8_t>, StorageError> node_id_filter_eval(const arrow::Array& node_ids,
                                                               const NodeIdSet& ids) {
  if (node_ids.type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return unexpected(StorageError::invariant(
        "node_id sparse predicate expected FixedSizeBinary(16), got " + node_ids.type()->ToString()));
  }
  const auto& column = static_cast<const arrow::FixedSizeBinaryArray&>(node_ids);
  std::vector<uint8_t> pass(static_cast<size_t>(column.length()), 0);
  // A column of another width passes no rows instead of failing, and its values are never read as
  // 16-byte ids.
  if (column.byte_width() != static_cast<int32_t>(kNodeIdWidth) || ids.empty()) return pass;
  for (int64_t i = 0; i < column.length(); ++i) {
    pass[static_cast<size_t>(i)] = ids.contains(NodeId::from_bytes(column.GetValue(i))) ? 1 : 0;
  }
  return pass;
}

}  // namespace korvel::nodes
