// Louvain community detection on the weighted undirected graph under the
// projection: levels of local moving (greedy modularity gain, visiting
// super-nodes in order, ties keeping the current community and then the
// smallest one) followed by aggregation of each community into a super-node.
// The first level's lists are filled in position order, so every sum, and
// hence the result, is deterministic.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/graph/projection.h"

namespace korvel::algo {

struct LouvainOptions {
  uint64_t max_levels = 10;      // 0 acts as 1
  uint64_t max_iterations = 10;  // local-moving passes per level; 0 acts as 1
  double tolerance = 0.0001;     // least modularity gain that runs another level
};

struct LouvainResult {
  std::vector<uint64_t> community;  // by position, dense from 0
  uint64_t count = 0;
  double modularity = 0.0;  // of the final partition, never below 0
};

// Communities are numbered by first appearance in position order. Nothing
// when the read's limit passed.
std::optional<LouvainResult> louvain(const GraphProjection& projection,
                                     const LouvainOptions& options, const ReadContext* ctx);

}  // namespace korvel::algo
