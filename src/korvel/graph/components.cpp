#include "korvel/graph/components.h"

#include <limits>

#include "korvel/graph/deadline_ticker.h"

namespace korvel::algo {
namespace {

// Path halving.
Position find_root(std::vector<Position>& parent, Position x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

std::optional<ComponentResult> weakly_connected_components(const GraphProjection& projection,
                                                           const ReadContext* ctx) {
  const size_t n = projection.node_count();
  DeadlineTicker ticker(ctx);
  std::vector<Position> parent(n);
  std::vector<uint8_t> rank(n, 0);
  for (size_t i = 0; i < n; ++i) parent[i] = static_cast<Position>(i);

  for (size_t u = 0; u < n; ++u) {
    for (Position v : projection.targets(static_cast<Position>(u))) {
      const Position ru = find_root(parent, static_cast<Position>(u));
      const Position rv = find_root(parent, v);
      if (ru != rv) {
        if (rank[ru] == rank[rv]) {
          parent[rv] = ru;
          // Ranks stay below log2(n) < 32, far from the byte's limit.
          ++rank[ru];
        } else if (rank[ru] < rank[rv]) {
          parent[ru] = rv;
        } else {
          parent[rv] = ru;
        }
      }
      if (ticker.step()) return std::nullopt;
    }
  }
  std::vector<uint8_t>().swap(rank);

  constexpr uint64_t kUnnumbered = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> root_number(n, kUnnumbered);
  ComponentResult result;
  result.component.resize(n);
  DeadlineTicker numbering(ctx);
  for (size_t i = 0; i < n; ++i) {
    const Position root = find_root(parent, static_cast<Position>(i));
    if (root_number[root] == kUnnumbered) root_number[root] = result.count++;
    result.component[i] = root_number[root];
    if (numbering.step()) return std::nullopt;
  }
  return result;
}

std::optional<ComponentResult> strongly_connected_components(const GraphProjection& projection,
                                                             const ReadContext* ctx) {
  const size_t n = projection.node_count();
  constexpr uint64_t kUnvisited = std::numeric_limits<uint64_t>::max();
  DeadlineTicker ticker(ctx);
  std::vector<uint64_t> index(n, kUnvisited);
  std::vector<uint64_t> lowlink(n, 0);
  std::vector<uint8_t> on_stack(n, 0);
  ComponentResult result;
  result.component.assign(n, 0);
  std::vector<Position> component_stack;

  struct Frame {
    Position v;
    uint64_t cursor;  // next entry of v's list
  };
  std::vector<Frame> calls;
  uint64_t visit = 0;

  for (size_t j = 0; j < n; ++j) {
    if (index[j] != kUnvisited) continue;
    calls.push_back({static_cast<Position>(j), 0});
    while (!calls.empty()) {
      Frame& frame = calls.back();
      const Position v = frame.v;
      if (frame.cursor == 0) {
        index[v] = visit;
        lowlink[v] = visit;
        ++visit;
        component_stack.push_back(v);
        on_stack[v] = 1;
      }
      if (ticker.step()) return std::nullopt;
      const auto targets = projection.targets(v);
      if (frame.cursor < targets.size()) {
        const Position w = targets[frame.cursor];
        ++frame.cursor;
        if (index[w] == kUnvisited) {
          // Invalidates `frame`; nothing below uses it.
          calls.push_back({w, 0});
        } else if (on_stack[w] != 0 && index[w] < lowlink[v]) {
          lowlink[v] = index[w];
        }
        continue;
      }
      if (lowlink[v] == index[v]) {
        while (!component_stack.empty()) {
          const Position w = component_stack.back();
          component_stack.pop_back();
          on_stack[w] = 0;
          result.component[w] = result.count;
          if (w == v) break;
        }
        ++result.count;
      }
      calls.pop_back();
      if (!calls.empty()) {
        const Position p = calls.back().v;
        if (lowlink[v] < lowlink[p]) lowlink[p] = lowlink[v];
      }
    }
  }
  return result;
}

}  // namespace korvel::algo
