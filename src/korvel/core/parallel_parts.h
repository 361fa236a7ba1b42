// Running the parts of one task on several threads. The callers cut
// their work so that each part writes only its own output and the outputs
// are combined in part order afterwards, which keeps every result the same
// whatever the number of parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvel {

// The number of parts for `work` units: one per `min_work_per_part` units,
// at least 1, at most the processors available (and never above 16).
size_t parts_for(uint64_t work, uint64_t min_work_per_part);

// For tests: while `parts` is not 0, parts_for answers it whatever the work,
// so that cut work can be checked against the same work in one part.
void set_parts_for_testing(size_t parts);

// Runs fn(0) .. fn(parts - 1), part 0 on the calling thread and the others
// on threads of their own (inline when no thread can be started), and
// returns once every part has ended. The first exception that a part threw,
// in part order, is rethrown then.
void run_parts(size_t parts, const std::function<void(size_t)>& fn);

// Runs fn(begin, end) over even slices of [0, n), one slice per
// `min_per_part` items (parts_for), each slice on its own thread.
template <class Fn>
void run_slices(size_t n, uint64_t min_per_part, Fn&& fn) {
  const size_t parts = parts_for(n, min_per_part);
  run_parts(parts, [&](size_t part) { fn(n * part / parts, n * (part + 1) / parts); });
}

// Has the kernel map the pages of [data, data + bytes) on several threads,
// when there are enough of them to matter. A fresh allocation of hundreds
// of megabytes costs a page fault per 4 KiB on first touch; filled on
// several threads that is cheap, but a resize that value-initialises it
// takes every fault on its own thread first. Only a hint: where the kernel
// cannot do it, the first touch maps the pages as before.
void prefault_in_parts(void* data, size_t bytes);

// v.resize(n) for an empty v, with its room prefaulted first.
template <class T>
void resize_prefaulted(std::vector<T>& v, size_t n) {
  v.reserve(n);
  prefault_in_parts(v.data(), n * sizeof(T));
  v.resize(n);
}

}  // namespace korvel
