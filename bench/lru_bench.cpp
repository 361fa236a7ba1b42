// Gets per second of the byte-weighted LRU cache, one thread and several
// threads sharing one cache, with object-path keys like the cache set's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvel/core/lru_cache.h"

namespace {

using Cache = korvel::LruCache<std::string, std::string>;

constexpr size_t kKeys = 100'000;
constexpr size_t kOpsPerThread = 2'000'000;

std::vector<std::string> make_keys() {
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (size_t i = 0; i < kKeys; ++i) {
    keys.push_back("bench/ns/sst/level0/0190a1b2-c3d4-7e5f-8a9b-" + std::to_string(1'000'000 + i) +
                   ".parquet");
  }
  return keys;
}

double run(Cache& cache, const std::vector<std::string>& keys, unsigned threads) {
  std::atomic<uint64_t> found{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::mt19937_64 rng(t + 1);
      // Indexes drawn up front so the timed loop measures the cache.
      std::vector<uint32_t> picks(kOpsPerThread);
      for (auto& p : picks) p = static_cast<uint32_t>(rng() % keys.size());
      while (!go.load()) std::this_thread::yield();
      uint64_t hits = 0;
      for (uint32_t p : picks) hits += cache.get(keys[p]) != nullptr;
      found += hits;
    });
  }
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (found.load() == 0) std::printf("(no hits)\n");
  return static_cast<double>(kOpsPerThread) * threads / secs;
}

}  // namespace

int main() {
  const auto keys = make_keys();
  // Room for every key: a warm cache, all gets hit.
  Cache cache(uint64_t{1} << 40);
  for (const auto& k : keys) cache.insert(k, std::make_shared<std::string>(64, 'x'), k.size() + 64);
  std::printf("LruCache<string, string>, %zu resident keys, %zu gets per thread\n", keys.size(),
              kOpsPerThread);
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    if (threads > hw && threads != 1) break;
    std::printf("  %u thread%s: %.2f M gets/s\n", threads, threads == 1 ? " " : "s",
                run(cache, keys, threads) / 1e6);
  }
  return 0;
}
