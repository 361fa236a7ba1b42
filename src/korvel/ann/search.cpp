/*
 * Turns a query into its nearest points in a neighbour graph. The public overloads cut n to what
 * the inputs hold and return an empty result for an unusable entry, k or graph. search_space then
 * picks the distance kernel for the kind of vectors and wraps the query in an object that the walk
 * calls once per batch of points. run does the plain or the sampled walk on the thread's own
 * buffers and copies the best entries out of the result heap, nearest first.
 */
#include "korvel/ann/search.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvel::search {

namespace {

// A thread's buffers for query-time searches, kept between calls: a reset of
// the visited bits clears only the words the last search set, so a search
// pays only for the points it reaches, and the heaps and batches allocate
// nothing once grown. The bits take one bit per point of the largest graph
// the thread searched.
struct Scratch {
  VisitedBits visited;
  CandidateHeap candidates{0};
  ResultHeap results{0};
  std::vector<uint32_t> fresh;
  std::vector<float> dist;
  std::vector<Candidate> sorted, seeds;
};

// The search from `entry` alone, or sampled (sampled_walk).
template <class Graph, class Space>
std::vector<Neighbor> run(const Graph& graph, size_t n, uint32_t entry, uint64_t k, uint64_t ef,
                          const Space& distances, bool sampled) {
  // The beam is never narrower than the result: n = 1000, k = 10, ef = 4 gives a beam of 10, and
  // ef = 64 gives 64 with the best 10 returned. Callers have ruled out n = 0 and k = 0, so it is
  // at least 1, as the walks require.
  const uint64_t k1 = std::min<uint64_t>(n, k);
  const size_t beam = static_cast<size_t>(std::min<uint64_t>(n, std::max(ef, k1)));
  // Each instantiation of run has its own buffers per thread. A RowCheck callback runs while they
  // are in use, so it must not start another search of the same kind on this thread. They are
  // cleared at the start, so a search cut off by an exception leaves nothing behind for the next
  // one.
  thread_local Scratch scratch;
  scratch.visited.reset(n);
  scratch.candidates.clear();
  scratch.results.clear();
  if (sampled) {
    sampled_walk(graph, n, entry, beam, scratch.visited, distances, scratch.candidates,
                 scratch.results, scratch.fresh, scratch.dist, scratch.seeds);
  } else {
    greedy_walk(graph, n, entry, beam, scratch.visited, distances, scratch.candidates,
                scratch.results, scratch.fresh, scratch.dist);
  }
  scratch.results.take_sorted_into(scratch.sorted);
  std::vector<Neighbor> out;
  out.reserve(std::min<uint64_t>(k1, scratch.sorted.size()));
  for (const Candidate& c : scratch.sorted) {
    if (out.size() == k1) break;
    out.push_back({c.ordinal, c.distance});
  }
  return out;
}

}  // namespace

std::vector<Candidate> ResultHeap::take_sorted() && {
  std::vector<Candidate> out;
  take_sorted_into(out);
  return out;
}

void ResultHeap::take_sorted_into(std::vector<Candidate>& out) {
  // Integer order of the keys is candidate order. Sorting breaks the heap order, which is harmless
  // because the heap is emptied below.
  std::sort(items_.begin(), items_.end());
  out.resize(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) out[i] = detail::from_heap_key(items_[i]);
  items_.clear();
}

