/*
 * Walks each node's target list once: its length is the out-degree, and each target in it gains
 * one in-degree, so no reversed lists are needed.
 */
#include "korvel/graph/degree.h"

#include "korvel/graph/deadline_ticker.h"

namespace korvel::algo {

std::optional<DegreeResult> degree(const GraphProjection& projection, const ReadContext* ctx) {
  const size_t n = projection.node_count();
  DeadlineTicker ticker(ctx);
  DegreeResult result;
  result.in_degree.assign(n, 0);
  result.out_degree.assign(n, 0);
  for (size_t u = 0; u < n; ++u) {
    const auto targets = projection.targets(static_cast<Position>(u));
    result.out_degree[u] = targets.size();
    for (Position v : targets) {
      ++result.in_degree[v];
      if (ticker.step()) return std::nullopt;
    }
  }
  return result;
}

// A node whose only entry is a self-loop gets 1 + 1 = 2.
uint64_t total_degree(const DegreeResult& result, Position p) {
  return result.in_degree[p] + result.out_degree[p];
}

}  // namespace korvel::algo
