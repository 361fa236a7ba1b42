/*
 * Each node starts with its own position as label and repeatedly takes the label most common among
 * its undirected neighbours. Passes run until one changes nothing or max_iterations is reached;
 * zero skips them and leaves every node alone in its community. The remaining labels are then
 * renumbered from 0 in order of first appearance.
 */
#include "korvel/graph/label_propagation.h"

#include <algorithm>
#include <limits>

#include "korvel/graph/deadline_ticker.h"
#include "korvel/graph/undirected_neighbours.h"

namespace korvel::algo {

std::optional<CommunityResult> label_propagation(const GraphProjection& projection,
                                                 uint64_t max_iterations, const ReadContext* ctx) {
  const size_t n = projection.node_count();
  std::vector<uint64_t> label(n);
  for (size_t p = 0; p < n; ++p) label[p] = p;

  if (max_iterations > 0) {
    const UndirectedNeighbours sets = undirected_neighbour_sets(projection);
    DeadlineTicker ticker(ctx);
    std::vector<uint64_t> seen;  // the neighbours' labels, sorted to count runs
    for (uint64_t pass = 1;; ++pass) {
      bool changed = false;
      for (size_t p = 0; p < n; ++p) {
        const auto neighbours = sets.of(static_cast<Position>(p));
        if (neighbours.empty()) continue;
        seen.clear();
        // Labels changed earlier in this pass are already visible here, so the result depends on
        // visiting positions in ascending order.
        for (Position q : neighbours) seen.push_back(label[q]);
        std::sort(seen.begin(), seen.end());
        // Runs come in ascending label order, so the first run reaching
        // the best count holds the smallest label among the ties.
        uint64_t best_label = 0;
        uint64_t best_count = 0;
        uint64_t own_count = 0;
        for (size_t i = 0; i < seen.size();) {
          size_t j = i + 1;
          while (j < seen.size() && seen[j] == seen[i]) ++j;
          const uint64_t count = j - i;
          if (count > best_count) {
            best_count = count;
            best_label = seen[i];
          }
          if (seen[i] == label[p]) own_count = count;
          i = j;
        }
        // A node whose own label ties for the best count keeps it: with label 5 and neighbours
        // labelled 3, 3, 5, 5 it stays at 5, although best_label is 3.
        if (own_count != best_count && best_label != label[p]) {
          label[p] = best_label;
          changed = true;
        }
        if (ticker.step()) return std::nullopt;
      }
      if (!changed || pass >= max_iterations) break;
    }
  }

  CommunityResult result;
  result.community.resize(n);
  constexpr uint64_t kUnnumbered = std::numeric_limits<uint64_t>::max();
  // Labels are positions, so a dense array numbers them.
  std::vector<uint64_t> number(n, kUnnumbered);
  // Labels 2, 2, 1 become communities 0, 0, 1.
  for (size_t p = 0; p < n; ++p) {
    if (number[label[p]] == kUnnumbered) number[label[p]] = result.count++;
    result.community[p] = number[label[p]];
  }
  return result;
}

}  // namespace korvel::algo
