#include "korvel/ann/build.h"

#include "korvel/ann/huge_pages.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <limits>
#include <numeric>

namespace korvel::build {

using search::Candidate;
using search::candidate_less;

namespace {

// A build space seen from one point: the target of one greedy search.
template <class Space>
struct FromPoint {
  const Space& space;
  uint32_t from;
  void distances(std::span<const uint32_t> ids, std::span<float> out) const {
    space.distances(from, ids, out);
  }
  void prefetch(std::span<const uint32_t> ids) const { space.prefetch(ids); }
};

// The robust prune over float rows, on the remaining candidates packed into
// blocks once, so that each round's distances from the chosen point cost no
// shuffling of rows. Rounds, choices and every distance are those of the
// plain loop in robust_prune. `candidates` is sorted, unique and non-empty.
template <class Space>
std::vector<uint32_t> prune_packed(const Space& space, std::vector<Candidate>& candidates,
                                   float alpha, uint64_t r) {
  constexpr bool kCosine = std::is_same_v<Space, CosineSpace>;
  const FloatRows& rows = *space.rows;
  const size_t dim = rows.dim;
  std::vector<uint32_t> chosen;
  // live[i] sits in packed slot slot[i]; live and slot stay in candidate order.
  std::vector<Candidate> live = std::move(candidates);
  std::vector<uint32_t> slot(live.size());
  std::vector<float> norm(kCosine ? live.size() : 0);
  if constexpr (kCosine) {
    for (size_t i = 0; i < live.size(); ++i) {
      const uint32_t o = live[i].ordinal;
      norm[i] = rows.has_norms() ? rows.norms[o] : std::sqrt(sum_of_squares(rows.row(o)));
    }
  }
  PackedRows packed;
  std::vector<float> sums;
  // Packs live[from..] into slots 0, 1, ...
  auto pack = [&](size_t from) {
    const size_t count = live.size() - from;
    packed.reset(dim, count);
    for (size_t b = 0; 8 * b < count; ++b) {
      const float* block[8];
      const size_t k = std::min<size_t>(8, count - 8 * b);
      for (size_t l = 0; l < k; ++l) {
        block[l] = rows.row(live[from + 8 * b + l].ordinal).data();
        slot[from + 8 * b + l] = static_cast<uint32_t>(8 * b + l);
      }
      packed.set_block(b, block, k);
    }
  };
  pack(0);
  size_t head = 0;
  while (head < live.size() && chosen.size() < r) {
    const Candidate best = live[head];
    const float best_norm = kCosine ? norm[head] : 0.0f;
    chosen.push_back(best.ordinal);
    ++head;
    // Past the last choice nothing more is computed.
    if (head == live.size() || chosen.size() == r) break;
    // Rows the earlier rounds dropped still take lanes: pack the rest afresh
    // once they span more than twice the blocks they need.
    if (slot[live.size() - 1] / 8 + 1 - slot[head] / 8 > 2 * ((live.size() - head + 7) / 8))
      pack(head);
    const size_t lo = slot[head] / 8, hi = slot[live.size() - 1] / 8 + 1;
    sums.resize(8 * (hi - lo));
    const std::span<const float> a = rows.row(best.ordinal);
    if constexpr (kCosine) {
      packed_dots(a, packed, lo, hi, sums.data());
    } else {
      packed_l2_sums(a, packed, lo, hi, sums.data());
    }
    size_t kept = head;
    for (size_t i = head; i < live.size(); ++i) {
      const Candidate c = live[i];
      const float s = sums[slot[i] - 8 * lo];
      float d;
      if constexpr (kCosine) {
        d = cosine_from_norms(s, best_norm, norm[i], a, rows.row(c.ordinal));
      } else {
        d = std::sqrt(s);
      }
      // A candidate at distance 0 or NaN from the chosen point always stays.
      if (d > 0.0f && alpha * d <= c.distance) continue;
      live[kept] = c;
      slot[kept] = slot[i];
      if constexpr (kCosine) norm[kept] = norm[i];
      ++kept;
    }
    live.resize(kept);
  }
  return chosen;
}

}  // namespace

template <class Space>
uint32_t choose_medoid(const Space& space, size_t n, ChaCha8Rng& rng) {
  std::vector<uint32_t> sample(std::min(n, kMedoidSample));
  std::iota(sample.begin(), sample.end(), 0u);
  for (size_t j = kMedoidSample; j < n; ++j) {
    const uint32_t t = rng.up_to(static_cast<uint32_t>(j));
    if (t < kMedoidSample) sample[t] = static_cast<uint32_t>(j);
  }
  if (sample.empty()) return 0;
  uint32_t best = sample[0];
  float best_sum = std::numeric_limits<float>::infinity();
  std::vector<float> dist(sample.size());
  for (uint32_t s : sample) {
    space.distances(s, sample, dist);
    float sum = -0.0f;
    for (float d : dist) sum += d;
    // Strictly smaller only: ties keep the earlier point, NaN never wins.
    if (sum < best_sum) {
      best = s;
      best_sum = sum;
    }
  }
  return best;
}

template <class Space>
Adjacency exact_knn_graph(const Space& space, size_t n, size_t k) {
  Adjacency adjacency(n);
  if (n < 2) return adjacency;
  k = std::min(k, n - 1);
  std::vector<uint32_t> others;
  std::vector<float> dist(n - 1);
  std::vector<Candidate> pairs(n - 1);
  others.reserve(n - 1);
  for (size_t i = 0; i < n; ++i) {
    others.clear();
    for (size_t j = 0; j < n; ++j)
      if (j != i) others.push_back(static_cast<uint32_t>(j));
    space.distances(static_cast<uint32_t>(i), others, dist);
    for (size_t j = 0; j < others.size(); ++j) pairs[j] = {dist[j], others[j]};
    // The order is total, so the first k are the same as after a full sort.
    std::partial_sort(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(k), pairs.end(),
                      candidate_less);
    adjacency[i].reserve(k);
    for (size_t j = 0; j < k; ++j) adjacency[i].push_back(pairs[j].ordinal);
  }
  return adjacency;
}

Adjacency random_graph(size_t n, size_t k, ChaCha8Rng& rng) {
  Adjacency adjacency(n);
  if (k == 0) return adjacency;
  const auto m = static_cast<uint32_t>(std::min(n, k + 1));
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint32_t> drawn = sample_distinct(rng, static_cast<uint32_t>(n), m);
    auto& list = adjacency[i];
    list.reserve(k);
    for (uint32_t v : drawn) {
      if (v == i) continue;
      if (list.size() == k) break;
      list.push_back(v);
    }
  }
  return adjacency;
}

