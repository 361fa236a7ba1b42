// Greedy best-first search over an approximate-nearest-neighbour graph: from
// the entry point, repeatedly expand the nearest unexpanded candidate and keep
// the best L points found (the beam). Query-time searches and the graph
// build share its candidate order, heaps and stop rule.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "korvel/ann/space.h"
#include "korvel/ann/visited.h"

namespace korvel::search {

// A point reached by a search, distance first.
struct Candidate {
  float distance = 0.0f;
  uint32_t ordinal = 0;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The distance's rank in the IEEE 754 total order
// (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN) as a signed integer.
inline int32_t total_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  // Negative floats order in reverse of their bit patterns: flip the
  // magnitude bits so that signed integer order is the total order.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Candidate order: distance under the total order, then ordinal ascending.
inline bool candidate_less(const Candidate& a, const Candidate& b) {
  const int32_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
  return ka != kb ? ka < kb : a.ordinal < b.ordinal;
}

namespace detail {
// A candidate as one unsigned word whose order is candidate order: the
// distance's total-order rank (sign bit flipped to make it unsigned) above
// the ordinal. The heaps compare these, one integer comparison each; the
// rank maps back to the distance's exact bits.
inline uint64_t heap_key(Candidate c) {
  const auto rank = static_cast<uint32_t>(total_order_key(c.distance)) ^ 0x80000000u;
  return (uint64_t{rank} << 32) | c.ordinal;
}
inline Candidate from_heap_key(uint64_t key) {
  // total_order_key's flip keeps the sign bit, so the same flip undoes it.
  const auto rank = static_cast<int32_t>(static_cast<uint32_t>(key >> 32) ^ 0x80000000u);
  const int32_t bits = rank ^ static_cast<int32_t>(static_cast<uint32_t>(rank >> 31) >> 1);
  return {std::bit_cast<float>(bits), static_cast<uint32_t>(key)};
}
}  // namespace detail

// Binary min-heap of candidates: the top is the nearest.
class CandidateHeap {
 public:
  explicit CandidateHeap(size_t capacity) { items_.reserve(capacity); }
  [[gnu::always_inline]] void push(Candidate c) {
    items_.push_back(detail::heap_key(c));
    std::push_heap(items_.begin(), items_.end(), std::greater<uint64_t>{});
  }
  [[gnu::always_inline]] std::optional<Candidate> pop() {
    if (items_.empty()) return std::nullopt;
    std::pop_heap(items_.begin(), items_.end(), std::greater<uint64_t>{});
    const uint64_t key = items_.back();
    items_.pop_back();
    return detail::from_heap_key(key);
  }
  // Empties the heap, keeping its allocation.
  void clear() { items_.clear(); }
  std::optional<Candidate> top() const {
    if (items_.empty()) return std::nullopt;
    return detail::from_heap_key(items_.front());
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

 private:
  std::vector<uint64_t> items_;
};

// Binary max-heap of candidates: the top is the farthest.
class ResultHeap {
 public:
  explicit ResultHeap(size_t capacity) { items_.reserve(capacity); }
  [[gnu::always_inline]] void push(Candidate c) {
    items_.push_back(detail::heap_key(c));
    std::push_heap(items_.begin(), items_.end());
  }
  [[gnu::always_inline]] std::optional<Candidate> pop() {
    if (items_.empty()) return std::nullopt;
    std::pop_heap(items_.begin(), items_.end());
    const uint64_t key = items_.back();
    items_.pop_back();
    return detail::from_heap_key(key);
  }
  // push(c), then pop() when the heap held at least `bound` entries before:
  // with distinct entries the same set remains, in one sift instead of two.
  [[gnu::always_inline]] void push_bounded(Candidate c, size_t bound) {
    if (items_.size() < bound) return push(c);
    const uint64_t key = detail::heap_key(c);
    if (items_.empty() || !(key < items_.front())) return;
    // c replaces the farthest entry and sinks to its place.
    const size_t n = items_.size();
    uint64_t* items = items_.data();
    size_t i = 0;
    for (;;) {
      const size_t l = 2 * i + 1;
      if (l >= n) break;
      size_t m = l;
      if (l + 1 < n && items[l] < items[l + 1]) m = l + 1;
      if (!(key < items[m])) break;
      items[i] = items[m];
      i = m;
    }
    items[i] = key;
  }
  // Empties the heap, keeping its allocation.
  void clear() { items_.clear(); }
  std::optional<Candidate> top() const {
    if (items_.empty()) return std::nullopt;
    return detail::from_heap_key(items_.front());
  }
  // The farthest entry's distance; the heap is not empty.
  float top_distance() const { return detail::from_heap_key(items_.front()).distance; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // The entries in ascending candidate order; empties the heap.
  std::vector<Candidate> take_sorted() &&;
  // The same into `out`; repeated searches allocate nothing once grown.
  void take_sorted_into(std::vector<Candidate>& out);

 private:
  std::vector<uint64_t> items_;
};

inline std::optional<Candidate> pop_nearest(CandidateHeap& heap) { return heap.pop(); }
inline std::optional<Candidate> pop_farthest(ResultHeap& heap) { return heap.pop(); }

// Neighbour lists kept as one vector per point.
struct ListsGraph {
  std::span<const std::vector<uint32_t>> lists;
  std::span<const uint32_t> neighbors(uint32_t p) const { return lists[p]; }
  void prefetch(uint32_t p) const { __builtin_prefetch(&lists[p]); }
};

// Neighbour lists in fixed-width rows of `slots` u32: the list's length, then
// its entries. A length beyond the row is cut to the row.
struct SlotGraph {
  const uint32_t* rows = nullptr;
  size_t slots = 1;
  std::span<const uint32_t> neighbors(uint32_t p) const {
    const uint32_t* row = rows + static_cast<size_t>(p) * slots;
    return {row + 1, std::min<size_t>(row[0], slots - 1)};
  }
  // The whole row: a search that expands p reads its list to the end.
  void prefetch(uint32_t p) const {
    const char* row = reinterpret_cast<const char*>(rows + static_cast<size_t>(p) * slots);
    for (size_t off = 0; off < slots * sizeof(uint32_t); off += 64) __builtin_prefetch(row + off);
  }
};

// The expansion loop of a greedy walk whose heaps hold its starting points,
// marked visited: see greedy_walk.
template <class Graph, class Space, class Visited>
void expand_walk(const Graph& graph, size_t n, size_t beam, Visited& visited, const Space& space,
                 CandidateHeap& candidates, ResultHeap& results, std::vector<uint32_t>& fresh,
                 std::vector<float>& dist) {
  // fresh and dist: the unvisited neighbours of one candidate and their
  // distances, evaluated as one batch.
  while (auto c = candidates.pop()) {
    const float worst =
        results.empty() ? std::numeric_limits<float>::infinity() : results.top_distance();
    if (results.size() == beam && c->distance > worst) break;
    const std::span<const uint32_t> list = graph.neighbors(c->ordinal);
    fresh.resize(list.size());
    const size_t count = visited.insert_new(list, n, fresh.data());
    if (count == 0) continue;
    dist.resize(count);
    space.distances(std::span<const uint32_t>(fresh.data(), count), std::span<float>(dist));
    // `worst` stays as read above while this list is scanned.
    for (size_t i = 0; i < count; ++i) {
      const float d = dist[i];
      if (!(worst > d || results.size() < beam)) continue;
      candidates.push({d, fresh[i]});
      results.push_bounded({d, fresh[i]}, beam);
      // Most points that enter the beam are expanded later: their lists
      // load meanwhile.
      graph.prefetch(fresh[i]);
    }
  }
}

// The greedy walk with beam L >= 1 over a graph whose neighbors(p) lists
// the neighbours of point p (ordinals at or beyond n are skipped) and whose
// prefetch(p) hints that p's list comes next. `space.distances(ids, out)`
// writes the distance from the search's target to each id (the kernels
// prefetch a batch's rows themselves). The caller resets `visited`; the walk marks the entry itself. On return `results`
// holds the at most L nearest points found.
template <class Graph, class Space, class Visited = VisitedSet>
void greedy_walk(const Graph& graph, size_t n, uint32_t entry, size_t beam, Visited& visited,
                 const Space& space, CandidateHeap& candidates, ResultHeap& results,
                 std::vector<uint32_t>& fresh, std::vector<float>& dist) {
  visited.insert(entry);
  float d0 = 0.0f;
  space.distances(std::span<const uint32_t>(&entry, 1), std::span<float>(&d0, 1));
  candidates.push({d0, entry});
  results.push({d0, entry});
  expand_walk(graph, n, beam, visited, space, candidates, results, fresh, dist);
}

// The sample of a sampled walk over n points: `entry`, then
// min(kStartSample, n / kStartSampleSpacing) ordinals taken by a stride of n
// over the golden ratio, so that no period in the order of the points hides
// a group of them from the sample.
inline constexpr uint64_t kStartSample = 1024;
inline constexpr uint64_t kStartSampleSpacing = 64;
void start_points(size_t n, uint32_t entry, std::vector<uint32_t>& ids);

// greedy_walk started from `entry` and the sample of start_points at once:
// the distances to all of them come first, and the nearest `beam` of them
// (in candidate order) seed both heaps, marked visited, before the first
// expansion. On clustered points a walk from the one entry spends much of
// its beam on the way to the query's cluster and stops short; a start among
// the sample's nearest leaves the beam for the query's neighbourhood, and
// the farther seeds keep the first expansions' bound from cutting a start
// inside the cluster short. `seeds` is working storage.
template <class Graph, class Space, class Visited>
void sampled_walk(const Graph& graph, size_t n, uint32_t entry, size_t beam, Visited& visited,
                  const Space& space, CandidateHeap& candidates, ResultHeap& results,
                  std::vector<uint32_t>& fresh, std::vector<float>& dist,
                  std::vector<Candidate>& seeds) {
  start_points(n, entry, fresh);
  dist.resize(fresh.size());
  space.distances(std::span<const uint32_t>(fresh), std::span<float>(dist));
  seeds.resize(fresh.size());
  for (size_t i = 0; i < seeds.size(); ++i) seeds[i] = {dist[i], fresh[i]};
  if (seeds.size() > beam) {
    std::nth_element(seeds.begin(), seeds.begin() + static_cast<ptrdiff_t>(beam - 1), seeds.end(),
                     candidate_less);
    seeds.resize(beam);
  }
  // A stride that repeats gives an ordinal twice: the first copy is kept.
  for (const Candidate& c : seeds) {
    if (!visited.insert(c.ordinal)) continue;
    candidates.push(c);
    results.push_bounded(c, beam);
  }
  expand_walk(graph, n, beam, visited, space, candidates, results, fresh, dist);
}

// greedy_walk over adjacency lists.
template <class Space>
void greedy_search(std::span<const std::vector<uint32_t>> adjacency, size_t n, uint32_t entry,
                   size_t beam, VisitedSet& visited, const Space& space,
                   CandidateHeap& candidates, ResultHeap& results) {
  std::vector<uint32_t> fresh;
  std::vector<float> dist;
  greedy_walk(ListsGraph{adjacency}, n, entry, beam, visited, space, candidates, results, fresh,
              dist);
}

// One search result: ordinal first.
struct Neighbor {
  uint32_t ordinal = 0;
  float distance = 0.0f;
  friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

// The at most min(n, k) points nearest to the query, ascending in candidate
// order, found with beam min(n, max(ef, min(n, k))) from `entry`. Empty when
// n, k is 0 or the entry is not below n. n is further cut to the number of
// adjacency lists and of rows, so no input can read out of bounds.
std::vector<Neighbor> beam_search(std::span<const std::vector<uint32_t>> adjacency, uint64_t n,
                                  uint32_t entry, uint64_t k, uint64_t ef,
                                  std::span<const float> query, const SearchVectors& space);

// Called with each batch of points before their rows are read, so a caller
// can check them first (their neighbour lists are read only after).
struct RowCheck {
  const void* context = nullptr;
  void (*check)(const void* context, std::span<const uint32_t> ids) = nullptr;
};

// beam_search over fixed-width list rows; n is cut to the number of rows.
std::vector<Neighbor> beam_search(SlotGraph graph, uint64_t n, uint32_t entry, uint64_t k,
                                  uint64_t ef, std::span<const float> query,
                                  const SearchVectors& space, RowCheck check);

// beam_search by a sampled walk (sampled_walk): results, bounds and empty
// cases as beam_search's.
std::vector<Neighbor> sampled_beam_search(SlotGraph graph, uint64_t n, uint32_t entry, uint64_t k,
                                          uint64_t ef, std::span<const float> query,
                                          const SearchVectors& space, RowCheck check);
std::vector<Neighbor> sampled_beam_search(std::span<const std::vector<uint32_t>> adjacency,
                                          uint64_t n, uint32_t entry, uint64_t k, uint64_t ef,
                                          std::span<const float> query, const SearchVectors& space);

}  // namespace korvel::search
