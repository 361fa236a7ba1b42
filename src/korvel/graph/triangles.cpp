/*
 * Counts triangles per node, then derives each clustering coefficient from that count and the
 * node's degree. Nodes are renumbered by rank, and offsets and forward hold, for each rank, its
 * higher-ranked neighbours. Intersecting the lists of two joined ranks yields the third corners.
 * Counts gather by rank and are mapped back to positions at the end.
 */
#include "korvel/graph/triangles.h"

#include <algorithm>
#include <numeric>

#include "korvel/graph/deadline_ticker.h"
#include "korvel/graph/undirected_neighbours.h"

namespace korvel::algo {

std::optional<TriangleResult> triangle_count(const GraphProjection& projection,
                                             const ReadContext* ctx) {
  const size_t n = projection.node_count();
  std::vector<uint64_t> deg(n);
  std::vector<Position> rank(n);
  std::vector<uint64_t> offsets(n + 1, 0);
  std::vector<Position> forward;
  {
    // The inner scope frees the neighbour sets before counting starts; only deg, rank, offsets and
    // forward are needed from then on.
    const UndirectedNeighbours sets = undirected_neighbour_sets(projection);
    for (size_t p = 0; p < n; ++p) deg[p] = sets.degree(static_cast<Position>(p));

    // Degree order: ascending degree, ties by position; rank[p] is p's place.
    std::vector<Position> by_rank(n);
    std::iota(by_rank.begin(), by_rank.end(), Position{0});
    std::sort(by_rank.begin(), by_rank.end(), [&](Position a, Position b) {
      return deg[a] != deg[b] ? deg[a] < deg[b] : a < b;
    });
    for (size_t r = 0; r < n; ++r) rank[by_rank[r]] = static_cast<Position>(r);

    // Forward lists in rank space: for the node of rank r, the higher ranks
    // of its neighbours, ascending. Each undirected edge lies in one list.
    for (size_t r = 0; r < n; ++r) {
      uint64_t count = 0;
      for (Position q : sets.of(by_rank[r])) count += rank[q] > r ? 1 : 0;
      offsets[r + 1] = offsets[r] + count;
    }
    forward.resize(offsets[n]);
    for (size_t r = 0; r < n; ++r) {
      uint64_t at = offsets[r];
      for (Position q : sets.of(by_rank[r])) {
        if (rank[q] > r) forward[at++] = rank[q];
      }
      // The sets ascend by position, not by rank, so each list is sorted again for the merge
      // below.
      std::sort(forward.begin() + offsets[r], forward.begin() + offsets[r + 1]);
    }
  }

  DeadlineTicker ticker(ctx);
  std::vector<uint64_t> count_by_rank(n, 0);
  // Here p and q are ranks, not positions. A triangle with ranks 1, 4 and 6 is found once, at p =
  // 1 and q = 4, where both lists hold 6; all three corners are then credited.
  for (size_t p = 0; p < n; ++p) {
    const uint64_t p_end = offsets[p + 1];
    for (uint64_t qi = offsets[p]; qi < p_end; ++qi) {
      const Position q = forward[qi];
      if (ticker.step()) return std::nullopt;
      uint64_t a = offsets[p];
      uint64_t b = offsets[q];
      const uint64_t b_end = offsets[q + 1];
      while (a < p_end && b < b_end) {
        if (ticker.step()) return std::nullopt;
        if (forward[a] == forward[b]) {
          ++count_by_rank[p];
          ++count_by_rank[q];
          ++count_by_rank[forward[a]];
          ++a;
          ++b;
        } else if (forward[a] < forward[b]) {
          ++a;
        } else {
          ++b;
        }
      }
    }
  }

  TriangleResult result;
  result.triangles.resize(n);
  result.coefficient.resize(n);
  for (size_t p = 0; p < n; ++p) {
    const uint64_t t = count_by_rank[rank[p]];
    const uint64_t d = deg[p];
    result.triangles[p] = t;
    // Below degree 2 the divisor would be zero. Otherwise, one triangle at degree 3 gives 2 / (2 *
    // 3), a third of the possible neighbour pairs.
    if (d < 2) {
      result.coefficient[p] = 0.0;
    } else {
      const double tf = static_cast<double>(t);
      const double df = static_cast<double>(d);
      result.coefficient[p] = (tf + tf) / ((df - 1.0) * df);
    }
  }
  return result;
}

}  // namespace korvel::algo
