#include "korvel/graph/pagerank.h"

#include <atomic>
#include <barrier>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "korvel/core/parallel_parts.h"
#include "korvel/graph/deadline_ticker.h"

namespace korvel::algo {
namespace {

// Nodes per unit of work that a thread takes at a time.
constexpr size_t kChunk = 2048;
// Entries and nodes below which a run stays on one thread.
constexpr uint64_t kWorkPerThread = 1 << 17;

// The positive out-weight of each node, summed in list order. A NaN weight
// carries nothing here nor below: both tests are `w > 0`.
std::vector<double> positive_out_weights(const GraphProjection& projection) {
  const size_t n = projection.node_count();
  std::vector<double> out(n, 0.0);
  for (size_t u = 0; u < n; ++u) {
    double total = 0.0;
    for (double w : projection.weights(static_cast<Position>(u))) {
      if (w > 0.0) total += w;
    }
    out[u] = total;
  }
  return out;
}

// The entries that carry score, listed by target: each target's sources
// ascend by position and keep list order within a source. Adding them up
// in that order repeats, for every target, the additions of a walk over the
// sources in position order, so the sums are the same to the bit.
struct InEntries {
  std::vector<uint64_t> offsets;  // n + 1
  std::vector<Position> sources;
  std::vector<double> weights;
};

// Built by `parts` threads, each for its own range of targets: it walks
// every entry in source order and keeps those that point into its range,
// so every thread writes only its own part of the lists.
InEntries in_entries(const GraphProjection& projection, size_t parts) {
  const size_t n = projection.node_count();
  InEntries in;
  in.offsets.assign(n + 1, 0);
  const auto targets = projection.all_targets();
  const auto weights = projection.all_weights();
  const auto offsets = projection.offsets();
  const auto range = [&](size_t part) {
    return std::pair<size_t, size_t>{n * part / parts, n * (part + 1) / parts};
  };
  run_parts(parts, [&](size_t part) {
    const auto [lo, hi] = range(part);
    for (size_t e = 0; e < targets.size(); ++e) {
      const Position v = targets[e];
      if (v >= lo && v < hi && weights[e] > 0.0) ++in.offsets[v + 1];
    }
  });
  for (size_t v = 0; v < n; ++v) in.offsets[v + 1] += in.offsets[v];
  in.sources.resize(in.offsets[n]);
  in.weights.resize(in.offsets[n]);
  run_parts(parts, [&](size_t part) {
    const auto [lo, hi] = range(part);
    std::vector<uint64_t> next(in.offsets.begin() + lo, in.offsets.begin() + hi);
    for (size_t u = 0; u < n; ++u) {
      for (uint64_t e = offsets[u]; e < offsets[u + 1]; ++e) {
        const Position v = targets[e];
        const double w = weights[e];
        if (v < lo || v >= hi || !(w > 0.0)) continue;
        const uint64_t slot = next[v - lo]++;
        in.sources[slot] = static_cast<Position>(u);
        in.weights[slot] = w;
      }
    }
  });
  return in;
}

// The state of a run; one iteration is the steps below in order.
struct Run {
  const GraphProjection& projection;
  const PageRankOptions& options;
  DeadlineTicker ticker;
  size_t n;
  double nf;
  double d;
  double teleport;
  std::vector<double> out_weight;
  std::vector<double> next;
  PageRankResult result;
  uint64_t iteration = 0;
  double base = 0.0;
  bool expired = false;
  bool finished = false;

  // Before an iteration: the deadline, then the dangling mass and the value
  // every node starts from.
  void begin_iteration() {
    ++iteration;
    if (ticker.expired()) {
      expired = true;
      finished = true;
      return;
    }
    double dangling = 0.0;
    for (size_t u = 0; u < n; ++u) {
      if (!(out_weight[u] > 0.0)) dangling += result.scores[u];
    }
    base = (dangling * d) / nf + teleport;
  }

