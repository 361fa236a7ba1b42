// The schema rules a node version is held to when it is staged: properties
// declared NOT NULL, and the dimension of properties a vector index covers.
// WriterSession applies them to every node upsert, so no writer (the
// client's methods, the loaders, Cypher) can stage a version that breaks
// them. A breach is CoreError::Schema carrying the rule's message alone.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/core/core_error.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/manifest/schema.h"

namespace korvel {

// The part of a version a write changes, which is the part its rules are
// checked over. A whole new version (the default) is checked whole; a
// Cypher SET or REMOVE names what it changes, so that a value it leaves
// alone is not judged again.
struct NodeRuleScope {
  // Only these labels' rules; all of the version's labels when absent.
  std::optional<std::vector<std::string>> labels;
  // Only vector indexes on these properties; every one when absent.
  std::optional<std::vector<std::string>> changed;
  bool not_null = true;

  static NodeRuleScope whole() { return {}; }
  static NodeRuleScope nothing() { return {std::nullopt, std::vector<std::string>{}, false}; }
};

namespace node_rules {

Result<void, CoreError> check_not_null(const Schema& schema, std::span<const std::string> labels,
                                       const PropertyMap& properties);

// Lists under a vector index become f32 vectors in `properties`; returns
// whether any did. A change filter limits the check to indexes on those
// properties.
Result<bool, CoreError> check_vector_dimensions(
    std::span<const VectorIndexDescriptor> indexes, std::span<const std::string> labels,
    PropertyMap& properties, const std::optional<std::vector<std::string>>& changed);

// Both rules over `scope`: not-null first, then the dimensions. Returns
// whether `properties` was rewritten.
Result<bool, CoreError> check(const Schema& schema, std::span<const VectorIndexDescriptor> indexes,
                              std::span<const std::string> labels, PropertyMap& properties,
                              const NodeRuleScope& scope);

}  // namespace node_rules
}  // namespace korvel