template <class Space>
std::vector<uint32_t> robust_prune(const Space& space, size_t n, uint32_t p,
                                   std::vector<Candidate> candidates, float alpha, uint64_t r) {
  std::vector<uint32_t> chosen;
  if (r == 0) return chosen;
  std::erase_if(candidates, [&](const Candidate& c) { return c.ordinal == p || c.ordinal >= n; });
  // Lists from a search arrive sorted already.
  if (!std::is_sorted(candidates.begin(), candidates.end(), candidate_less))
    std::sort(candidates.begin(), candidates.end(), candidate_less);
  // Copies of one point carry one distance, so they sit side by side now.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) {
                                 return a.ordinal == b.ordinal;
                               }),
                   candidates.end());
  if constexpr (std::is_same_v<Space, CosineSpace> || std::is_same_v<Space, EuclideanSpace>) {
    if (space.rows->dim != 0 && !candidates.empty())
      return prune_packed(space, candidates, alpha, r);
  }
  std::vector<uint32_t> rest;
  std::vector<float> dist;
  size_t head = 0;  // candidates[head..] remain
  while (head < candidates.size() && chosen.size() < r) {
    const uint32_t best = candidates[head].ordinal;
    chosen.push_back(best);
    ++head;
    rest.clear();
    for (size_t i = head; i < candidates.size(); ++i) rest.push_back(candidates[i].ordinal);
    dist.resize(rest.size());
    space.distances(best, rest, dist);
    size_t kept = head;
    for (size_t i = 0; i < rest.size(); ++i) {
      const Candidate c = candidates[head + i];
      const float d = dist[i];
      // A candidate at distance 0 or NaN from the chosen point always stays.
      if (d > 0.0f && alpha * d <= c.distance) continue;
      candidates[kept++] = c;
    }
    candidates.resize(kept);
  }
  return chosen;
}

