// Sorting a large vector on several threads with the result of one
// std::sort.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "korvel/core/parallel_parts.h"

namespace korvel {

// Sorts `v` by `less` (a strict total order, so the result is the one
// std::sort gives): runs sorted on threads of their own, then merged in
// rounds of pairs. A round with fewer pairs than parts cuts each pair's
// merge in pieces at keys of its first run, so the last rounds keep every
// part busy too.
template <class T, class Less>
void sort_in_parts(std::vector<T>& v, Less less) {
  constexpr size_t kMinPerPart = size_t{1} << 15;
  const size_t parts = std::min<size_t>(8, parts_for(v.size(), kMinPerPart));
  if (parts < 2) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  std::vector<size_t> bounds(parts + 1);
  for (size_t k = 0; k <= parts; ++k) bounds[k] = v.size() * k / parts;
  run_parts(parts, [&](size_t k) { std::sort(v.begin() + bounds[k], v.begin() + bounds[k + 1], less); });
  std::vector<T> other;
  resize_prefaulted(other, v.size());
  std::vector<T>* from = &v;
  std::vector<T>* to = &other;
  while (bounds.size() > 2) {
    const size_t runs = bounds.size() - 1;
    const size_t pairs = (runs + 1) / 2;
    const size_t pieces = std::max<size_t>(1, parts / pairs);
    std::vector<size_t> merged;
    merged.reserve(pairs + 1);
    for (size_t k = 0; k < runs; k += 2) merged.push_back(bounds[k]);
    merged.push_back(bounds.back());
    run_parts(pairs * pieces, [&](size_t task) {
      const size_t pair = task / pieces;
      const size_t piece = task % pieces;
      const auto first = from->begin() + static_cast<ptrdiff_t>(bounds[2 * pair]);
      const auto mid = from->begin() + static_cast<ptrdiff_t>(bounds[std::min(2 * pair + 1, runs)]);
      const auto last = from->begin() + static_cast<ptrdiff_t>(bounds[std::min(2 * pair + 2, runs)]);
      // Piece p takes the first run's items from its p-th cut and the
      // second run's items below the key at that cut: every item of a
      // piece orders before every item of the next.
      auto cut = [&](size_t p) {
        if (p == 0) return std::pair{first, mid};
        if (p == pieces) return std::pair{mid, last};
        const auto a = first + (mid - first) * static_cast<ptrdiff_t>(p) / static_cast<ptrdiff_t>(pieces);
        if (a == mid) return std::pair{mid, last};
        return std::pair{a, std::lower_bound(mid, last, *a, less)};
      };
      const auto [a0, b0] = cut(piece);
      const auto [a1, b1] = cut(piece + 1);
      const auto out = to->begin() + (a0 - from->begin()) + (b0 - mid);
      std::merge(a0, a1, b0, b1, out, less);
    });
    std::swap(from, to);
    bounds = std::move(merged);
  }
  if (from != &v) v = std::move(*from);
}

}  // namespace korvel
