/*
 * Builds the symmetric neighbour lists in compressed rows. One pass counts both ends of each
 * entry, prefix sums turn the counts into offsets, and a second pass fills the lists. Repeats are
 * then squeezed out in place.
 */
#include "korvel/graph/undirected_neighbours.h"

#include <algorithm>

namespace korvel::algo {

UndirectedNeighbours undirected_neighbour_sets(const GraphProjection& projection) {
  const size_t n = projection.node_count();
  UndirectedNeighbours out;
  std::vector<uint64_t>& offsets = out.offsets_;
  offsets.assign(n + 1, 0);
  for (size_t u = 0; u < n; ++u) {
    for (Position v : projection.targets(static_cast<Position>(u))) {
      if (v == u) continue;
      ++offsets[u + 1];
      ++offsets[v + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<Position>& targets = out.targets_;
  targets.resize(offsets[n]);
  std::vector<uint64_t> cursor(offsets.begin(), offsets.end() - 1);
  for (size_t u = 0; u < n; ++u) {
    for (Position v : projection.targets(static_cast<Position>(u))) {
      if (v == u) continue;
      targets[cursor[u]++] = v;
      targets[cursor[v]++] = static_cast<Position>(u);
    }
  }
  std::vector<uint64_t>().swap(cursor);
  // Sort each list, drop repeats and close the gaps in place: the write
  // cursor never passes the read cursor.
  uint64_t write = 0;
  for (size_t u = 0; u < n; ++u) {
    const uint64_t begin = offsets[u];
    const uint64_t end = offsets[u + 1];
    std::sort(targets.begin() + begin, targets.begin() + end);
    const uint64_t start = write;
    for (uint64_t i = begin; i < end; ++i) {
      // Checking against start stops a list from losing its first value to an equal one ending the
      // previous list. Lists {2,2}, {2}, {0,0,1} turn offsets 0,2,3,6 into 0,1,2,4.
      if (write > start && targets[write - 1] == targets[i]) continue;
      targets[write++] = targets[i];
    }
    // Only the offset already read is overwritten; offsets[u + 1] must keep its old value for the
    // next round.
    offsets[u] = start;
  }
  offsets[n] = write;
  targets.resize(write);
  targets.shrink_to_fit();
  return out;
}

}  // namespace korvel::algo
