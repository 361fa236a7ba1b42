#include "korvel/graph/betweenness.h"

#include <cstdint>

#include "korvel/graph/deadline_ticker.h"

namespace korvel::algo {

std::optional<std::vector<double>> betweenness(const GraphProjection& projection,
                                               const ReadContext* ctx) {
  const size_t n = projection.node_count();
  const auto offsets = projection.offsets();
  const auto targets = projection.all_targets();

  // Predecessors of w are entries pointing at w, so w's slots can be sized
  // by its in-entry count once: all lists together never exceed m.
  std::vector<uint64_t> pred_offsets(n + 1, 0);
  for (Position v : targets) ++pred_offsets[v + 1];
  for (size_t i = 0; i < n; ++i) pred_offsets[i + 1] += pred_offsets[i];
  std::vector<Position> preds(targets.size());
  std::vector<uint64_t> pred_count(n, 0);

  std::vector<double> centrality(n, 0.0);
  std::vector<double> sigma(n, 0.0);
  std::vector<int64_t> dist(n, -1);
  std::vector<double> delta(n, 0.0);
  // Dequeue order equals enqueue order, so one array serves as the queue
  // (from `head` on) and as the stack (everything before it).
  std::vector<Position> order;
  order.reserve(n);
  DeadlineTicker ticker(ctx);

  for (size_t s = 0; s < n; ++s) {
    order.clear();
    order.push_back(static_cast<Position>(s));
    sigma[s] = 1.0;
    dist[s] = 0;
    for (size_t head = 0; head < order.size(); ++head) {
      const Position v = order[head];
      for (uint64_t e = offsets[v]; e < offsets[v + 1]; ++e) {
        const Position w = targets[e];
        if (dist[w] < 0) {
          dist[w] = dist[v] + 1;
          order.push_back(w);
        }
        if (dist[w] == dist[v] + 1) {
          sigma[w] += sigma[v];
          preds[pred_offsets[w] + pred_count[w]++] = v;
        }
        if (ticker.step()) return std::nullopt;
      }
    }
    for (size_t i = order.size(); i > 0; --i) {
      const Position w = order[i - 1];
      const uint64_t first = pred_offsets[w];
      for (uint64_t pi = first; pi < first + pred_count[w]; ++pi) {
        const Position v = preds[pi];
        delta[v] = ((delta[w] + 1.0) * (sigma[v] / sigma[w])) + delta[v];
      }
      if (w != s) centrality[w] += delta[w];
    }
    for (Position w : order) {
      sigma[w] = 0.0;
      dist[w] = -1;
      delta[w] = 0.0;
      pred_count[w] = 0;
    }
    if (ticker.expired()) return std::nullopt;
  }
  return centrality;
}

double betweenness_score_factor(ProjectionDirection direction) {
  return direction == ProjectionDirection::Undirected ? 0.5 : 1.0;
}

}  // namespace korvel::algo
