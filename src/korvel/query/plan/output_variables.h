// The names a plan subtree binds: what rows coming out of it carry. CALL
// subquery lowering reports them as the subquery's returned names; the
// optimiser's passes use them to place predicates.
#pragma once

#include "korvel/query/plan/plan.h"

namespace korvel::lower {

// Adds every name the subtree binds to `names`.
void output_variables(const plan::LogicalPlan& plan, NameSet& names);

}  // namespace korvel::lower
