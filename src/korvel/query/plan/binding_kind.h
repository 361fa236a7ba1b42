// What kind of value a plan binds to a name, as far as lowering can tell
// from the operator that bound it: a pattern that reuses a name as another
// kind of element is refused before anything runs.
#pragma once

#include <string>
#include <string_view>

#include "korvel/query/plan/plan.h"

namespace korvel::lower {

enum class BindingKind : uint8_t {
  Unknown,        // UNWIND, a parameter, an aggregate, a computed value ...
  Node,
  Relationship,
  Relationships,  // a variable-length relationship's list
  Path,
  Value,          // a literal that is none of the above
};

// Follows `name` down the first-child chain of `plan` (both sides of joins
// and applies) through projections that pass it on unchanged.
BindingKind binding_kind(const plan::LogicalPlan& plan, const std::string& name);

// "a node", "a relationship", ... for messages.
std::string_view binding_kind_text(BindingKind kind);

}  // namespace korvel::lower
