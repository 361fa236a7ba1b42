// Single-source shortest paths: by hops (breadth-first) or, weighted, by
// edge weight (Dijkstra on a min-heap with lazy deletion; entries pop by
// distance, ties by the smaller node id). Weights that are NaN or +inf
// never shorten a distance. Only reached nodes have results.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/graph/projection.h"

namespace korvel::algo {

struct ShortestPathResult {
  // By position; distance and hops mean something only where reached is 1.
  std::vector<uint8_t> reached;
  std::vector<double> distance;
  std::vector<uint64_t> hops;  // edges of the path that first reached the final distance
};

enum class ShortestPathError : uint8_t {
  DeadlinePassed,
  // Weighted search over a projection with a weight below 0: refused, as
  // the heap could then revisit nodes without end.
  NegativeWeight,
};

// A source that is not projected gives an empty result (no node reached).
Result<ShortestPathResult, ShortestPathError> shortest_path(const GraphProjection& projection,
                                                            const NodeId& source, bool weighted,
                                                            const ReadContext* ctx);

}  // namespace korvel::algo