namespace {

template <class Graph>
std::vector<Neighbor> search_space(const Graph& graph, size_t points, uint32_t entry, uint64_t k,
                                   uint64_t ef, std::span<const float> query,
                                   const SearchVectors& space, RowCheck check, bool sampled) {
  return std::visit(
      [&](const auto& s) -> std::vector<Neighbor> {
        using S = std::decay_t<decltype(s)>;
        struct Space {
          const S& s;
          std::span<const float> query;
          // The root of the query's sum of squares, taken once per search; only the float cosine
          // kernel receives it.
          float query_norm;
          RowCheck check;
          void distances(std::span<const uint32_t> ids, std::span<float> out) const {
            // The check must come before the kernel, which reads the rows of these ids.
            if (check.check != nullptr) check.check(check.context, ids);
            if constexpr (std::is_same_v<S, SearchVectors::Cosine>)
              cosine_distances_normed(query, query_norm, s.rows, ids, out);
            else if constexpr (std::is_same_v<S, SearchVectors::Euclidean>)
              l2_distances(query, s.rows, ids, out);
            else
              cosine_distances_q8(query, s.rows, ids, out);
          }
          void prefetch(std::span<const uint32_t> ids) const { prefetch_rows(s.rows, ids); }
        } distances{s, query, std::sqrt(sum_of_squares(query)), check};
        return run(graph, points, entry, k, ef, distances, sampled);
      },
      space.v);
}

}  // namespace

std::vector<Neighbor> beam_search(std::span<const std::vector<uint32_t>> adjacency, uint64_t n,
                                  uint32_t entry, uint64_t k, uint64_t ef,
                                  std::span<const float> query, const SearchVectors& space) {
  // Every ordinal below the reduced n indexes both a list and a row; the walk skips neighbours at
  // or beyond it.
  n = std::min<uint64_t>({n, adjacency.size(), space.size()});
  if (n == 0 || k == 0 || entry >= n) return {};
  return search_space(ListsGraph{adjacency}, static_cast<size_t>(n), entry, k, ef, query, space, {},
                      false);
}

std::vector<Neighbor> beam_search(SlotGraph graph, uint64_t n, uint32_t entry, uint64_t k,
                                  uint64_t ef, std::span<const float> query,
                                  const SearchVectors& space, RowCheck check) {
  n = std::min<uint64_t>(n, space.size());
  // With slots = 0, neighbors() would compute slots - 1 and wrap around. SlotGraph does not know
  // its row count, so the caller must supply at least n rows.
  if (n == 0 || k == 0 || entry >= n || graph.rows == nullptr || graph.slots == 0) return {};
  return search_space(graph, static_cast<size_t>(n), entry, k, ef, query, space, check, false);
}

void start_points(size_t n, uint32_t entry, std::vector<uint32_t>& ids) {
  // Below 64 points the sample is empty and only the entry remains; 6400 points give 100, and from
  // 65536 on it stays at 1024.
  const uint64_t sample = std::min<uint64_t>(kStartSample, n / kStartSampleSpacing);
  ids.resize(static_cast<size_t>(sample) + 1);
  ids[0] = entry;
  // For n = 6400 the step is 3955, so the ordinals run 0, 3955, 1510 (7910 - 6400) and so on. The
  // lower limit of 1 covers n = 1, where the product truncates to 0.
  const uint64_t step =
      std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(n) * 0.6180339887498949));
  uint64_t at = 0;
  for (uint64_t i = 0; i < sample; ++i, at = (at + step) % n) ids[i + 1] = static_cast<uint32_t>(at);
}

std::vector<Neighbor> sampled_beam_search(SlotGraph graph, uint64_t n, uint32_t entry, uint64_t k,
                                          uint64_t ef, std::span<const float> query,
                                          const SearchVectors& space, RowCheck check) {
  n = std::min<uint64_t>(n, space.size());
  if (n == 0 || k == 0 || entry >= n || graph.rows == nullptr || graph.slots == 0) return {};
  return search_space(graph, static_cast<size_t>(n), entry, k, ef, query, space, check, true);
}

std::vector<Neighbor> sampled_beam_search(std::span<const std::vector<uint32_t>> adjacency,
                                          uint64_t n, uint32_t entry, uint64_t k, uint64_t ef,
                                          std::span<const float> query, const SearchVectors& space) {
  n = std::min<uint64_t>({n, adjacency.size(), space.size()});
  if (n == 0 || k == 0 || entry >= n) return {};
  return search_space(ListsGraph{adjacency}, static_cast<size_t>(n), entry, k, ef, query, space, {},
                      true);
}

}  // namespace korvel::search
