// The two-vector score that vector search uses outside expressions, with
// the same coercion and arithmetic as the vector functions of the
// catalogue.
#pragma once

#include <optional>

#include "korvel/core/result.h"
#include "korvel/query/query_error.h"
#include "korvel/query/value.h"
#include "korvel/storage/manifest/index_records.h"

namespace korvel {

struct VectorScore {
  double score = 0;
  // True for cosine and dot product (higher is closer), false for the
  // Euclidean distance (lower is closer).
  bool similarity = false;
};

// Coerces both values to float vectors (lists of numbers, Vector, Vector8;
// messages name the function "vector"). No score when either is Null, and
// for cosine when a vector is empty or all zeros. Different dimensions fail
// with "vector dimension mismatch ({} vs {})".
Result<std::optional<VectorScore>, EvalError> vector_pair_args(VectorMetric metric,
                                                               const RuntimeValue& a,
                                                               const RuntimeValue& b, Span span);

}  // namespace korvel
