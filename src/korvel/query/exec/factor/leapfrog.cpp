/*
 * Intersects or merges sorted id lists by moving a cursor through each of them. The join sorts its
 * cursors by key once and then treats them as a ring: the cursor before p_ holds the largest key
 * and the one at p_ the smallest, so seeking p_ up to that largest key and stepping on keeps the
 * ring in order. When those two keys are equal, all the keys between them are too, which is a
 * match. Cursors hold only spans, so the lists must outlive the join.
 */
#include "korvel/query/exec/factor/leapfrog.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace korvel {

void LeapfrogIter::seek(const NodeId& target) {
  const size_t n = ids_.size();
  if (pos_ >= n || !(ids_[pos_] < target)) return;
  // Gallops with doubling steps: from pos_ 0 the probes are 1, 3, 7, 15. A short move then costs
  // few comparisons even in a long list.
  size_t lo = pos_;  // below the target
  size_t step = 1;
  size_t hi = n;
  for (;;) {
    size_t probe = lo + step;
    if (probe >= n) break;
    if (!(ids_[probe] < target)) {
      hi = probe;
      break;
    }
    lo = probe;
    step *= 2;
  }
  // First position in (lo, hi) not below the target; hi when none is.
  size_t a = lo + 1, b = hi;
  while (a < b) {
    size_t mid = a + (b - a) / 2;
    if (ids_[mid] < target) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  pos_ = a;
}

LeapfrogJoin::LeapfrogJoin(std::vector<LeapfrogIter> iters) : iters_(std::move(iters)) {
  if (iters_.empty()) {
    at_end_ = true;
    return;
  }
  for (const LeapfrogIter& it : iters_)
    if (it.at_end()) {
      at_end_ = true;
      return;
    }
  // Ids are totally ordered, so the library stable sort is safe here.
  std::stable_sort(iters_.begin(), iters_.end(),
                   [](const LeapfrogIter& a, const LeapfrogIter& b) { return a.key() < b.key(); });
  p_ = 0;
  search();
}

void LeapfrogJoin::search() {
  const size_t k = iters_.size();
  for (;;) {
    if (iters_[p_].at_end()) {
      at_end_ = true;
      return;
    }
    // With one list q equals p_, so each id matches itself and the whole list comes out.
    const size_t q = (p_ + k - 1) % k;
    if (iters_[q].at_end()) {
      at_end_ = true;
      return;
    }
    if (iters_[p_].key() == iters_[q].key()) {
      key_ = iters_[p_].key();
      return;
    }
    iters_[p_].seek(iters_[q].key());
    if (iters_[p_].at_end()) {
      at_end_ = true;
      return;
    }
    p_ = (p_ + 1) % k;
  }
}

void LeapfrogJoin::next() {
  if (at_end_) return;
  if (iters_[p_].at_end()) {
    at_end_ = true;
    return;
  }
  iters_[p_].next();
  if (iters_[p_].at_end()) {
    at_end_ = true;
    return;
  }
  // The cursor just moved now holds the largest key; stepping past it makes it the q whose key
  // search seeks to.
  p_ = (p_ + 1) % iters_.size();
  search();
}

std::vector<NodeId> leapfrog_intersection(const std::vector<std::vector<NodeId>>& lists) {
  std::vector<LeapfrogIter> iters;
  iters.reserve(lists.size());
  for (const auto& l : lists) iters.emplace_back(l);
  std::vector<NodeId> out;
  for (LeapfrogJoin join(std::move(iters)); !join.at_end(); join.next()) out.push_back(join.key());
  return out;
}

std::vector<NodeId> union_sorted_lists(const std::vector<std::vector<NodeId>>& lists) {
  using Item = std::pair<NodeId, size_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  std::vector<size_t> pos(lists.size(), 0);
  for (size_t i = 0; i < lists.size(); ++i)
    if (!lists[i].empty()) heap.emplace(lists[i][0], i);
  std::vector<NodeId> out;
  while (!heap.empty()) {
    auto [id, li] = heap.top();
    heap.pop();
    // Equal ids leave the heap one after another, so the last output is enough to drop repeats:
    // {1, 3} and {3, 4} give 1, 3, 4.
    if (out.empty() || out.back() != id) out.push_back(id);
    if (++pos[li] < lists[li].size()) heap.emplace(lists[li][pos[li]], li);
  }
  return out;
}

}  // namespace korvel
