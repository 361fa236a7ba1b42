#include "korvel/ann/build.h"

#include "korvel/core/huge_pages.h"
#include "korvel/core/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <system_error>
#include <thread>
#include <type_traits>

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

// The robust prune with its working buffers kept between calls, so that a
// build's many prunes allocate nothing once the buffers have grown.
template <class Space>
class Pruner {
 public:
  // The prune of `candidates` (their distance is to p; reordered and cut
  // here) into `chosen`.
  void run(const Space& space, size_t n, uint32_t p, std::vector<Candidate>& candidates,
           float alpha, uint64_t r, std::vector<uint32_t>& chosen) {
    chosen.clear();
    if (r == 0) return;
    std::erase_if(candidates,
                  [&](const Candidate& c) { return c.ordinal == p || c.ordinal >= n; });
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
        return packed(space, candidates, alpha, r, chosen);
    }
    size_t head = 0;  // candidates[head..] remain
    while (head < candidates.size() && chosen.size() < r) {
      const uint32_t best = candidates[head].ordinal;
      chosen.push_back(best);
      ++head;
      rest_.clear();
      for (size_t i = head; i < candidates.size(); ++i) rest_.push_back(candidates[i].ordinal);
      dist_.resize(rest_.size());
      space.distances(best, rest_, dist_);
      size_t kept = head;
      for (size_t i = 0; i < rest_.size(); ++i) {
        const Candidate c = candidates[head + i];
        const float d = dist_[i];
        // A candidate at distance 0 or NaN from the chosen point always stays.
        if (d > 0.0f && alpha * d <= c.distance) continue;
        candidates[kept++] = c;
      }
      candidates.resize(kept);
    }
  }

 private:
  // The prune over float rows, on the remaining candidates packed into
  // blocks once, so that each round's distances from the chosen point cost
  // no shuffling of rows. Rounds, choices and every distance are those of
  // the plain loop above. `live` is sorted, unique and non-empty.
  void packed(const Space& space, std::vector<Candidate>& live, float alpha, uint64_t r,
              std::vector<uint32_t>& chosen) {
    constexpr bool kCosine = std::is_same_v<Space, CosineSpace>;
    const FloatRows& rows = *space.rows;
    const size_t dim = rows.dim;
    // live[i] sits in packed slot slot_[i]; live and slot_ stay in candidate order.
    slot_.resize(live.size());
    norm_.resize(kCosine ? live.size() : 0);
    if constexpr (kCosine) {
      for (size_t i = 0; i < live.size(); ++i) {
        const uint32_t o = live[i].ordinal;
        norm_[i] = rows.has_norms() ? rows.norm_data()[o] : std::sqrt(sum_of_squares(rows.row(o)));
      }
    }
    // Packs live[from..] into slots 0, 1, ... (with their norms, by slot).
    auto pack = [&](size_t from) {
      const size_t count = live.size() - from;
      packed_.reset(dim, count);
      if constexpr (kCosine) slot_norm_.assign(8 * packed_.blocks(), 0.0f);
      for (size_t b = 0; 8 * b < count; ++b) {
        const float* block[8];
        const size_t k = std::min<size_t>(8, count - 8 * b);
        for (size_t l = 0; l < k; ++l) {
          block[l] = rows.row(live[from + 8 * b + l].ordinal).data();
          slot_[from + 8 * b + l] = static_cast<uint32_t>(8 * b + l);
          if constexpr (kCosine) slot_norm_[8 * b + l] = norm_[from + 8 * b + l];
        }
        packed_.set_block(b, block, k);
      }
    };
    pack(0);
    size_t head = 0;
    while (head < live.size() && chosen.size() < r) {
      const Candidate best = live[head];
      const float best_norm = kCosine ? norm_[head] : 0.0f;
      chosen.push_back(best.ordinal);
      ++head;
      // Past the last choice nothing more is computed.
      if (head == live.size() || chosen.size() == r) break;
      // Rows the earlier rounds dropped still take lanes: pack the rest afresh
      // once they span more than twice the blocks they need.
      if (slot_[live.size() - 1] / 8 + 1 - slot_[head] / 8 > 2 * ((live.size() - head + 7) / 8))
        pack(head);
      const size_t lo = slot_[head] / 8, hi = slot_[live.size() - 1] / 8 + 1;
      const size_t lanes = 8 * (hi - lo);
      sums_.resize(lanes);
      round_.resize(lanes);
      const std::span<const float> a = rows.row(best.ordinal);
      // This round's distances by slot, all lanes at once; a zero norm
      // product is settled per candidate below.
      if constexpr (kCosine) {
        packed_dots(a, packed_, lo, hi, sums_.data());
        cosines_from_norms(sums_.data(), best_norm, slot_norm_.data() + 8 * lo, lanes, round_.data());
      } else {
        packed_l2_sums(a, packed_, lo, hi, sums_.data());
        for (size_t k = 0; k < lanes; ++k) round_[k] = std::sqrt(sums_[k]);
      }
      // Without branches: whether a candidate stays is as good as random.
      size_t kept = head;
      for (size_t i = head; i < live.size(); ++i) {
        const Candidate c = live[i];
        const uint32_t slot = slot_[i];
        float d = round_[slot - 8 * lo];
        if constexpr (kCosine) {
          const float nb = norm_[i];
          if (best_norm * nb == 0.0f) [[unlikely]]
            d = cosine_of_zero_norms(a, rows.row(c.ordinal));
          norm_[kept] = nb;
        }
        // A candidate at distance 0 or NaN from the chosen point always stays.
        const bool drop = (d > 0.0f) & (alpha * d <= c.distance);
        live[kept] = c;
        slot_[kept] = slot;
        kept += !drop;
      }
      live.resize(kept);
    }
  }

  std::vector<uint32_t> slot_, rest_;
  std::vector<float> norm_, slot_norm_, sums_, round_, dist_;
  PackedRows packed_;
};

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
  Pruner<Space>().run(space, n, p, candidates, alpha, r, chosen);
  return chosen;
}

