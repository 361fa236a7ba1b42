#include "korvel/graph/pagerank.h"

#include <cmath>
#include <utility>

#include "korvel/graph/deadline_ticker.h"

namespace korvel::algo {

std::optional<PageRankResult> pagerank(const GraphProjection& projection,
                                       const PageRankOptions& options, const ReadContext* ctx) {
  const size_t n = projection.node_count();
  PageRankResult result;
  if (n == 0) {
    result.converged = true;
    return result;
  }
  const double d = options.damping;
  const double nf = static_cast<double>(n);
  result.scores.assign(n, 1.0 / nf);
  const double teleport = (1.0 - d) / nf;
  if (options.max_iterations == 0) return result;

  // The positive out-weight of each node, summed in list order. A NaN
  // weight carries nothing here nor below: both tests are `w > 0`.
  std::vector<double> out_weight(n, 0.0);
  for (size_t u = 0; u < n; ++u) {
    double total = 0.0;
    for (double w : projection.weights(static_cast<Position>(u))) {
      if (w > 0.0) total += w;
    }
    out_weight[u] = total;
  }

  DeadlineTicker ticker(ctx);
  std::vector<double> next(n);
  std::vector<double>& score = result.scores;
  for (uint64_t i = 1;; ++i) {
    if (ticker.expired()) return std::nullopt;
    double dangling = 0.0;
    for (size_t u = 0; u < n; ++u) {
      if (!(out_weight[u] > 0.0)) dangling += score[u];
    }
    const double base = (dangling * d) / nf + teleport;
    for (size_t u = 0; u < n; ++u) next[u] = base;
    for (size_t u = 0; u < n; ++u) {
      const double total = out_weight[u];
      if (!(total > 0.0)) continue;
      const double c = (score[u] * d) / total;
      const auto targets = projection.targets(static_cast<Position>(u));
      const auto weights = projection.weights(static_cast<Position>(u));
      for (size_t e = 0; e < targets.size(); ++e) {
        const double w = weights[e];
        if (w > 0.0) next[targets[e]] = c * w + next[targets[e]];
      }
    }
    double change = 0.0;
    for (size_t u = 0; u < n; ++u) change += std::fabs(next[u] - score[u]);
    std::swap(score, next);
    if (options.tolerance > change) {
      result.iterations = i;
      result.converged = true;
      return result;
    }
    if (i == options.max_iterations) {
      result.iterations = i;
      result.converged = false;
      return result;
    }
  }
}

}  // namespace korvel::algo
