// Rules shared by the schema and the catalog: which property names may be
// declared (they must not collide with the node SST's own columns), and how
// uniqueness constraints are named and compared.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "korvel/core/constraint.h"
#include "korvel/core/core_error.h"
#include "korvel/core/result.h"

namespace korvel {

// Refuses "", names starting "__" or "prop_", and "lsn", "tombstone",
// "node_id", as CoreError::Schema; the checks run in that order.
Result<void, CoreError> validate_property_name(std::string_view name);

// "uniq_<label>_<p1>_<p2>...", properties in the order given.
std::string unique_constraint_name(std::string_view label,
                                   std::span<const std::string> properties);

// Same label and the same property names as multisets; name and kind are
// not compared.
bool constraint_def_eq(const Constraint& constraint, std::string_view label,
                       std::span<const std::string> properties);

// The first constraint named `name`, or nullptr.
const Constraint* find_constraint_by_name(std::span<const Constraint> constraints,
                                          std::string_view name);

}  // namespace korvel
