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
  std::vector<Candidate> sorted;
};

template <class Graph, class Space>
std::vector<Neighbor> run(const Graph& graph, size_t n, uint32_t entry, uint64_t k, uint64_t ef,
                          const Space& distances) {
  const uint64_t k1 = std::min<uint64_t>(n, k);
  const size_t beam = static_cast<size_t>(std::min<uint64_t>(n, std::max(ef, k1)));
  thread_local Scratch scratch;
  scratch.visited.reset(n);
  scratch.candidates.clear();
  scratch.results.clear();
  greedy_walk(graph, n, entry, beam, scratch.visited, distances,
              scratch.candidates, scratch.results, scratch.fresh, scratch.dist);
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
  std::sort(items_.begin(), items_.end(), candidate_less);
  return std::move(items_);
}

void ResultHeap::take_sorted_into(std::vector<Candidate>& out) {
  std::sort(items_.begin(), items_.end(), candidate_less);
  out.clear();
  items_.swap(out);
  items_.reserve(out.capacity());
}

namespace {

template <class Graph>
std::vector<Neighbor> search_space(const Graph& graph, size_t points, uint32_t entry, uint64_t k,
                                   uint64_t ef, std::span<const float> query,
                                   const SearchVectors& space, RowCheck check) {
  return std::visit(
      [&](const auto& s) -> std::vector<Neighbor> {
        using S = std::decay_t<decltype(s)>;
        struct Space {
          const S& s;
          std::span<const float> query;
          float query_norm;
          RowCheck check;
          void distances(std::span<const uint32_t> ids, std::span<float> out) const {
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
        return run(graph, points, entry, k, ef, distances);
      },
      space.v);
}

}  // namespace

std::vector<Neighbor> beam_search(std::span<const std::vector<uint32_t>> adjacency, uint64_t n,
                                  uint32_t entry, uint64_t k, uint64_t ef,
                                  std::span<const float> query, const SearchVectors& space) {
  n = std::min<uint64_t>({n, adjacency.size(), space.size()});
  if (n == 0 || k == 0 || entry >= n) return {};
  return search_space(ListsGraph{adjacency}, static_cast<size_t>(n), entry, k, ef, query, space, {});
}

std::vector<Neighbor> beam_search(SlotGraph graph, uint64_t n, uint32_t entry, uint64_t k,
                                  uint64_t ef, std::span<const float> query,
                                  const SearchVectors& space, RowCheck check) {
  n = std::min<uint64_t>(n, space.size());
  if (n == 0 || k == 0 || entry >= n || graph.rows == nullptr || graph.slots == 0) return {};
  return search_space(graph, static_cast<size_t>(n), entry, k, ef, query, space, check);
}

}  // namespace korvel::search
