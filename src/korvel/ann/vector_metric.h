// The metric of a vector index: how a query vector is compared with a
// stored row. The stored catalog names it (see storage's index records).
#pragma once

#include <cstdint>

namespace korvel {

enum class VectorMetric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };

}  // namespace korvel
