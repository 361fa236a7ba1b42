// The exact score of a vector-search hit over a stored row, in double
// precision: cosine similarity or inner product (larger is closer) or
// Euclidean distance (smaller is closer). Compiled with the kernels, without
// FP contraction, so every platform reports the same score.
#pragma once

#include <span>

#include "korvel/ann/vector_metric.h"

namespace korvel::vector {

// Each float is widened before it is multiplied or subtracted; sums run in
// index order from -0.0 over the common prefix (norms over each operand's
// full length). Cosine is 0 when the query is empty or either squared norm is
// zero, and is not clamped.
double exact_score(VectorMetric metric, std::span<const float> row, std::span<const float> query);

}  // namespace korvel::vector
