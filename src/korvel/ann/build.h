// Construction of the approximate-nearest-neighbour graph of one vector
// index: a single pass of Vamana-style incremental insertion. Points are
// inserted once each in a random order; each is located by a greedy search
// from the entry (the medoid of a sample), gets its neighbours by the robust
// prune with factor alpha, and is linked back from each of them, whose lists
// are pruned again when they grow a little past the degree bound; the lists
// still longer than the bound at the end are pruned last. The build is
// deterministic: all of its randomness comes from the generator it is given,
// drawn in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvel/ann/rng.h"
#include "korvel/ann/search.h"
#include "korvel/ann/space.h"

namespace korvel::build {

// The distance spaces of a build: n points and their distance. Each borrows
// its rows. distances(from, ids, out) writes d(from, ids[i]) to out[i];
// prefetch(ids) hints that those rows come next.
struct CosineSpace {
  const FloatRows* rows;
  size_t size() const { return rows->size(); }
  void distances(uint32_t from, std::span<const uint32_t> ids, std::span<float> out) const {
    cosine_distances_from_row(*rows, from, ids, out);
  }
  void prefetch(std::span<const uint32_t> ids) const { prefetch_rows(*rows, ids); }
};
struct EuclideanSpace {
  const FloatRows* rows;
  size_t size() const { return rows->size(); }
  void distances(uint32_t from, std::span<const uint32_t> ids, std::span<float> out) const {
    l2_distances(rows->row(from), *rows, ids, out);
  }
  void prefetch(std::span<const uint32_t> ids) const { prefetch_rows(*rows, ids); }
};
// Cosine over the int8 codes alone.
struct Int8CosineSpace {
  const Int8Rows* rows;
  size_t size() const { return rows->size(); }
  void distances(uint32_t from, std::span<const uint32_t> ids, std::span<float> out) const {
    cosine_distances_codes(rows->codes_of(from), *rows, ids, out);
  }
  void prefetch(std::span<const uint32_t> ids) const { prefetch_rows(*rows, ids); }
};

// The lists the insertion pass starts from. On clustered data a random start
// ends with few links between clusters, so that searches stay in the wrong
// one: each point replaces its random list by one chosen from its search's
// nearest, and the early searches, which crossed over the random links, made
// few links of their own. From an empty graph every search runs on inserted
// points only, and the links between clusters are those that searches made.
enum class InitialGraph : uint8_t { Random = 0, Exact = 1, Auto = 2, Empty = 3 };

// Auto starts from the exact k-NN graph up to this many points, from an empty
// graph above.
inline constexpr size_t kExactInitialMaxPoints = 4000;
// The medoid is chosen among at most this many sampled points.
inline constexpr size_t kMedoidSample = 256;

// A build keeps its neighbour lists as one fixed row per point while
// n x (r + 2) cells fit this budget, else as one vector per point (a large
// degree bound would reserve too much). Tests lower it to reach both forms.
inline size_t flat_list_cell_budget = size_t{1} << 28;

// Builds below this many points insert on one thread unless told otherwise.
inline constexpr size_t kParallelMinPoints = 10000;

// What the insertion on several threads did, for benchmarks: how each
// position's search was settled and how the overflowing lists were pruned.
struct BuildStats {
  uint64_t unchanged = 0;          // the worker's search holds on the lists as they are now
  uint64_t grown_lists = 0;        // lists grown since a worker read them, found harmless
  uint64_t replayed = 0;           // searched again from the worker's distances, same points
  uint64_t diverged = 0;           // searched again, other points: pruned again
  uint64_t memo_misses = 0;        // distances the searches again had to compute
  uint64_t committer_searches = 0; // positions searched at the end (a worker ran out of memory)
  uint64_t relinks_ahead = 0;      // overflowing lists pruned by a worker ahead
  uint64_t relinks_committer = 0;  // ... and at the commit
  uint64_t insert_ns = 0;          // wall time of the insertion pass
  uint64_t commit_ns = 0;          // ... of it spent committing positions
  uint64_t worker_ns = 0;          // time workers spent searching for positions, summed
  uint64_t worker_wait_ns = 0;     // ... and waiting for commits, summed
};

struct BuildParams {
  uint64_t r = 64;         // degree bound
  uint64_t l_build = 128;  // the build's search list size
  float alpha = 1.2f;      // prune factor
  InitialGraph initial = InitialGraph::Auto;
  // Threads of the insertion pass, the calling one included; 0 takes one per
  // core the process may run on for builds of kParallelMinPoints or more.
  // The graph is the same for any count.
  size_t threads = 0;
  BuildStats* stats = nullptr;  // filled in by builds on several threads
};

using Adjacency = std::vector<std::vector<uint32_t>>;

struct BuiltGraph {
  Adjacency adjacency;
  uint32_t entry = 0;
};

// The graph over the space's first n points (n below 2^32). Lists end free of
// self-loops, repeats and ordinals >= n, each at most r long.
template <class Space>
BuiltGraph build_graph(const Space& space, size_t n, const BuildParams& params, ChaCha8Rng& rng);

// The point whose summed distance to a sample (all points up to 256, else a
// reservoir sample of 256) is smallest; ties keep the earlier sample point.
template <class Space>
uint32_t choose_medoid(const Space& space, size_t n, ChaCha8Rng& rng);

// Each point's k nearest other points, ascending in candidate order.
template <class Space>
Adjacency exact_knn_graph(const Space& space, size_t n, size_t k);

// Each point's list: k distinct other points drawn without replacement.
Adjacency random_graph(size_t n, size_t k, ChaCha8Rng& rng);

// At most r ordinals chosen from the candidates (their distance is to p):
// nearest first, each chosen point dropping the candidates p' it covers,
// those with 0 < d(p*, p') and alpha x d(p*, p') <= d(p, p').
template <class Space>
std::vector<uint32_t> robust_prune(const Space& space, size_t n, uint32_t p,
                                   std::vector<search::Candidate> candidates, float alpha,
                                   uint64_t r);

}  // namespace korvel::build
