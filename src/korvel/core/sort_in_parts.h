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
// rounds of pairs, each pair on its own thread.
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
  std::vector<T> other(v.size());
  std::vector<T>* from = &v;
  std::vector<T>* to = &other;
  while (bounds.size() > 2) {
    const size_t runs = bounds.size() - 1;
    std::vector<size_t> merged;
    merged.reserve(runs / 2 + 2);
    for (size_t k = 0; k < runs; k += 2) merged.push_back(bounds[k]);
    merged.push_back(bounds.back());
    run_parts((runs + 1) / 2, [&](size_t pair) {
      const size_t a = bounds[2 * pair];
      const size_t mid = bounds[std::min(2 * pair + 1, runs)];
      const size_t b = bounds[std::min(2 * pair + 2, runs)];
      std::merge(from->begin() + a, from->begin() + mid, from->begin() + mid, from->begin() + b,
                 to->begin() + a, less);
    });
    std::swap(from, to);
    bounds = std::move(merged);
  }
  if (from != &v) v = std::move(*from);
}

}  // namespace korvel
