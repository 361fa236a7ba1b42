/*
 * Walks outward from one source position and fills three per-position arrays: reached, distance
 * and hops. shortest_path resolves the source id, then picks breadth_first for unweighted calls or
 * dijkstra for weighted ones, the latter only once no weight is negative. Both tick the shared
 * DeadlineTicker once per adjacency entry, and a passed deadline discards the partial result.
 */
#include "korvel/graph/shortest_path.h"

#include <compare>
#include <limits>
#include <optional>
#include <queue>

#include "korvel/graph/deadline_ticker.h"

namespace korvel::algo {
namespace {

using Outcome = Result<ShortestPathResult, ShortestPathError>;

ShortestPathResult empty_result(size_t n) {
  ShortestPathResult r;
  r.reached.assign(n, 0);
  r.distance.assign(n, 0.0);
  r.hops.assign(n, 0);
  return r;
}

Outcome breadth_first(const GraphProjection& projection, Position source, DeadlineTicker& ticker) {
  ShortestPathResult r = empty_result(projection.node_count());
  std::vector<Position> queue;
  r.reached[source] = 1;
  queue.push_back(source);
  // The queue is walked by index because push_back may reallocate it during the loop. Nodes are
  // marked when queued, not when visited, so each enters once and its first distance is final.
  for (size_t head = 0; head < queue.size(); ++head) {
    const Position v = queue[head];
    for (Position w : projection.targets(v)) {
      if (r.reached[w] == 0) {
        r.reached[w] = 1;
        r.distance[w] = r.distance[v] + 1.0;
        r.hops[w] = r.hops[v] + 1;
        queue.push_back(w);
      }
      if (ticker.step()) return unexpected(ShortestPathError::DeadlinePassed);
    }
  }
  return r;
}

Outcome dijkstra(const GraphProjection& projection, Position source, DeadlineTicker& ticker) {
  ShortestPathResult r = empty_result(projection.node_count());
  struct Entry {
    double distance;
    Position node;
  };
  // std::priority_queue pops the greatest, so "after" means "pops later":
  // the larger distance in IEEE total order, then the larger node id.
  const auto after = [&](const Entry& a, const Entry& b) {
    const std::strong_ordering c = std::strong_order(a.distance, b.distance);
    if (c != 0) return c > 0;
    return projection.node(a.node) > projection.node(b.node);
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(after)> heap(after);
  r.reached[source] = 1;
  heap.push({0.0, source});
  while (!heap.empty()) {
    const Entry top = heap.top();
    heap.pop();
    const Position u = top.node;
    // An improved node is pushed again and its old entry stays. With s to a at 5, s to b at 1 and
    // b to a at 2, a pops at 3, and its entry at 5 is skipped here.
    if (top.distance > r.distance[u]) continue;  // stale
    const double d = top.distance;
    const uint64_t h = r.hops[u] + 1;
    const auto targets = projection.targets(u);
    const auto weights = projection.weights(u);
    for (size_t e = 0; e < targets.size(); ++e) {
      const Position v = targets[e];
      const double nd = weights[e] + d;
      // NaN fails both comparisons, and an infinite sum never marks a node reached. The strict <
      // keeps the earlier path on a tie, along with its hops.
      if (r.reached[v] == 0 ? nd < std::numeric_limits<double>::infinity() : nd < r.distance[v]) {
        r.reached[v] = 1;
        r.distance[v] = nd;
        r.hops[v] = h;
        heap.push({nd, v});
      }
      if (ticker.step()) return unexpected(ShortestPathError::DeadlinePassed);
    }
  }
  return r;
}

}  // namespace

Outcome shortest_path(const GraphProjection& projection, const NodeId& source, bool weighted,
                      const ReadContext* ctx) {
  const std::optional<Position> start = projection.position(source);
  // Comes before the weight check, so an unknown source succeeds even when the projection has
  // negative weights.
  if (!start) return empty_result(projection.node_count());
  DeadlineTicker ticker(ctx);
  if (!weighted) return breadth_first(projection, *start, ticker);
  if (projection_has_negative_weight(projection)) {
    return unexpected(ShortestPathError::NegativeWeight);
  }
  return dijkstra(projection, *start, ticker);
}

}  // namespace korvel::algo
