// PMap against std::map at 1M entries: inserts, lookups, range scans, and the
// cost of taking a snapshot before each insert.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <type_traits>
#include <vector>

#include "korvel/core/pmap.h"

namespace {

using Clock = std::chrono::steady_clock;
// Number of keys drawn, and the count behind the insert and full scan rates.
constexpr size_t kN = 1'000'000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(const char* what, const char* impl, double count, double secs) {
  std::printf("  %-34s %-9s %12.0f /s  (%.3f s)\n", what, impl, count / secs, secs);
}

// Keeps results observable so the loops are not optimised away.
volatile uint64_t g_sink;

// Stores each key as its own value, so lookups and scans have something to add up. A repeated key
// would overwrite its entry rather than add one.
template <class Map>
Map fill(const std::vector<uint64_t>& keys) {
  Map m;
  for (uint64_t k : keys) m.insert_or_assign(k, k);
  return m;
}

// Runs the same four measurements on either map type. Each probe must be present in keys, because
// the lookup loop dereferences the result of find without testing for a miss.
template <class Map>
void run(const char* impl, const std::vector<uint64_t>& keys,
         const std::vector<uint64_t>& probes) {
  auto t0 = Clock::now();
  Map m = fill<Map>(keys);
  report("insert (in place)", impl, kN, seconds_since(t0));

  t0 = Clock::now();
  uint64_t sum = 0;
  for (uint64_t k : probes) {
    // std::map's find gives an iterator to a key and value pair, while PMap's result dereferences
    // straight to the value, hence the compile-time branch.
    if constexpr (std::is_same_v<Map, std::map<uint64_t, uint64_t>>) sum += m.find(k)->second;
    else sum += *m.find(k);
  }
  g_sink = sum;
  report("lookup (hit)", impl, probes.size(), seconds_since(t0));

  t0 = Clock::now();
  sum = 0;
  for (const auto& [k, v] : m) sum += v;
  g_sink = sum;
  report("full scan rows", impl, kN, seconds_since(t0));

  // 20k scans of 100 rows each from random starting keys.
  t0 = Clock::now();
  sum = 0;
  // A scan that starts near the largest key ends before 100 rows, so the rows visited are counted
  // instead of assuming 20000 x 100.
  size_t rows = 0;
  for (size_t i = 0; i < 20'000; ++i) {
    // The probe is a stored key, so the scan begins exactly at it.
    auto it = m.lower_bound(probes[i]);
    for (int j = 0; j < 100 && it != m.end(); ++j, ++it, ++rows) sum += (*it).second;
  }
  g_sink = sum;
  report("range scan rows (100/seek)", impl, static_cast<double>(rows), seconds_since(t0));
}

void snapshot_insert(const std::vector<uint64_t>& keys) {
  using M = korvel::PMap<uint64_t, uint64_t>;
  M m = fill<M>(keys);
  std::mt19937_64 rng(9);
  constexpr size_t kRounds = 200'000;
  // Declared outside the loop so that a snapshot is still held while the insert runs, which is the
  // case being measured.
  M snap;
  auto t0 = Clock::now();
  for (size_t i = 0; i < kRounds; ++i) {
    snap = m;  // the previous snapshot is dropped, this one stays alive
    // The generator has another seed than the one behind keys, so these are practically all new
    // keys and the map grows towards 1.2M entries.
    m.insert_or_assign(rng(), i);
  }
  report("snapshot + insert", "PMap", kRounds, seconds_since(t0));

  t0 = Clock::now();
  M persistent;
  // Each step replaces the previous version, so dropping the old one is part of the time.
  for (uint64_t k : keys) persistent = persistent.with(k, k);
  report("with() per insert (path copy)", "PMap", kN, seconds_since(t0));

  std::map<uint64_t, uint64_t> sm(fill<std::map<uint64_t, uint64_t>>(keys));
  // Ten rounds are enough here, as each one copies and destroys the full map of about a million
  // nodes. The report is per round, so it still compares with the 200000 rounds above.
  constexpr size_t kCopies = 10;
  t0 = Clock::now();
  for (size_t i = 0; i < kCopies; ++i) {
    std::map<uint64_t, uint64_t> copy = sm;
    sm.insert_or_assign(rng(), i);
    g_sink = copy.size();
  }
  report("snapshot (copy) + insert", "std::map", kCopies, seconds_since(t0));
}

}  // namespace

int main() {
  std::vector<uint64_t> keys(kN);
  std::mt19937_64 rng(1);
  for (auto& k : keys) k = rng();
  // The same keys in another order: every probe hits, but not in insertion order. The fixed seed
  // repeats the same keys from run to run.
  std::vector<uint64_t> probes = keys;
  std::shuffle(probes.begin(), probes.end(), rng);

  std::printf("1M uint64 -> uint64 entries, random keys\n");
  run<korvel::PMap<uint64_t, uint64_t>>("PMap", keys, probes);
  run<std::map<uint64_t, uint64_t>>("std::map", keys, probes);
  snapshot_insert(keys);
  return 0;
}