namespace {

// Neighbour lists of a build, one fixed-size row per point: its length,
// then room for r + 1 ordinals (a list overflows by one before its prune).
// One contiguous row per point costs the walk a single cache miss per list.
class FlatLists {
 public:
  FlatLists(const Adjacency& lists, size_t capacity)
      : stride_(capacity + 1), cells_(huge_page_vector<uint32_t>(lists.size() * stride_, 0)) {
    for (size_t p = 0; p < lists.size(); ++p) assign(static_cast<uint32_t>(p), lists[p]);
  }
  std::span<const uint32_t> neighbors(uint32_t p) const {
    const uint32_t* row = cells_.data() + p * stride_;
    return {row + 1, row[0]};
  }
  void prefetch(uint32_t p) const {
    const char* row = reinterpret_cast<const char*>(cells_.data() + p * stride_);
    for (size_t off = 0; off < stride_ * sizeof(uint32_t); off += 64) __builtin_prefetch(row + off);
  }
  void assign(uint32_t p, std::span<const uint32_t> list) {
    uint32_t* row = cells_.data() + p * stride_;
    row[0] = static_cast<uint32_t>(list.size());
    std::copy(list.begin(), list.end(), row + 1);
  }
  // Appends x unless the list holds it; the list's length after.
  size_t add(uint32_t p, uint32_t x) {
    uint32_t* row = cells_.data() + p * stride_;
    const std::span<uint32_t> list(row + 1, row[0]);
    if (std::find(list.begin(), list.end(), x) == list.end()) row[1 + row[0]++] = x;
    return row[0];
  }
  Adjacency take() && {
    Adjacency out(cells_.size() / stride_);
    for (size_t p = 0; p < out.size(); ++p) {
      const auto list = neighbors(static_cast<uint32_t>(p));
      out[p].assign(list.begin(), list.end());
    }
    cells_ = {};
    return out;
  }

 private:
  size_t stride_;
  std::vector<uint32_t> cells_;
};

// The same over one vector per point, for degree bounds too large to
// reserve r + 1 cells for every point.
class VectorLists {
 public:
  explicit VectorLists(Adjacency lists) : lists_(std::move(lists)) {}
  std::span<const uint32_t> neighbors(uint32_t p) const { return lists_[p]; }
  void prefetch(uint32_t p) const { __builtin_prefetch(&lists_[p]); }
  void assign(uint32_t p, std::span<const uint32_t> list) { lists_[p].assign(list.begin(), list.end()); }
  size_t add(uint32_t p, uint32_t x) {
    auto& list = lists_[p];
    if (std::find(list.begin(), list.end(), x) == list.end()) list.push_back(x);
    return list.size();
  }
  Adjacency take() && { return std::move(lists_); }