  // After the new scores: the change, then whether to stop.
  void end_iteration() {
    const std::vector<double>& score = result.scores;
    double change = 0.0;
    for (size_t u = 0; u < n; ++u) change += std::fabs(next[u] - score[u]);
    std::swap(result.scores, next);
    if (options.tolerance > change) {
      result.iterations = iteration;
      result.converged = true;
      finished = true;
    } else if (iteration == options.max_iterations) {
      result.iterations = iteration;
      result.converged = false;
      finished = true;
    }
  }
};

void serial_iterations(Run& run) {
  const GraphProjection& projection = run.projection;
  std::vector<double>& score = run.result.scores;
  std::vector<double>& next = run.next;
  while (true) {
    run.begin_iteration();
    if (run.finished) return;
    for (size_t u = 0; u < run.n; ++u) next[u] = run.base;
    for (size_t u = 0; u < run.n; ++u) {
      const double total = run.out_weight[u];
      if (!(total > 0.0)) continue;
      const double c = (score[u] * run.d) / total;
      const auto targets = projection.targets(static_cast<Position>(u));
      const auto weights = projection.weights(static_cast<Position>(u));
      for (size_t e = 0; e < targets.size(); ++e) {
        const double w = weights[e];
        if (w > 0.0) next[targets[e]] = c * w + next[targets[e]];
      }
    }
    run.end_iteration();
    if (run.finished) return;
  }
}

// The same iterations with the per-node work spread over `parts` threads:
// each node's new score is summed by one thread in the serial order, and
// the sums over all nodes (dangling mass, change) run on one thread between
// the phases.
void parallel_iterations(Run& run, size_t parts) {
  const InEntries in = in_entries(run.projection, parts);
  std::vector<double> share(run.n, 0.0);  // score[u] * d / total, per source
  const size_t chunks = (run.n + kChunk - 1) / kChunk;
  std::atomic<size_t> next_chunk{0};
  bool pulling = false;  // phase: shares first, then the pull
  auto between = [&]() noexcept {
    next_chunk.store(0, std::memory_order_relaxed);
    if (!pulling) {
      pulling = true;
      return;
    }
    pulling = false;
    run.end_iteration();
    if (!run.finished) run.begin_iteration();
  };
  std::barrier sync(static_cast<std::ptrdiff_t>(parts), between);
  auto work = [&]() {
    while (!run.finished) {
      for (size_t c = next_chunk.fetch_add(1, std::memory_order_relaxed); c < chunks;
           c = next_chunk.fetch_add(1, std::memory_order_relaxed)) {
        const size_t first = c * kChunk;
        const size_t last = std::min(run.n, first + kChunk);
        if (!pulling) {
          for (size_t u = first; u < last; ++u) {
            const double total = run.out_weight[u];
            share[u] = total > 0.0 ? (run.result.scores[u] * run.d) / total : 0.0;
          }
        } else {
          for (size_t v = first; v < last; ++v) {
            double sum = run.base;
            for (uint64_t e = in.offsets[v]; e < in.offsets[v + 1]; ++e) {
              sum = share[in.sources[e]] * in.weights[e] + sum;
            }
            run.next[v] = sum;
          }
        }
      }
      sync.arrive_and_wait();
    }
  };
  run.begin_iteration();
  if (run.finished) return;
  std::vector<std::jthread> threads;
  threads.reserve(parts - 1);
  for (size_t t = 1; t < parts; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads: the chunks are shared out among those running.
      sync.arrive_and_drop();
    }
  }
  work();
}

}  // namespace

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

  Run run{projection, options, DeadlineTicker(ctx), n, nf, d, teleport,
          positive_out_weights(projection), std::vector<double>(n), std::move(result)};
  const size_t parts = parts_for(projection.entry_count() + n, kWorkPerThread);
  if (parts > 1) {
    parallel_iterations(run, parts);
  } else {
    serial_iterations(run);
  }
  if (run.expired) return std::nullopt;
  return std::move(run.result);
}

}  // namespace korvel::algo
