// Weighted PageRank. Only positive weights carry score; the score of nodes
// without positive out-weight (dangling nodes) and the teleport share are
// spread evenly over all nodes. Every sum runs in position order and list
// order, so the scores are reproducible bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/graph/projection.h"

namespace korvel::algo {

struct PageRankOptions {
  double damping = 0.85;
  uint64_t max_iterations = 100;
  double tolerance = 0.000001;  // on the L1 change of the score vector
};

struct PageRankResult {
  std::vector<double> scores;  // by position
  uint64_t iterations = 0;
  bool converged = false;
};

// Nothing when the read's limit passed (checked before each iteration).
std::optional<PageRankResult> pagerank(const GraphProjection& projection,
                                       const PageRankOptions& options, const ReadContext* ctx);

}  // namespace korvel::algo
