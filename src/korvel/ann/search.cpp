#include "korvel/ann/search.h"

#include <algorithm>
#include <bit>

namespace korvel::search {

int32_t total_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  // Negative floats order in reverse of their bit patterns: flip the
  // magnitude bits so that signed integer order is the total order.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

namespace {

struct NearerFirst {  // heap comparator giving a min-heap
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(b, a); }
};
struct FartherFirst {  // heap comparator giving a max-heap
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(a, b); }
};

template <class Space>
std::vector<Neighbor> run(std::span<const std::vector<uint32_t>> adjacency, size_t n,
                          uint32_t entry, uint64_t k, uint64_t ef, const Space& distances) {
  const uint64_t k1 = std::min<uint64_t>(n, k);
  const size_t beam = static_cast<size_t>(std::min<uint64_t>(n, std::max(ef, k1)));
  VisitedSet visited = VisitedSet::sparse(
      static_cast<size_t>(std::min<uint64_t>({n, std::max(k, ef), 4096})));
  visited.reset(n);
  CandidateHeap candidates(beam + 1);
  ResultHeap results(beam + 1);
  greedy_search(adjacency, n, entry, beam, visited, distances, candidates, results);
  std::vector<Candidate> sorted = std::move(results).take_sorted();
  std::vector<Neighbor> out;
  out.reserve(std::min<uint64_t>(k1, sorted.size()));
  for (const Candidate& c : sorted) {
    if (out.size() == k1) break;
    out.push_back({c.ordinal, c.distance});
  }
  return out;
}

}  // namespace

void CandidateHeap::push(Candidate c) {
  items_.push_back(c);
  std::push_heap(items_.begin(), items_.end(), NearerFirst{});
}

std::optional<Candidate> CandidateHeap::pop() {
  if (items_.empty()) return std::nullopt;
  std::pop_heap(items_.begin(), items_.end(), NearerFirst{});
  Candidate c = items_.back();
  items_.pop_back();
  return c;
}

void ResultHeap::push(Candidate c) {
  items_.push_back(c);
  std::push_heap(items_.begin(), items_.end(), FartherFirst{});
}

std::optional<Candidate> ResultHeap::pop() {
  if (items_.empty()) return std::nullopt;
  std::pop_heap(items_.begin(), items_.end(), FartherFirst{});
  Candidate c = items_.back();
  items_.pop_back();
  return c;
}

std::vector<Candidate> ResultHeap::take_sorted() && {
  std::sort(items_.begin(), items_.end(), candidate_less);
  return std::move(items_);
}

std::vector<Neighbor> beam_search(std::span<const std::vector<uint32_t>> adjacency, uint64_t n,
                                  uint32_t entry, uint64_t k, uint64_t ef,
                                  std::span<const float> query, const SearchVectors& space) {
  n = std::min<uint64_t>({n, adjacency.size(), space.size()});
  if (n == 0 || k == 0 || entry >= n) return {};
  const size_t points = static_cast<size_t>(n);
  return std::visit(
      [&](const auto& s) -> std::vector<Neighbor> {
        using S = std::decay_t<decltype(s)>;
        struct Space {
          const S& s;
          std::span<const float> query;
          void distances(std::span<const uint32_t> ids, std::span<float> out) const {
            if constexpr (std::is_same_v<S, SearchVectors::Cosine>)
              cosine_distances(query, s.rows, ids, out);
            else if constexpr (std::is_same_v<S, SearchVectors::Euclidean>)
              l2_distances(query, s.rows, ids, out);
            else
              cosine_distances_q8(query, s.rows, ids, out);
          }
          void prefetch(std::span<const uint32_t> ids) const { prefetch_rows(s.rows, ids); }
        } distances{s, query};
        return run(adjacency, points, entry, k, ef, distances);
      },
      space.v);
}

}  // namespace korvel::search
