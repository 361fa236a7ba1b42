// ORDER BY, top-K selection, SKIP/LIMIT and DISTINCT over row lists. Sorts
// that may meet incomparable keys (which count as equal, so the order is not
// a strict weak one) use a stable merge sort, never std::sort.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>
#include <utility>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"

namespace korvel {

enum class SortOrder : int8_t { Less = -1, Equal = 0, Greater = 1 };

using SortKeys = std::vector<RuntimeValue>;
using DescendingFlags = std::shared_ptr<const std::vector<bool>>;

// The ORDER BY rule: Null largest, NaN after every other number,
// incomparable values equal, per-item direction.
SortOrder compare_sort_keys(const SortKeys& a, const SortKeys& b, const std::vector<bool>& desc);

template <class Payload>
struct TopNEntry {
  SortKeys keys;
  DescendingFlags descending;
  uint64_t seq = 0;
  Payload payload;
};

// Sort keys, then the smaller seq first: never Equal within one run.
template <class Payload>
SortOrder order_by_row_cmp(const TopNEntry<Payload>& a, const TopNEntry<Payload>& b) {
  SortOrder o = compare_sort_keys(a.keys, b.keys, *a.descending);
  if (o != SortOrder::Equal) return o;
  return a.seq < b.seq ? SortOrder::Less : (a.seq > b.seq ? SortOrder::Greater : SortOrder::Equal);
}

// Stable merge sort under `less` (a strict "comes before" test).
template <class T, class Less>
void stable_merge_sort(std::vector<T>& items, Less less) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buf(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = less(items[j], items[i]) ? std::move(items[j++]) : std::move(items[i++]);
      while (i < mid) buf[k++] = std::move(items[i++]);
      while (j < hi) buf[k++] = std::move(items[j++]);
    }
    items.swap(buf);
  }
}

// A binary max-heap of at most K entries under `cmp`, a three-way order
// that never calls two entries of one run Equal.
template <class Entry, class Cmp>
class BoundedHeap {
 public:
  explicit BoundedHeap(uint64_t k, size_t reserve, Cmp cmp = Cmp{}) : k_(k), cmp_(std::move(cmp)) {
    items_.reserve(reserve);
  }
  // Keeps the entry when fewer than K are held or it comes before the top.
  void offer(Entry e);
  // The kept entries in ascending order.
  std::vector<Entry> into_sorted();
  size_t size() const { return items_.size(); }
  // The last of the kept entries; only while some are kept.
  const Entry& top() const { return items_.front(); }

 private:
  bool greater(const Entry& a, const Entry& b) const { return cmp_(a, b) == SortOrder::Greater; }
  void sift_up(size_t i);
  void sift_down(size_t i);
  uint64_t k_;
  Cmp cmp_;
  std::vector<Entry> items_;
};

template <class Entry, class Cmp>
void BoundedHeap<Entry, Cmp>::sift_up(size_t i) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!greater(items_[i], items_[p])) break;
    std::swap(items_[i], items_[p]);
    i = p;
  }
}

template <class Entry, class Cmp>
void BoundedHeap<Entry, Cmp>::sift_down(size_t i) {
  const size_t n = items_.size();
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && greater(items_[l], items_[m])) m = l;
    if (r < n && greater(items_[r], items_[m])) m = r;
    if (m == i) return;
    std::swap(items_[i], items_[m]);
    i = m;
  }
}

template <class Entry, class Cmp>
void BoundedHeap<Entry, Cmp>::offer(Entry e) {
  if (k_ == 0) return;
  if (items_.size() < k_) {
    items_.push_back(std::move(e));
    sift_up(items_.size() - 1);
    return;
  }
  if (cmp_(e, items_.front()) != SortOrder::Less) return;
  items_.front() = std::move(e);
  sift_down(0);
}

template <class Entry, class Cmp>
std::vector<Entry> BoundedHeap<Entry, Cmp>::into_sorted() {
  std::vector<Entry> out = std::move(items_);
  items_.clear();
  stable_merge_sort(out, [this](const Entry& a, const Entry& b) { return cmp_(a, b) == SortOrder::Less; });
  return out;
}

template <class Payload>
struct TopNEntryOrder {
  SortOrder operator()(const TopNEntry<Payload>& a, const TopNEntry<Payload>& b) const {
    return order_by_row_cmp(a, b);
  }
};

// TopNEntry under order_by_row_cmp.
template <class Payload>
class TopNHeap : public BoundedHeap<TopNEntry<Payload>, TopNEntryOrder<Payload>> {
 public:
  using Entry = TopNEntry<Payload>;
  TopNHeap(uint64_t k, size_t reserve) : BoundedHeap<Entry, TopNEntryOrder<Payload>>(k, reserve) {}
};

namespace walker {

// A literal count, or the named parameter: present and a non-negative
// Integer. `label` is the clause word of the messages ("SKIP", "LIMIT").
Result<uint64_t, QueryError> resolve_count(const plan::CountSpec& count, const QueryParams& params,
                                           std::string_view label);

Result<SortKeys, QueryError> sort_keys_of(const Row& row, const std::vector<plan::SortKey>& items,
                                          const QueryParams& params,
                                          const DeletedEntities* deleted = nullptr);
std::vector<bool> descending_flags(const std::vector<plan::SortKey>& items);

Result<Rows, QueryError> order_by_rows(Rows rows, const std::vector<plan::SortKey>& items,
                                       const QueryParams& params,
                                       const DeletedEntities* deleted = nullptr);
Result<Rows, QueryError> top_n_rows(Rows rows, const std::vector<plan::SortKey>& items,
                                    const QueryParams& params, uint64_t k,
                                    const DeletedEntities* deleted = nullptr);
// Rows without duplicates, in input order; the first of equal rows stays.
Rows distinct_rows(Rows rows);

// distinct_rows over rows that arrive in batches, holding only the rows it
// keeps: a row stays unless it equals the last kept row of equal key text,
// which is the test distinct_rows makes in its key order.
class DistinctRows {
 public:
  DistinctRows();
  DistinctRows(DistinctRows&&) noexcept;
  ~DistinctRows();
  // Moves the rows it keeps out of `batch`.
  void add(Rows& batch);
  size_t size() const { return kept_.size(); }
  Rows finish() &&;

 private:
  struct Keys;
  Rows kept_;
  std::unique_ptr<Keys> keys_;
};

// skip + limit, saturating.
inline uint64_t saturating_window(uint64_t skip, uint64_t limit) {
  return skip + limit < skip ? plan::CountSpec::kNoLimit : skip + limit;
}

// Rows skip .. skip+limit-1 of `rows`.
Rows cut_rows(Rows rows, uint64_t skip, uint64_t limit);

// Rows skip .. skip+limit-1 of a node scan under this ORDER BY (at least
// one row in the window), as execute_top_n gives them.
Result<Rows, QueryError> top_n_over_scan(const plan::NodeScan& scan, const std::vector<plan::SortKey>& items,
                                         const ExecContext& ctx, uint64_t skip, uint64_t limit);
// Rows skip .. skip+limit-1 of a filter straight over a labelled node scan
// (or of a WITH passing its node on), in order, when every sort key is a
// plain property of the node; none (nothing read) otherwise.
Result<std::optional<Rows>, QueryError> top_n_over_filtered_scan(const plan::LogicalPlan& input,
                                                                 const std::vector<plan::SortKey>& items,
                                                                 const ExecContext& ctx, uint64_t skip, uint64_t limit);

Result<Rows, QueryError> execute_top_n(const plan::TopN& top, const ExecContext& ctx,
                                       const Row* outer);

}  // namespace walker
}  // namespace korvel
