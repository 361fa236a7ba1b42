// Planning a node SST scan: the row groups whose column statistics leave
// the predicates open, and the leaf columns a projection needs. Parquet is
// only forward-declared here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/sst/predicates.h"

namespace parquet {
class FileMetaData;
}  // namespace parquet

namespace korvel {

struct ScanPlan {
  std::vector<int> row_groups;  // ascending
  // Leaf columns to decode, ascending; nullopt reads every column.
  std::optional<std::vector<int>> leaves;
  // The projection is served by declared columns alone, so `__overflow_json`
  // (which never repeats a declared property) is not among the leaves; the
  // reader hands out an all-null column in its place.
  bool overflow_elided = false;

  friend bool operator==(const ScanPlan&, const ScanPlan&) = default;
};

namespace nodes {

// A row group is dropped by the first predicate whose statistics prove it
// cannot match; predicates on undeclared properties (or ones without a leaf
// of their own, like FloatVector) never drop. A projection keeps the system
// columns and the columns of the requested declared properties, and leaves
// out `__overflow_json` when every requested name is declared.
ScanPlan plan_scan(const parquet::FileMetaData& metadata, std::span<const PropertyDefRepr> properties,
                   std::span<const PropertyPredicate> predicates,
                   const std::optional<std::vector<std::string>>& projection);

// plan_scan with Parquet's exceptions turned into "parquet open: {}".
Result<ScanPlan, StorageError> plan_scan_checked(const parquet::FileMetaData& metadata,
                                                 std::span<const PropertyDefRepr> properties,
                                                 std::span<const PropertyPredicate> predicates,
                                                 const std::optional<std::vector<std::string>>& projection);

}  // namespace nodes
}  // namespace korvel
