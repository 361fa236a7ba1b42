// Node record decoding: node SST rows, as Arrow record batches, back into
// node versions. One typed prop_ cell becomes a PropertyValue, a __labels
// cell label names, the row of one id a lookup result, and whole batches
// fold into a map of the newest version per node. Arrow is only
// forward-declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/node_id.h"
#include "korvel/core/node_record.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace korvel {

// The version of one id in one SST.
struct NodeNotFound {
  friend bool operator==(const NodeNotFound&, const NodeNotFound&) = default;
};
struct NodeTombstone {
  uint64_t lsn = 0;
  friend bool operator==(const NodeTombstone&, const NodeTombstone&) = default;
};
using NodeLookupResult = std::variant<NodeNotFound, NodeTombstone, NodeRecord>;

// The newest version of a node seen so far by a batched read; `record` is
// set exactly when `live`.
struct NodeVersion {
  uint64_t lsn = 0;
  bool live = false;
  std::optional<NodeRecord> record;
};
using NodeVersionMap = std::unordered_map<NodeId, NodeVersion, KeyedHash>;
using NodeIdSet = std::unordered_set<NodeId, KeyedHash>;
using PropertyNameSet = std::set<std::string, std::less<>>;

namespace nodes {

// One cell of a prop_ column as its declared type reads it: nullopt for a
// null cell; Invariant when the column's Arrow type does not fit the type
// ("expected Int64Array", ...) or a vector's width differs from its dim;
// Json for a Json cell whose text does not parse.
Result<std::optional<PropertyValue>, StorageError> decode_property_value(const arrow::Array& column,
                                                                         int64_t row,
                                                                         const DataType& type);

// The label names of a row's __labels ids (label_names), or the fallback
// set when the column is absent, mistyped, null or holds no id.
LabelSet decode_labels(const arrow::RecordBatch& batch, int64_t row,
                       std::span<const std::string> dictionary, std::string_view fallback_label);

// decode_labels for the rows of one batch, the column found once and the
// names of the last id list kept: rows of a batch mostly share their labels.
class BatchLabels {
 public:
  BatchLabels(const arrow::RecordBatch& batch, std::span<const std::string> dictionary,
              std::string_view fallback_label);
  LabelSet at(int64_t row);
  // Whether the row's labels (as `at` gives them) hold every one of `wanted`,
  // without copying the set.
  bool has_all(int64_t row, std::span<const std::string> wanted) {
    // Every row of a batch whose rows all carry one id list answers alike.
    if (uniform_ && answered_for_ == wanted.data() && answered_size_ == wanted.size() && !wanted.empty())
      return answer_;
    return has_all_at(row, wanted);
  }

 private:
  bool has_all_at(int64_t row, std::span<const std::string> wanted);
  bool uniform_rows() const;

  bool uniform_ = false;
  const arrow::Array* column_ = nullptr;
  std::span<const std::string> dictionary_;
  std::string_view fallback_;
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> last_ids_;
  std::optional<LabelSet> last_;
  // has_all's answer for the last id list and this `wanted` (a scan asks
  // the same labels of every row).
  const std::string* answered_for_ = nullptr;
  size_t answered_size_ = 0;
  bool answer_ = false;
};

// The names of the ids inside the dictionary, sorted and distinct; when none
// resolves, {fallback} (nothing when the fallback is empty).
LabelSet label_names(std::span<const uint32_t> ids, std::span<const std::string> dictionary,
                     std::string_view fallback_label);

// The version of `id` held by the first row carrying it.
Result<NodeLookupResult, StorageError> decode_node_row(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    std::span<const PropertyDefRepr> properties, const NodeId& id,
    std::span<const std::string> dictionary, std::string_view fallback_label);

// The same answer from a decoded row group: one whose ids ascend is
// searched by halves, whose lower bound is the first row carrying the id.
Result<NodeLookupResult, StorageError> decode_cached_node_row(
    const NodeRowGroupBatches& group, std::span<const PropertyDefRepr> properties,
    const NodeId& id, std::span<const std::string> dictionary, std::string_view fallback_label);

// Freshly decoded batches of one row group, as the caches keep them, with
// their id order found. A batch without a node_id column of width 16 leaves
// the group unordered, so the linear search reports it.
std::shared_ptr<const NodeRowGroupBatches> cacheable_row_group(RecordBatchList batches);

// Folds every row whose id is wanted (every row when `wanted` is empty) into
// `versions` unless the map already holds that id at an equal or newer LSN.
// On error, entries placed by earlier rows stay. With `keep` (sorted,
// distinct names) records carry only those properties, and only their
// columns need be present in the batches.
Result<void, StorageError> decode_batch_records(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    std::span<const PropertyDefRepr> properties, std::span<const std::string> dictionary,
    std::string_view fallback_label, const NodeIdSet& wanted, NodeVersionMap& versions,
    const std::vector<std::string>* keep = nullptr);

// Moves the requested entries of `source` into `destination`, replacing
// entries of the same name there.
void project_properties(PropertyMap&& source, const PropertyNameSet& requested,
                        PropertyMap& destination);

// Removes every entry whose name is not requested.
void retain_properties(PropertyMap& properties, const PropertyNameSet& requested);

}  // namespace nodes
}  // namespace korvel