namespace {

// How long a list may grow by back-links before its prune brings it back to r
// ordinals. Without the slack a list that its prune keeps full (in many
// dimensions no neighbour covers another) is pruned again on every back-link.
uint64_t list_bound(uint64_t r) {
  const uint64_t slack = r / 8;
  return r > std::numeric_limits<uint64_t>::max() - slack ? r : r + slack;
}

// Neighbour lists of a build, one fixed-size row per point: its length,
// then room for list_bound(r) + 1 ordinals (a list overflows by one before
// its prune).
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
// reserve a full row for every point.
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

// One insertion's working state, kept between insertions so that the steady
// state allocates nothing.
template <class Space>
struct InsertScratch {
  InsertScratch(size_t n, size_t beam, size_t capacity)
      : visited(n), candidates(beam + 1), results(beam + 1), list(capacity + 1) {}
  VisitedBits visited;
  search::CandidateHeap candidates;
  search::ResultHeap results;
  std::vector<uint32_t> fresh, list, chosen;
  std::vector<float> dist;
  std::vector<Candidate> found, pairs;
  Pruner<Space> pruner;
};

// The buffers of prune_list alone.
template <class Space>
struct PruneScratch {
  std::vector<uint32_t> chosen;
  std::vector<float> dist;
  std::vector<Candidate> pairs;
  Pruner<Space> pruner;
};

// The prune of a back-link target u whose list overflowed: its list pruned
// again from the distances of u to each of its points, into s.chosen.
template <class Space, class Scratch>
void prune_list(const Space& space, size_t n, const BuildParams& params, uint32_t u,
                std::span<const uint32_t> list, Scratch& s) {
  s.dist.resize(list.size());
  space.distances(u, list, s.dist);
  s.pairs.resize(list.size());
  for (size_t j = 0; j < list.size(); ++j) s.pairs[j] = {s.dist[j], list[j]};
  s.pruner.run(space, n, u, s.pairs, params.alpha, params.r, s.chosen);
}

// The insertion pass over `lists`, the initial graph, on this thread.
template <class Space, class Lists>
void insert_all(const Space& space, size_t n, const BuildParams& params, uint32_t entry,
                std::span<const uint32_t> order, size_t beam, Lists& lists) {
  InsertScratch<Space> s(n, beam, 0);
  std::vector<uint32_t> chosen;
  const uint64_t bound = list_bound(params.r);
  for (uint32_t p : order) {
    s.visited.reset();
    s.candidates.clear();
    s.results.clear();
    search::greedy_walk(lists, n, entry, beam, s.visited, FromPoint<Space>{space, p}, s.candidates,
                        s.results, s.fresh, s.dist);
    s.results.take_sorted_into(s.found);
    std::erase_if(s.found, [&](const Candidate& c) { return c.ordinal == p; });
    s.pruner.run(space, n, p, s.found, params.alpha, params.r, chosen);
    lists.assign(p, chosen);

    for (size_t i = 0; i < chosen.size(); ++i) {
      const uint32_t u = chosen[i];
      if (i + 1 < chosen.size()) lists.prefetch(chosen[i + 1]);
      if (lists.add(u, p) <= bound) continue;
      const auto back = lists.neighbors(u);
      s.list.assign(back.begin(), back.end());
      prune_list(space, n, params, u, s.list, s);
      lists.assign(u, s.chosen);
    }
  }
}

// Prunes to r the lists that the pass left longer. Each prune reads only its
// own list, so that threads share the work without changing the graph.
template <class Space>
void trim_lists(const Space& space, size_t n, const BuildParams& params, Adjacency& lists,
                size_t threads) {
  constexpr size_t kChunk = 256;
  std::atomic<size_t> next{0};
  auto trim = [&] {
    PruneScratch<Space> s;
    for (;;) {
      const size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
      if (begin >= n) return;
      for (size_t u = begin; u < std::min(n, begin + kChunk); ++u) {
        std::vector<uint32_t>& list = lists[u];
        if (list.size() <= params.r) continue;
        prune_list(space, n, params, static_cast<uint32_t>(u), list, s);
        list.assign(s.chosen.begin(), s.chosen.end());
      }
    }
  };
  std::atomic<bool> failed{false};
  {
    std::vector<std::thread> helpers;
    struct Joiner {
      std::vector<std::thread>& threads;
      ~Joiner() {
        for (auto& t : threads) t.join();
      }
    } joiner{helpers};
    for (size_t w = 1; w < threads && w * kChunk < n; ++w) {
      try {
        helpers.emplace_back([&] {
          pthread_setname_np(pthread_self(), "korvel-graph");
          try {
            trim();
          } catch (...) {  // out of memory: this thread's lists are left for the caller
            failed.store(true);
          }
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    trim();
  }
  // A trimmed list is skipped, so going over all of them again finishes the rest.
  if (failed.load()) {
    next.store(0);
    trim();
  }
}

// ---- insertion on several threads -------------------------------------------
//
// Workers search for the points of later insertion positions against the graph
// as it stands while the insertions are committed strictly in order, by one
// worker at a time (the committer).
// A worker's search may have read lists that the committer changed afterwards,
// so the committer takes its results only after checking that every list it
// scanned is unchanged since it was read (the search would then run exactly the
// same way now); otherwise it runs the search again on the current graph with
// the distances the worker computed, and takes the worker's prune when that
// search finds the same points. The worker also prunes ahead the lists of its
// chosen neighbours that the back-link will overflow; the committer takes such
// a prune when the list it prunes is the one the worker saw. Every list is thus
// what the single-threaded pass makes of it.

// Neighbour lists that the committer writes while workers read them. A row
// holds the list's version (odd while a write is under way), the version that
// its last replacement left (appends since keep the list's head), its length
// and room for `capacity` ordinals. Every cell is accessed through atomic_ref, so a
// read racing a write sees some mix of old and new cells, never undefined
// behaviour; comparing the version before and after tells it whether it did.
class SharedLists {
 public:
  // Rows are whole cache lines on aligned storage: reading a list loads no
  // line more than it covers, and a prefetch of the row covers it all.
  SharedLists(const Adjacency& lists, size_t capacity)
      : capacity_(capacity), stride_((capacity + kHead + 15) / 16 * 16), rows_(lists.size()),
        cells_(aligned_zeroed<uint32_t>(rows_ * stride_)) {
    for (size_t p = 0; p < lists.size(); ++p) {
      uint32_t* row = cells_.get() + p * stride_;
      row[2] = static_cast<uint32_t>(lists[p].size());
      std::copy(lists[p].begin(), lists[p].end(), row + kHead);
    }
  }
  size_t capacity() const { return capacity_; }

  struct Read {
    uint32_t length = 0;
    uint32_t version = 0;
    bool steady = false;  // no write overlapped the read
  };
  // Copies p's list to out (room for capacity()). The length is cut to the
  // row's capacity; a racing read may yield any ordinals the row ever held.
  Read read(uint32_t p, uint32_t* out) const {
    uint32_t* row = row_of(p);
    Read r;
    r.version = ref(row[0]).load(std::memory_order_acquire);
    r.length = std::min<uint32_t>(ref(row[2]).load(std::memory_order_relaxed),
                                  static_cast<uint32_t>(capacity()));
    for (uint32_t j = 0; j < r.length; ++j)
      out[j] = ref(row[kHead + j]).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    r.steady = (r.version & 1) == 0 && ref(row[0]).load(std::memory_order_relaxed) == r.version;
    return r;
  }
  uint32_t version(uint32_t p) const { return ref(row_of(p)[0]).load(std::memory_order_relaxed); }
  // Whether, since the list was read at `version`, ordinals were only
  // appended to it (the writer's own view).
  bool only_appended_since(uint32_t p, uint32_t version) const {
    return ref(row_of(p)[1]).load(std::memory_order_relaxed) <= version;
  }
  void prefetch(uint32_t p) const {
    const char* row = reinterpret_cast<const char*>(row_of(p));
    for (size_t off = 0; off < stride_ * sizeof(uint32_t); off += 64) __builtin_prefetch(row + off);
  }
  void prefetch_head(uint32_t p) const { __builtin_prefetch(row_of(p)); }

  // The writer's side: one thread only.
  void assign(uint32_t p, std::span<const uint32_t> list) {
    uint32_t* row = row_of(p);
    const uint32_t v = begin_write(row);
    for (size_t j = 0; j < list.size(); ++j)
      ref(row[kHead + j]).store(list[j], std::memory_order_relaxed);
    ref(row[2]).store(static_cast<uint32_t>(list.size()), std::memory_order_relaxed);
    ref(row[1]).store(v + 2, std::memory_order_relaxed);
    end_write(row, v);
  }
  // Appends x unless the list holds it; the list's length after.
  size_t add(uint32_t p, uint32_t x) {
    uint32_t* row = row_of(p);
    const uint32_t length = ref(row[2]).load(std::memory_order_relaxed);
    for (uint32_t j = 0; j < length; ++j)
      if (ref(row[kHead + j]).load(std::memory_order_relaxed) == x) return length;
    const uint32_t v = begin_write(row);
    ref(row[kHead + length]).store(x, std::memory_order_relaxed);
    ref(row[2]).store(length + 1, std::memory_order_relaxed);
    end_write(row, v);
    return length + 1;
  }

  // Once no other thread reads the lists.
  Adjacency take() && {
    Adjacency out(rows_);
    for (size_t p = 0; p < out.size(); ++p) {
      const uint32_t* row = cells_.get() + p * stride_;
      out[p].assign(row + kHead, row + kHead + row[2]);
    }
    cells_.reset();
    return out;
  }

 private:
  static constexpr size_t kHead = 3;
  static std::atomic_ref<uint32_t> ref(uint32_t& cell) { return std::atomic_ref<uint32_t>(cell); }
  uint32_t* row_of(uint32_t p) const { return cells_.get() + p * stride_; }
  static uint32_t begin_write(uint32_t* row) {
    const uint32_t v = ref(row[0]).load(std::memory_order_relaxed);
    ref(row[0]).store(v + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    return v;
  }
  static void end_write(uint32_t* row, uint32_t v) {
    ref(row[0]).store(v + 2, std::memory_order_release);
  }

  size_t capacity_;
  size_t stride_;
  size_t rows_;
  std::unique_ptr<uint32_t, void (*)(void*)> cells_;
};

// The distances a search computed from its point, by ordinal, each with the
// number of lists the search had read when it reached that ordinal: open
// addressing over a power-of-two table that only grows.
class DistanceMemo {
 public:
  struct Entry {
    float distance;
    uint32_t reached;
  };
  // Empties the slots in use only: the table outgrows a typical search.
  void clear() {
    for (const uint32_t i : used_) keys_[i] = kEmpty;
    used_.clear();
  }
  void put(uint32_t id, Entry e) {
    if (2 * (used_.size() + 1) > keys_.size()) grow();
    size_t i = slot_of(id);
    while (keys_[i] != kEmpty && keys_[i] != id) i = (i + 1) & (keys_.size() - 1);
    if (keys_[i] == kEmpty) used_.push_back(static_cast<uint32_t>(i));
    keys_[i] = id;
    values_[i] = e;
  }
  const Entry* find(uint32_t id) const {
    if (used_.empty()) return nullptr;
    for (size_t i = slot_of(id);; i = (i + 1) & (keys_.size() - 1)) {
      if (keys_[i] == id) return &values_[i];
      if (keys_[i] == kEmpty) return nullptr;
    }
  }

 private:
  // No ordinal reaches 2^32 - 1: a build has fewer than 2^32 points.
  static constexpr uint32_t kEmpty = 0xffffffffu;
  size_t slot_of(uint32_t id) const { return (id * 0x9e3779b1u) >> shift_; }
  void grow() {
    std::vector<uint32_t> keys(std::max<size_t>(1024, 2 * keys_.size()), kEmpty);
    std::vector<Entry> values(keys.size());
    keys.swap(keys_);
    values.swap(values_);
    shift_ = 32 - std::countr_zero(keys_.size());
    used_.clear();
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] != kEmpty) put(keys[i], values[i]);
  }

  std::vector<uint32_t> keys_;
  std::vector<Entry> values_;
  std::vector<uint32_t> used_;  // the slots that hold a key
  unsigned shift_ = 32;
};

// A worker's results for one insertion position.
struct alignas(64) Speculation {
  // position + 1 once the results below are those of that position.
  std::atomic<uint32_t> ready{0};
  bool failed = false;  // the worker gave up on it (out of memory)
  bool torn = false;    // some list changed while the worker read it
  // Every distance from the point that the search computed, in order, with
  // the number of lists it had read by then. A log, not a table: it is
  // written for every position and looked up for few.
  struct Distance {
    uint32_t ordinal;
    DistanceMemo::Entry entry;
  };
  std::vector<Distance> distances;
  // The lists the search read, in order, and the beam when it read each.
  struct Scan {
    uint32_t point, version, length;
    float worst;  // the farthest of a full beam, else NaN
  };
  std::vector<Scan> scanned;
  std::vector<Candidate> found;                        // the search's points, p removed
  std::vector<uint32_t> chosen;                        // their prune
  // Lists pruned ahead: words[begin, begin + in) is the overflowing list of u,
  // the next `out` words its prune.
  struct Relink {
    uint32_t u, begin, in, out;
  };
  std::vector<Relink> relinks;
  std::vector<uint32_t> words;
};

// The graph as a worker's search reads it: each list copied out of the
// shared rows, its version noted.
struct RecordingGraph {
  const SharedLists& lists;
  uint32_t* buffer;
  Speculation& guess;
  const search::ResultHeap& results;
  size_t beam;
  std::span<const uint32_t> neighbors(uint32_t p) const {
    const SharedLists::Read r = lists.read(p, buffer);
    // The walk asks for a list right after reading its bound from the beam.
    const float worst = results.size() == beam ? results.top_distance()
                                               : std::numeric_limits<float>::quiet_NaN();
    guess.scanned.push_back({p, r.version, r.length, worst});
    guess.torn |= !r.steady;
    return {buffer, r.length};
  }
  void prefetch(uint32_t p) const { lists.prefetch(p); }
};

// The graph as the committer reads it (it is the only writer).
struct CommittedGraph {
  const SharedLists& lists;
  uint32_t* buffer;
  std::span<const uint32_t> neighbors(uint32_t p) const { return {buffer, lists.read(p, buffer).length}; }
  void prefetch(uint32_t p) const { lists.prefetch(p); }
};

// Distances from one point that land in a memo as they are computed.
template <class Space>
struct RecordingSpace {
  const Space& space;
  uint32_t from;
  Speculation& guess;
  void distances(std::span<const uint32_t> ids, std::span<float> out) const {
    space.distances(from, ids, out);
    const auto reached = static_cast<uint32_t>(guess.scanned.size());
    for (size_t i = 0; i < ids.size(); ++i) guess.distances.push_back({ids[i], {out[i], reached}});
  }
  void prefetch(std::span<const uint32_t> ids) const { space.prefetch(ids); }
};

// Distances from one point taken from a memo; those it lacks are computed by
// the same kernel, which gives a pair the same bits in any batch.
template <class Space>
struct MemoSpace {
  const Space& space;
  uint32_t from;
  const DistanceMemo& memo;
  std::vector<uint32_t>& miss_ids;
  std::vector<uint32_t>& miss_at;
  std::vector<float>& miss_dist;
  uint64_t& misses;
  void distances(std::span<const uint32_t> ids, std::span<float> out) const {
    miss_ids.clear();
    miss_at.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
      if (const DistanceMemo::Entry* e = memo.find(ids[i])) {
        out[i] = e->distance;
        continue;
      }
      miss_ids.push_back(ids[i]);
      miss_at.push_back(static_cast<uint32_t>(i));
    }
    if (miss_ids.empty()) return;
    misses += miss_ids.size();
    miss_dist.resize(miss_ids.size());
    space.distances(from, miss_ids, miss_dist);
    for (size_t j = 0; j < miss_ids.size(); ++j) out[miss_at[j]] = miss_dist[j];
  }
  void prefetch(std::span<const uint32_t> ids) const { space.prefetch(ids); }
};

// Positions that threads may search ahead of the last committed one, per
// thread. A wider window lets threads pass a slow search; a narrower one keeps
// their reads fresher, so that fewer searches are run again.
inline constexpr size_t kWindowPerWorker = 8;

template <class Space>
class ParallelInsertion {
 public:
  ParallelInsertion(const Space& space, size_t n, const BuildParams& params, uint32_t entry,
                    std::span<const uint32_t> order, size_t beam, SharedLists& lists,
                    size_t workers)
      : space_(space), n_(n), params_(params), bound_(list_bound(params.r)), entry_(entry),
        order_(order), beam_(beam), lists_(lists), workers_(workers),
        window_(std::min<size_t>(n, std::max<size_t>(2, kWindowPerWorker * workers))),
        guesses_(window_), commit_scratch_(n, beam, lists.capacity()) {}

  BuildStats run() {
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::thread> threads;
      struct Joiner {  // joins the helpers on every way out, stopping them on a failure
        ParallelInsertion& self;
        std::vector<std::thread>& threads;
        ~Joiner() {
          if (std::uncaught_exceptions() > 0) self.halt();
          for (auto& t : threads) t.join();
        }
      } joiner{*this, threads};
      for (size_t w = 1; w < workers_; ++w) {
        try {
          threads.emplace_back([this] {
            pthread_setname_np(pthread_self(), "korvel-graph");
            try {
              InsertScratch<Space> s(n_, beam_, lists_.capacity());
              work(s);
            } catch (...) {  // out of memory: the build fails on the calling thread
              {
                std::lock_guard lock(error_mutex_);
                if (!error_) error_ = std::current_exception();
              }
              halt();
            }
          });
        } catch (const std::system_error&) {
          break;  // fewer threads
        }
      }
      InsertScratch<Space> s(n_, beam_, lists_.capacity());
      work(s);
    }
    if (error_) std::rethrow_exception(error_);
    finish();
    stats_.insert_ns = (std::chrono::steady_clock::now() - t0).count();
    stats_.worker_ns = busy_ns_.load();
    stats_.worker_wait_ns = window_wait_ns_.load();
    return stats_;
  }

 private:
  Speculation& guess_of(size_t i) { return guesses_[i % window_]; }

  // Stops every thread, waking those that wait for a commit.
  void halt() {
    stop_.store(true);
    // New values, so that no thread about to wait for one sleeps on.
    committed_.store(std::numeric_limits<uint32_t>::max());
    committed_.notify_all();
  }

  // Each thread takes the next position, searches for it on the graph as it
  // stands, and then commits whatever is ready from the last committed
  // position on. There is no committing thread of its own: a committer that
  // waits for one slow search, or for a core, would hold up every thread.
  void work(InsertScratch<Space>& s) {
    for (;;) {
      if (stop_.load(std::memory_order_relaxed)) return;
      const uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= n_) return;
      // Stay within the window of the committed position; commit meanwhile.
      if (i >= committed_.load(std::memory_order_acquire) + window_) {
        const auto t0 = std::chrono::steady_clock::now();
        for (;;) {
          try_commit();
          const uint32_t c = committed_.load(std::memory_order_acquire);
          if (stop_.load(std::memory_order_relaxed)) return;
          if (i < c + window_) break;
          committed_.wait(c, std::memory_order_acquire);
        }
        window_wait_ns_.fetch_add((std::chrono::steady_clock::now() - t0).count(),
                                  std::memory_order_relaxed);
      }
      Speculation& guess = guess_of(i);
      bool ok = true;
      try {
        const auto t0 = std::chrono::steady_clock::now();
        speculate(static_cast<uint32_t>(i), guess, s);
        busy_ns_.fetch_add((std::chrono::steady_clock::now() - t0).count(), std::memory_order_relaxed);
      } catch (...) {  // out of memory: the commit searches for it again
        ok = false;
      }
      guess.failed = !ok;
      guess.ready.store(static_cast<uint32_t>(i + 1), std::memory_order_seq_cst);
      try_commit();
      if (!ok) return;
    }
  }

  // Commits the ready positions from the committed one on, on whichever
  // thread takes the commit lock first. A thread that finds the lock taken
  // leaves its position to the holder, which looks again after letting go:
  // either the holder sees the position ready or the thread sees the lock
  // free (both sides' store comes before their load in one total order).
  void try_commit() {
    for (;;) {
      if (committing_.exchange(true, std::memory_order_seq_cst)) return;
      size_t i = committed_.load(std::memory_order_relaxed);
      try {
        const auto t0 = std::chrono::steady_clock::now();
        while (i < n_ && !stop_.load(std::memory_order_relaxed) &&
               guess_of(i).ready.load(std::memory_order_seq_cst) == i + 1) {
          commit(i);
          ++i;
          committed_.store(static_cast<uint32_t>(i), std::memory_order_release);
          committed_.notify_all();
        }
        stats_.commit_ns += (std::chrono::steady_clock::now() - t0).count();
      } catch (...) {
        committing_.store(false, std::memory_order_seq_cst);
        throw;
      }
      committing_.store(false, std::memory_order_seq_cst);
      if (i >= n_ || stop_.load(std::memory_order_relaxed) ||
          guess_of(i).ready.load(std::memory_order_seq_cst) != i + 1)
        return;
    }
  }

  // On the calling thread once no other runs: the positions that no thread
  // took, searched and committed here (threads leave early only when they
  // run out of memory).
  void finish() {
    for (size_t i = committed_.load(); i < n_; ++i) {
      Speculation& guess = guess_of(i);
      if (guess.ready.load() != i + 1) {
        speculate(static_cast<uint32_t>(i), guess, commit_scratch_);
        guess.failed = false;
        ++stats_.committer_searches;
      }
      commit(i);
      committed_.store(static_cast<uint32_t>(i + 1));
    }
  }

  // The search and prune of insertion position i on the graph as it is now,
  // and the prunes ahead of the lists that its back-links will overflow.
  void speculate(uint32_t i, Speculation& guess, InsertScratch<Space>& s) {
    const uint32_t p = order_[i];
    guess.torn = false;
    guess.distances.clear();
    guess.scanned.clear();
    guess.relinks.clear();
    guess.words.clear();
    s.visited.reset();
    s.candidates.clear();
    s.results.clear();
    search::greedy_walk(RecordingGraph{lists_, s.list.data(), guess, s.results, beam_}, n_, entry_,
                        beam_, s.visited, RecordingSpace<Space>{space_, p, guess}, s.candidates,
                        s.results, s.fresh, s.dist);
    s.results.take_sorted_into(guess.found);
    std::erase_if(guess.found, [&](const Candidate& c) { return c.ordinal == p; });
    s.pairs.assign(guess.found.begin(), guess.found.end());
    s.pruner.run(space_, n_, p, s.pairs, params_.alpha, params_.r, guess.chosen);

    for (const uint32_t u : guess.chosen) {
      const SharedLists::Read r = lists_.read(u, s.list.data());
      if (!r.steady || r.length + uint64_t{1} <= bound_) continue;
      const auto list = std::span<uint32_t>(s.list.data(), r.length);
      if (std::find(list.begin(), list.end(), p) != list.end()) continue;
      s.list[r.length] = p;
      const std::span<const uint32_t> grown(s.list.data(), r.length + 1);
      prune_list(space_, n_, params_, u, grown, s);
      const auto begin = static_cast<uint32_t>(guess.words.size());
      guess.words.insert(guess.words.end(), grown.begin(), grown.end());
      guess.words.insert(guess.words.end(), s.chosen.begin(), s.chosen.end());
      guess.relinks.push_back({u, begin, static_cast<uint32_t>(grown.size()),
                              static_cast<uint32_t>(s.chosen.size())});
    }
  }

  // Whether the search for p would run on the lists as they are now as it
  // ran on the lists the worker read. A list it read may since have grown
  // by ordinals that the search had reached before reading it (skipped as
  // visited) or that lie no nearer than the farthest of the full beam it
  // read the list with (marked, never pushed: the bound only shrinks, so the
  // worker's search did not push them later either).
  bool still_holds(uint32_t p, const Speculation& guess, InsertScratch<Space>& s) {
    if (guess.torn) return false;
    constexpr size_t kAhead = 16;  // rows whose versions load meanwhile
    const size_t scans = guess.scanned.size();
    for (size_t k = 0; k < std::min(kAhead, scans); ++k) lists_.prefetch_head(guess.scanned[k].point);
    for (size_t k = 0; k < scans; ++k) {
      if (k + kAhead < scans) lists_.prefetch_head(guess.scanned[k + kAhead].point);
      const Speculation::Scan& scan = guess.scanned[k];
      if (lists_.version(scan.point) == scan.version) continue;
      if (!lists_.only_appended_since(scan.point, scan.version) || std::isnan(scan.worst))
        return false;
      const uint32_t length = lists_.read(scan.point, s.list.data()).length;
      if (length < scan.length) return false;
      for (uint32_t j = scan.length; j < length; ++j) {
        const uint32_t x = s.list[j];
        if (x >= n_) continue;
        float d;
        // Few ordinals to look up: a scan of the log beats a table.
        const auto logged = std::find_if(guess.distances.begin(), guess.distances.end(),
                                         [x](const auto& l) { return l.ordinal == x; });
        if (logged != guess.distances.end()) {
          const DistanceMemo::Entry* e = &logged->entry;
          if (e->reached <= k) continue;
          d = e->distance;
        } else {
          space_.distances(p, std::span<const uint32_t>(&x, 1), std::span<float>(&d, 1));
        }
        if (scan.worst > d) return false;
      }
      ++stats_.grown_lists;
    }
    return true;
  }

  // The worker's distances as a table.
  void index(const Speculation& guess) {
    memo_.clear();
    for (const auto& [ordinal, entry] : guess.distances) memo_.put(ordinal, entry);
  }

  // Position i, whose search is ready: its list from the search's prune when
  // the search holds on the graph as it is now, else from the search run
  // again; then its back-links. Under the commit lock.
  void commit(size_t i) {
    InsertScratch<Space>& s = commit_scratch_;
    Speculation& guess = guess_of(i);
    const uint32_t p = order_[i];
    const std::vector<uint32_t>* chosen = &guess.chosen;
    if (guess.failed || !still_holds(p, guess, s)) {
      if (guess.failed) {
        guess.distances.clear();
        guess.relinks.clear();
      }
      index(guess);
      s.visited.reset();
      s.candidates.clear();
      s.results.clear();
      search::greedy_walk(CommittedGraph{lists_, s.list.data()}, n_, entry_, beam_, s.visited,
                          MemoSpace<Space>{space_, p, memo_, miss_ids_, miss_at_, miss_dist_,
                                           stats_.memo_misses},
                          s.candidates, s.results, s.fresh, s.dist);
      s.results.take_sorted_into(s.found);
      std::erase_if(s.found, [&](const Candidate& c) { return c.ordinal == p; });
      if (!guess.failed && s.found == guess.found) {
        ++stats_.replayed;
      } else {
        ++stats_.diverged;
        s.pruner.run(space_, n_, p, s.found, params_.alpha, params_.r, mine_);
        chosen = &mine_;
      }
    } else {
      ++stats_.unchanged;
    }
    lists_.assign(p, *chosen);
    relink(p, *chosen, guess, s);
  }

  // The back-links: p linked from each chosen point, whose list is pruned again
  // when it overflows (with the worker's prune when it pruned the same list).
  void relink(uint32_t p, const std::vector<uint32_t>& chosen, const Speculation& guess,
              InsertScratch<Space>& s) {
    size_t next_relink = 0;
    constexpr size_t kAhead = 4;  // rows that load meanwhile
    for (size_t k = 0; k < std::min(kAhead, chosen.size()); ++k) lists_.prefetch(chosen[k]);
    for (size_t k = 0; k < chosen.size(); ++k) {
      const uint32_t u = chosen[k];
      if (k + kAhead < chosen.size()) lists_.prefetch(chosen[k + kAhead]);
      if (lists_.add(u, p) <= bound_) continue;
      const std::span<const uint32_t> list(s.list.data(), lists_.read(u, s.list.data()).length);
      const Speculation::Relink* ahead = nullptr;
      if (next_relink < guess.relinks.size() && guess.relinks[next_relink].u == u) {
        ahead = &guess.relinks[next_relink++];
      } else {
        for (const auto& r : guess.relinks)
          if (r.u == u) ahead = &r;
      }
      if (ahead != nullptr && ahead->in == list.size() &&
          std::equal(list.begin(), list.end(), guess.words.begin() + ahead->begin)) {
        const auto out = guess.words.data() + ahead->begin + ahead->in;
        lists_.assign(u, std::span<const uint32_t>(out, ahead->out));
        ++stats_.relinks_ahead;
        continue;
      }
      prune_list(space_, n_, params_, u, list, s);
      lists_.assign(u, s.chosen);
      ++stats_.relinks_committer;
    }
  }

  const Space& space_;
  const size_t n_;
  const BuildParams& params_;
  const uint64_t bound_;  // list_bound(r)
  const uint32_t entry_;
  const std::span<const uint32_t> order_;
  const size_t beam_;
  SharedLists& lists_;
  const size_t workers_;
  const size_t window_;
  std::vector<Speculation> guesses_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint32_t> committed_{0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> busy_ns_{0}, window_wait_ns_{0};
  std::mutex error_mutex_;
  std::exception_ptr error_;  // the first failure of a helper thread
  // The committer's: held by the thread that holds the commit lock.
  std::atomic<bool> committing_{false};
  InsertScratch<Space> commit_scratch_;
  DistanceMemo memo_;
  std::vector<uint32_t> miss_ids_, miss_at_, mine_;
  std::vector<float> miss_dist_;
  BuildStats stats_;
};

// Threads for a build of n points: one per core the process may run on (more
// threads than cores leave commits waiting for a descheduled search), for
// builds large enough to repay them.
size_t build_threads(const BuildParams& params, size_t n) {
  if (params.threads != 0) return params.threads;
  if (n < kParallelMinPoints) return 1;
  return processor_count();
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
  Adjacency initial = exact                                   ? exact_knn_graph(space, n, k)
                      : params.initial == InitialGraph::Random ? random_graph(n, k, rng)
                                                               : Adjacency(n);

  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  shuffle(rng, order);

  // A list never holds itself or a repeat, so it stays below n; before its
  // prune it is at most list_bound(r) + 1 long.
  const size_t capacity = std::min<uint64_t>(list_bound(params.r), n - 1) + 1;
  const size_t threads = build_threads(params, n);
  if (threads > 1 && capacity + 2 <= flat_list_cell_budget / n) {
    SharedLists lists(initial, capacity);
    initial = {};
    const BuildStats stats =
        ParallelInsertion<Space>(space, n, params, out.entry, order, beam, lists, threads).run();
    if (params.stats != nullptr) *params.stats = stats;
    out.adjacency = std::move(lists).take();
  } else if (capacity + 1 <= flat_list_cell_budget / n) {
    FlatLists lists(initial, capacity);
    initial = {};
    insert_all(space, n, params, out.entry, order, beam, lists);
    out.adjacency = std::move(lists).take();
  } else {
    VectorLists lists(std::move(initial));
    insert_all(space, n, params, out.entry, order, beam, lists);
    out.adjacency = std::move(lists).take();
  }
  trim_lists(space, n, params, out.adjacency, threads);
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
