// The values that the caches of a CacheSet hold. Values are immutable and
// shared: a reader keeps using one after its entry was evicted. Types whose
// readers live elsewhere (edge SST readers, bloom filters, edge streams,
// search indexes) travel as ErasedValue so that this header depends on none
// of them; Arrow and Parquet are only forward-declared.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "korvel/core/node_id.h"

namespace arrow {
class Array;
class RecordBatch;
}
namespace parquet {
class FileMetaData;
}

namespace korvel {

// One decoded row group of a node SST.
using RecordBatchList = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// A decoded node row group as the caches keep it. Whether its node ids
// ascend is found once, as the group is decoded, so that the many point
// lookups answered from the cache can search it by halves.
struct NodeRowGroupBatches {
  RecordBatchList batches;
  // Set when every batch has a node_id column of 16-byte cells and the ids
  // never descend across the whole group, batch after batch. Then
  // `id_columns` holds each batch's node_id column and `row_ends` the
  // running row count at the end of each batch.
  bool ids_ascending = false;
  std::vector<std::shared_ptr<arrow::Array>> id_columns;
  std::vector<int64_t> row_ends;
};

// Decoded property sidecars, keyed by encoded value bytes.
using UniqueSidecarMap = std::map<std::string, NodeId>;
using EqualitySidecarMap = std::map<std::string, std::vector<NodeId>>;

namespace cache {

// A decoded unique-index or equality-index sidecar; both kinds share one
// cache and one key space (the sidecar's object path).
struct PropertySidecar {
  std::variant<std::shared_ptr<const UniqueSidecarMap>, std::shared_ptr<const EqualitySidecarMap>>
      map;
};

// A shared immutable value of a type this unit does not know, tagged with
// its type so that a get under the wrong type finds nothing instead of
// reinterpreting memory.
class ErasedValue {
 public:
  template <class T>
  static ErasedValue of(std::shared_ptr<const T> value) {
    return ErasedValue(std::move(value), &typeid(T));
  }

  template <class T>
  std::shared_ptr<const T> as() const {
    if (value_ == nullptr || *type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<const T>(value_);
  }

  bool empty() const { return value_ == nullptr; }

 private:
  ErasedValue(std::shared_ptr<const void> value, const std::type_info* type)
      : value_(std::move(value)), type_(type) {}
  std::shared_ptr<const void> value_;
  const std::type_info* type_;
};

}  // namespace cache
}  // namespace korvel