 private:
  Adjacency lists_;
};

// The insertion pass over `lists`, the initial graph.
template <class Space, class Lists>
void insert_all(const Space& space, size_t n, const BuildParams& params, uint32_t entry,
                std::span<const uint32_t> order, size_t beam, Lists& lists) {
  VisitedSet visited = VisitedSet::dense(n);
  std::vector<float> dist;
  std::vector<uint32_t> fresh, chosen;
  std::vector<float> scratch;
  std::vector<Candidate> pairs;
  search::CandidateHeap candidates(beam + 1);
  search::ResultHeap results(beam + 1);
  for (uint32_t p : order) {
    visited.reset(n);
    candidates.clear();
    results.clear();
    search::greedy_walk(lists, n, entry, beam, visited, FromPoint<Space>{space, p}, candidates,
                        results, fresh, scratch);
    std::vector<Candidate> found = std::move(results).take_sorted();
    results = search::ResultHeap(beam + 1);
    std::erase_if(found, [&](const Candidate& c) { return c.ordinal == p; });
    chosen = robust_prune(space, n, p, std::move(found), params.alpha, params.r);
    lists.assign(p, chosen);

    for (size_t i = 0; i < chosen.size(); ++i) {
      const uint32_t u = chosen[i];
      if (i + 1 < chosen.size()) lists.prefetch(chosen[i + 1]);
      if (lists.add(u, p) <= params.r) continue;
      const auto back = lists.neighbors(u);
      dist.resize(back.size());
      space.distances(u, back, dist);
      pairs.resize(back.size());
      for (size_t j = 0; j < back.size(); ++j) pairs[j] = {dist[j], back[j]};
      lists.assign(u, robust_prune(space, n, u, std::move(pairs), params.alpha, params.r));
      pairs = {};
    }
  }
}

}  // namespace

template <class Space>
BuiltGraph build_graph(const Space& space, size_t n, const BuildParams& params, ChaCha8Rng& rng) {
  BuiltGraph out;
  if (n == 0) return out;
  if (n == 1) {
    out.adjacency.resize(1);
    return out;
  }
  const uint64_t r_plus_one = params.r == std::numeric_limits<uint64_t>::max() ? params.r : params.r + 1;
  const auto beam = static_cast<size_t>(std::min<uint64_t>(n, std::max(params.l_build, r_plus_one)));
  const auto k = static_cast<size_t>(std::min<uint64_t>(n - 1, params.r));

  out.entry = choose_medoid(space, n, rng);
  const bool exact = params.initial == InitialGraph::Exact ||
                     (params.initial == InitialGraph::Auto && n <= kExactInitialMaxPoints);
  Adjacency initial = exact ? exact_knn_graph(space, n, k) : random_graph(n, k, rng);

  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  shuffle(rng, order);

  // A list never holds itself or a repeat, so it stays below n; before its
  // prune it is at most r + 1 long.
  const size_t capacity = std::min<uint64_t>(params.r, n - 1) + 1;
  if (capacity + 1 <= flat_list_cell_budget / n) {
    FlatLists lists(initial, capacity);
    initial = {};
    insert_all(space, n, params, out.entry, order, beam, lists);
    out.adjacency = std::move(lists).take();
  } else {
    VectorLists lists(std::move(initial));
    insert_all(space, n, params, out.entry, order, beam, lists);
    out.adjacency = std::move(lists).take();
  }
  return out;
}

#define KORVEL_BUILD_INSTANTIATE(Space)                                                    \
  template BuiltGraph build_graph<Space>(const Space&, size_t, const BuildParams&,         \
                                         ChaCha8Rng&);                                     \
  template uint32_t choose_medoid<Space>(const Space&, size_t, ChaCha8Rng&);               \
  template Adjacency exact_knn_graph<Space>(const Space&, size_t, size_t);                 \
  template std::vector<uint32_t> robust_prune<Space>(const Space&, size_t, uint32_t,       \
                                                     std::vector<Candidate>, float, uint64_t);

KORVEL_BUILD_INSTANTIATE(CosineSpace)
KORVEL_BUILD_INSTANTIATE(EuclideanSpace)
KORVEL_BUILD_INSTANTIATE(Int8CosineSpace)

#undef KORVEL_BUILD_INSTANTIATE

}  // namespace korvel::build
