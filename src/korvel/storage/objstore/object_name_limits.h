// The length rule for user names that end up inside object names (labels,
// edge types, indexed property names, full-text and vector index names). A
// name is refused when some object name the engine can build from it would
// not fit every supported store: once written to the WAL such a name could
// never be flushed, so it is stopped at the write that introduces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/core/core_error.h"
#include "korvel/core/result.h"
#include "korvel/storage/objstore/paths.h"

namespace korvel::object_name_limits {

// One path element on local file systems.
inline constexpr size_t kMaxFileName = 255;
// A whole object key on S3, GCS and Azure.
inline constexpr size_t kMaxObjectKey = 1024;

enum class NameUse : uint8_t {
  Label,            // a node SST's scope
  EdgeType,         // an edge SST's scope
  IndexedProperty,  // unique and equality sidecars; `label` is the label it is declared on
  VectorIndex,      // vector-graph objects
  TextIndex,        // full-text index objects
};

// The longest encoded file-name element and the longest whole key among the
// object names built from `name` under `paths`.
struct ObjectNameSize {
  size_t file_name = 0;
  size_t key = 0;
};
ObjectNameSize longest_object_name(const NamespacePaths& paths, NameUse use, std::string_view name,
                                   std::string_view label = {});

// CoreError::Type naming the limit that `name` would break, e.g. "edge type
// `<first 32 characters>…` is too long: object names built from it would
// exceed 255 bytes (the file-name limit of local stores)".
Result<void, CoreError> check_name(const NamespacePaths& paths, NameUse use, std::string_view name,
                                   std::string_view label = {});

}  // namespace korvel::object_name_limits
