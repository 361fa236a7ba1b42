#include "korvel/core/parallel_parts.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "korvel/core/runtime.h"

namespace korvel {

namespace {

constexpr size_t kMaxParts = 16;
// Below this a buffer is faulted in faster than threads start.
constexpr uint64_t kPrefaultBytesPerPart = uint64_t{16} << 20;
std::atomic<size_t> g_forced_parts{0};

}  // namespace

size_t parts_for(uint64_t work, uint64_t min_work_per_part) {
  if (const size_t forced = g_forced_parts.load(std::memory_order_relaxed); forced != 0) return forced;
  // The cores the process may run on: a process pinned to a few runs no
  // more parts than it has cores.
  const size_t cores = processor_count();
  const uint64_t by_work = min_work_per_part == 0 ? work : work / min_work_per_part;
  return static_cast<size_t>(std::clamp<uint64_t>(by_work, 1, std::min(cores, kMaxParts)));
}

void set_parts_for_testing(size_t parts) { g_forced_parts.store(parts, std::memory_order_relaxed); }

void run_parts(size_t parts, const std::function<void(size_t)>& fn) {
  if (parts <= 1) {
    if (parts == 1) fn(0);
    return;
  }
  std::vector<std::exception_ptr> failures(parts);
  auto guarded = [&](size_t part) {
    try {
      fn(part);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(parts - 1);
    for (size_t part = 1; part < parts; ++part) {
      try {
        threads.emplace_back(guarded, part);
      } catch (const std::system_error&) {
        guarded(part);
      }
    }
    guarded(0);
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void prefault_in_parts(void* data, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const size_t parts = parts_for(bytes, kPrefaultBytesPerPart);
  if (data == nullptr || bytes < kPrefaultBytesPerPart || parts < 2) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise takes whole pages; those at the ends are left to the first touch.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
  if (end <= begin) return;
  const uintptr_t pages = (end - begin) / page;
  run_parts(parts, [&](size_t k) {
    const uintptr_t from = begin + pages * k / parts * page;
    const uintptr_t to = begin + pages * (k + 1) / parts * page;
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace korvel
