// Label scans under a filter, narrowed through a range index: comparisons
// of an indexed property with a constant (`<`, `<=`, `>`, `>=`, `=`,
// STARTS WITH) bound the index keys read, and only the nodes listed under
// those keys are fetched. The filter still tests every node it gets, so the
// narrowed scan need only hold every node that can pass.
#pragma once

#include <optional>
#include <vector>

#include "korvel/core/node_record.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/sst/paged_index/lookup.h"

namespace korvel::walker {

// One side of a range: the constant a property is compared with.
struct RangeBound {
  RuntimeValue value;
  bool inclusive = true;
};

// The property index keys ("scalar_v1") of every stored value that lies
// between the bounds under the query language's ordering (absent: open on
// that side): integers and floats compare as numbers, texts with texts.
// Empty when no value can lie there (a Null or NaN bound, a number and a
// text); none for bounds of other kinds (the caller scans).
std::optional<std::vector<PagedKeyRange>> index_key_ranges(const std::optional<RangeBound>& lower,
                                                           const std::optional<RangeBound>& upper);

// The keys of every text starting with `prefix`.
PagedKeyRange prefix_key_range(std::string_view prefix);

// The records `scan` gives (its label, predicates and properties), cut to
// the nodes an index lists under the bounds `predicate` sets on one indexed
// property, in scan order; none (nothing read) when the predicate sets no
// such bound, could fail on a node the cut leaves out, or the index cannot
// answer (the caller scans).
Result<std::optional<std::vector<NodeRecord>>, QueryError> range_scan_records(const plan::NodeScan& scan,
                                                                              const cypher::Expr& predicate,
                                                                              const ExecContext& ctx);

}  // namespace korvel::walker
