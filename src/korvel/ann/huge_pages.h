// Large tables that graph builds and searches read at random (vector rows,
// neighbour rows) on 2 MiB pages where the system grants them: fewer TLB
// misses per random row. A hint only; contents and results never change.
#pragma once

#include <cstddef>
#include <vector>

namespace korvel {

// Asks for huge pages over the whole 2 MiB pages inside [data, data + bytes)
// (before those pages are first touched, so that they are faulted in huge).
void advise_huge_pages(void* data, size_t bytes);

// A vector of n copies of value whose storage was advised before its first
// touch.
template <class T>
std::vector<T> huge_page_vector(size_t n, const T& value) {
  std::vector<T> out;
  out.reserve(n);
  advise_huge_pages(out.data(), n * sizeof(T));
  out.assign(n, value);
  return out;
}

// Moves v's contents into storage advised before its first touch.
template <class T>
void move_to_huge_pages(std::vector<T>& v) {
  std::vector<T> fresh;
  fresh.reserve(v.size());
  advise_huge_pages(fresh.data(), v.size() * sizeof(T));
  fresh.assign(v.begin(), v.end());
  v.swap(fresh);
}

}  // namespace korvel
