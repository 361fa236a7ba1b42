/*
 * Holds a node's labels and properties against the schema's NOT NULL declarations and the vector
 * indexes' dimensions. The combined check picks the labels to judge, runs the not-null rule if the
 * scope asks for it, then the dimension rule; the first breach ends the call. Lists under a
 * matching index are replaced by float vectors in the caller's map, and the bool in a successful
 * result reports that rewrite, not whether the node passed.
 */
#include "korvel/storage/session/node_rules.h"

#include <algorithm>
#include <utility>

namespace korvel::node_rules {

namespace {

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Result<bool, CoreError> breach(std::string message) {
  return unexpected(CoreError::schema(std::move(message)));
}

}  // namespace

Result<void, CoreError> check_not_null(const Schema& schema, std::span<const std::string> labels,
                                       const PropertyMap& properties) {
  for (const std::string& label : labels) {
    auto def = schema.labels.find(label);
    // A label the schema doesn't know declares nothing, so it can't be breached.
    if (def == schema.labels.end()) continue;
    for (const PropertyDef& prop : def->second.properties) {
      if (prop.nullable) continue;
      auto it = properties.find(prop.name);
      if (it == properties.end()) {
        return unexpected(CoreError::schema(label + "." + prop.name +
                                            " is declared NOT NULL but is missing (not-null constraint)"));
      }
      if (it->second.is_null()) {
        return unexpected(CoreError::schema(
            label + "." + prop.name + " is declared NOT NULL but was set to null (not-null constraint)"));
      }
    }
  }
  return {};
}

Result<bool, CoreError> check_vector_dimensions(
    std::span<const VectorIndexDescriptor> indexes, std::span<const std::string> labels,
    PropertyMap& properties, const std::optional<std::vector<std::string>>& changed) {
  bool rewritten = false;
  for (const VectorIndexDescriptor& index : indexes) {
    if (!contains(labels, index.label)) continue;
    // No filter lets every index through, while an empty list lets none through;
    // NodeRuleScope::nothing() relies on that difference.
    if (changed && !contains(*changed, index.property)) continue;
    auto it = properties.find(index.property);
    // A missing or null vector passes here; only a NOT NULL declaration refuses it.
    if (it == properties.end() || it->second.is_null()) continue;
    const std::string not_numeric = index.label + "." + index.property +
                                    " must be a numeric vector for index `" + index.name +
                                    "` (dimension constraint)";
    PropertyValue& value = it->second;
    size_t dim = 0;
    // Built aside until the dimension is known to match, so a refused list stays as it was.
    // Properties converted for earlier indexes in the loop remain converted.
    std::optional<std::vector<float>> converted;
    if (const auto* vec = value.get_if<std::vector<float>>()) {
      dim = vec->size();
    } else if (const auto* q = value.get_if<VecI8>()) {
      dim = q->codes.size();
    } else if (const auto* list = value.get_if<PropertyList>()) {
      converted.emplace();
      converted->reserve(list->size());
      for (const PropertyValue& element : *list) {
        if (const auto* i = element.get_if<int64_t>()) {
          // Large integers are rounded to the nearest float: 16777217 is stored as 16777216.
          converted->push_back(static_cast<float>(*i));
        } else if (const auto* d = element.get_if<double>()) {
          converted->push_back(static_cast<float>(*d));
        } else {
          return breach(not_numeric);
        }
      }
      dim = list->size();
    } else {
      return breach(not_numeric);
    }
    if (dim != index.dim) {
      return breach(index.label + "." + index.property + " embedding has dim " + std::to_string(dim) +
                    " but vector index `" + index.name + "` declares " + std::to_string(index.dim) +
                    " (dimension constraint)");
    }
    if (converted) {
      // Overwrites the list that `list` points into, so nothing may read it after this. A second
      // index on the same property finds a float vector and takes the first branch above.
      value = PropertyValue(std::move(*converted));
      rewritten = true;
    }
  }
  return rewritten;
}

Result<bool, CoreError> check(const Schema& schema, std::span<const VectorIndexDescriptor> indexes,
                              std::span<const std::string> labels, PropertyMap& properties,
                              const NodeRuleScope& scope) {
  std::span<const std::string> checked = labels;
  // The scope's labels replace the node's own rather than being intersected with them.
  if (scope.labels) checked = *scope.labels;
  if (scope.not_null) {
    if (auto ok = check_not_null(schema, checked, properties); !ok) return unexpected(std::move(ok).error());
  }
  return check_vector_dimensions(indexes, checked, properties, scope.changed);
}

}  // namespace node_rules
