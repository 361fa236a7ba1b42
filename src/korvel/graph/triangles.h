// Triangle count and local clustering coefficient over the simple
// undirected graph under the projection (directions, weights, parallel
// entries and self-loops play no part). Each edge is oriented from its
// lower to its higher end in ascending-degree order, so high-degree nodes
// keep short forward lists, and forward lists are intersected by merging.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/graph/projection.h"

namespace korvel::algo {

struct TriangleResult {
  std::vector<uint64_t> triangles;  // by position
  std::vector<double> coefficient;  // by position
};

// Nothing when the read's limit passed.
std::optional<TriangleResult> triangle_count(const GraphProjection& projection,
                                             const ReadContext* ctx);

}  // namespace korvel::algo
