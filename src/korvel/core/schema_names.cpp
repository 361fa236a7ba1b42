/*
 * Checks, builds and compares schema names as plain, case-sensitive bytes, keeping no state
 * between calls.
 */
#include "korvel/core/schema_names.h"

#include <algorithm>
#include <vector>

namespace korvel {

Result<void, CoreError> validate_property_name(std::string_view name) {
  if (name.empty()) return unexpected(CoreError::schema("property name must be non-empty"));
  // A single leading underscore passes: "_x" is accepted, "__" alone is refused.
  if (name.starts_with("__"))
    return unexpected(CoreError::schema("property name '" + std::string(name) +
                                        "' uses the reserved '__' prefix"));
  if (name.starts_with("prop_"))
    return unexpected(CoreError::schema("property name '" + std::string(name) +
                                        "' uses the reserved 'prop_' prefix"));
  if (name == "lsn" || name == "tombstone" || name == "node_id")
    return unexpected(CoreError::schema("property name '" + std::string(name) +
                                        "' collides with an engine-managed column"));
  return {};
}

// Joining loses the boundaries: label "A_b" with {"c"} and label "A" with {"b", "c"} both give
// "uniq_A_b_c", so equal names do not prove equal definitions.
std::string unique_constraint_name(std::string_view label,
                                   std::span<const std::string> properties) {
  std::string out = "uniq_";
  out += label;
  out += '_';
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) out += '_';
    out += properties[i];
  }
  return out;
}

bool constraint_def_eq(const Constraint& constraint, std::string_view label,
                       std::span<const std::string> properties) {
  if (constraint.label != label || constraint.properties.size() != properties.size())
    return false;
  // Sorting views leaves both callers' property orders untouched and copies no text. Duplicates
  // count: {a, a, b} and {a, b, b} pass the size check but differ once sorted.
  std::vector<std::string_view> mine(constraint.properties.begin(), constraint.properties.end());
  std::vector<std::string_view> theirs(properties.begin(), properties.end());
  // string_view compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  return mine == theirs;
}

const Constraint* find_constraint_by_name(std::span<const Constraint> constraints,
                                          std::string_view name) {
  // Iterating by reference matters, since the returned pointer aims into the caller's array and
  // lives only as long as that element.
  for (const auto& c : constraints)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace korvel
