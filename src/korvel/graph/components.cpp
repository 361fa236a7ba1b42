#include "korvel/graph/components.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "korvel/core/parallel_parts.h"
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

// The unions of every entry in position and list order, by rank. False
// when the read's limit passed.
bool serial_unions(const GraphProjection& projection, std::vector<Position>& parent,
                   const ReadContext* ctx) {
  const size_t n = projection.node_count();
  DeadlineTicker ticker(ctx);
  parent.resize(n);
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
      if (ticker.step()) return false;
    }
  }
  return true;
}

// Entries per thread below which the unions stay on one thread.
constexpr uint64_t kEntriesPerPart = 1 << 17;
// Nodes whose entries a thread takes at a time.
constexpr size_t kNodeChunk = 1024;

// The root of x in a forest that other threads link at the same time. A
// root's parent changes only from itself, by compare-and-swap; any other
// parent only moves up to an ancestor (path halving), so every read walks
// towards the current root.
Position concurrent_root(std::vector<std::atomic<Position>>& parent, Position x) {
  while (true) {
    Position p = parent[x].load(std::memory_order_acquire);
    if (p == x) return x;
    const Position g = parent[p].load(std::memory_order_acquire);
    if (g != p) parent[x].compare_exchange_weak(p, g, std::memory_order_acq_rel);
    x = g;
  }
}

// The unions of every entry on several threads: the root with the larger
// position joins the one with the smaller. The partition is the same as by
// rank, and the numbering below depends on the partition alone. False when
// the read's limit passed.
bool concurrent_unions(const GraphProjection& projection, std::vector<Position>& parent_out,
                       size_t parts, const ReadContext* ctx) {
  const size_t n = projection.node_count();
  std::vector<std::atomic<Position>> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i].store(static_cast<Position>(i), std::memory_order_relaxed);
  std::atomic<size_t> next_chunk{0};
  std::atomic<bool> expired{false};
  const size_t chunks = (n + kNodeChunk - 1) / kNodeChunk;
  run_parts(parts, [&](size_t) {
    DeadlineTicker ticker(ctx);
    for (size_t c = next_chunk.fetch_add(1); c < chunks; c = next_chunk.fetch_add(1)) {
      if (expired.load(std::memory_order_relaxed)) return;
      const size_t last = std::min(n, (c + 1) * kNodeChunk);
      for (size_t u = c * kNodeChunk; u < last; ++u) {
        for (Position v : projection.targets(static_cast<Position>(u))) {
          while (true) {
            Position a = concurrent_root(parent, static_cast<Position>(u));
            Position b = concurrent_root(parent, v);
            if (a == b) break;
            if (a < b) std::swap(a, b);
            Position expected = a;
            if (parent[a].compare_exchange_strong(expected, b, std::memory_order_acq_rel)) break;
          }
          if (ticker.step()) {
            expired.store(true, std::memory_order_relaxed);
            return;
          }
        }
      }
    }
  });
  if (expired.load()) return false;
  parent_out.resize(n);
  for (size_t i = 0; i < n; ++i) parent_out[i] = parent[i].load(std::memory_order_relaxed);
  return true;
}

}  // namespace

std::optional<ComponentResult> weakly_connected_components(const GraphProjection& projection,
                                                           const ReadContext* ctx,
                                                           size_t threads) {
  const size_t n = projection.node_count();
  std::vector<Position> parent;
  const size_t parts = threads != 0 ? threads : parts_for(projection.entry_count(), kEntriesPerPart);
  if (parts > 1) {
    if (!concurrent_unions(projection, parent, parts, ctx)) return std::nullopt;
  } else if (!serial_unions(projection, parent, ctx)) {
    return std::nullopt;
  }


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
