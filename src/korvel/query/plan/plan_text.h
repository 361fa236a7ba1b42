// The text form of a plan, which EXPLAIN returns: one line per operator, its
// printed name and its fields (expressions in their canonical Cypher text),
// children two spaces deeper in visiting order. Spans are not shown.
#pragma once

#include <functional>
#include <string>

#include "korvel/query/plan/plan.h"

namespace korvel::plan {

// One scan predicate: `age > Int64 5`, `x IS NOT NULL`, `tag IN [Utf8 'a']`.
std::string scan_predicate_text(const ScanPredicate& predicate);

// The fields of one operator on its line, "" for none.
std::string operator_fields(const LogicalPlan& plan);

// Every line ends with "\n". `note`, when given, is appended to each
// operator's line after a space when it returns text. Iterative, so plans of
// any depth print.
std::string plan_text(const LogicalPlan& plan,
                      const std::function<std::string(const LogicalPlan&)>& note = {});

}  // namespace korvel::plan
