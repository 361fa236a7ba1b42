// Catalog costs against the number of SST descriptors in a manifest:
// encode and decode time of the manifest document, its size, and the
// latency of one commit (body, pointer copy, current.json; p50 and p99) on
// memory:// and file:// stores.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <string>

#include <algorithm>
#include <vector>

#include "synthetic_ssts.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/objstore/uri.h"

using namespace korvel;

namespace {

// Takes the callable as a std::function and times one call to it. The loops over rounds sit inside
// the callable, so callers divide the result by their round count.
double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The manifest lives in memory only. codec() and successor() use it whole, while commits() takes
// just its descriptors and puts them in a manifest derived from the store's own state.
Manifest manifest_with(size_t ssts) {
  Manifest m;
  m.version = 1;
  m.writer_id = Uuid::new_v7();
  m.created_at = UtcInstant::now();
  m.label_dict = LabelDict::from_names({"Note"});
  m.ssts = bench::synthetic_node_ssts(ssts);
  return m;
}

void codec(size_t n) {
  const Manifest m = manifest_with(n);
  std::string text = *manifest::encode_manifest(m);
  // Fewer rounds for large manifests keep the run short: 1000 descriptors are encoded 5 times, 300
  // descriptors 50 times.
  const int rounds = n >= 1000 ? 5 : 50;
  double enc = seconds_of([&] {
    for (int i = 0; i < rounds; ++i) text = *manifest::encode_manifest(m);
  });
  // One encode outside the clock fills the cache, so the timed rounds below measure encoding with
  // descriptors the cache has already seen.
  manifest::SstTextCache cache;
  (void)manifest::encode_manifest(m, &cache);
  double cached = seconds_of([&] {
    for (int i = 0; i < rounds; ++i) text = *manifest::encode_manifest(m, &cache);
  });
  double dec = seconds_of([&] {
    for (int i = 0; i < rounds; ++i) (void)manifest::decode_manifest(text);
  });
  // Times are per round, rates cover all rounds. With a 1,000,000 byte text, 5 rounds and enc =
  // 0.05 s this prints 10000 us and 100 MB/s.
  std::printf("%6zu SSTs  %10zu bytes  encode %9.1f us (%6.1f MB/s)  cached %9.1f us  decode %9.1f us (%6.1f MB/s)\n", n,
              text.size(), enc * 1e6 / rounds, text.size() * rounds / enc / 1e6, cached * 1e6 / rounds,
              dec * 1e6 / rounds, text.size() * rounds / dec / 1e6);
}

// What a commit spends copying the previous version's descriptors.
void successor(size_t n) {
  const Manifest m = manifest_with(n);
  const int rounds = n >= 1000 ? 20 : 100;
  volatile size_t kept = 0;  // keeps the copies observable
  double secs = seconds_of([&] {
    for (int i = 0; i < rounds; ++i) kept = kept + m.successor(Uuid::new_v7()).ssts.size();
  });
  std::printf("%6zu SSTs  successor %9.1f us\n", n, secs * 1e6 / rounds);
}

// Bootstraps a store at the URI, commits n descriptors once outside the clock, then times further
// commits that each carry the same descriptors. An error is printed and ends only this size and
// store; main goes on with the next.
void commits(const char* label, const std::string& uri, size_t n) {
  auto handle = uri::open_store(uri);
  if (!handle) {
    std::fprintf(stderr, "%s: %s\n", uri.c_str(), handle.error().to_string().c_str());
    return;
  }
  ManifestStore store(*handle);
  auto state = store.bootstrap(Uuid::new_v7());
  if (!state) {
    std::fprintf(stderr, "bootstrap: %s\n", state.error().to_string().c_str());
    return;
  }
  Manifest first = state->manifest.successor(Uuid::new_v7());
  first.ssts = manifest_with(n).ssts;
  ManifestState current = *store.commit(std::move(first), {Uuid::new_v7(), 0}, *state);
  const int rounds = n >= 1000 ? 20 : 50;
  std::vector<double> secs;
  for (int i = 0; i < rounds; ++i) {
    // Built before t0 is taken, so the copy of the descriptors is not part of the sample;
    // successor() above measures that on its own.
    Manifest next = current.manifest.successor(Uuid::new_v7());
    auto t0 = std::chrono::steady_clock::now();
    auto c = store.commit(std::move(next), {Uuid::new_v7(), 0}, current);
    secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!c) {
      std::fprintf(stderr, "commit: %s\n", c.error().to_string().c_str());
      return;
    }
    // The next round derives its manifest from this state and passes it as the base of its commit,
    // so it has to move forward after each success.
    current = std::move(*c);
  }
  std::sort(secs.begin(), secs.end());
  const double p50 = secs[secs.size() / 2];
  // Rounds to the nearest index: 20 samples give 0.99 * 19 + 0.5 = 19.31, so index 19, and 50
  // samples give index 49. With these round counts p99 is the slowest commit.
  const double p99 = secs[std::min(secs.size() - 1, static_cast<size_t>(0.99 * (secs.size() - 1) + 0.5))];
  double load = seconds_of([&] { (void)store.load_current(); });
  std::printf("%-8s %6zu SSTs  commit p50 %9.1f us  p99 %9.1f us   load %9.1f us\n", label, n, p50 * 1e6,
              p99 * 1e6, load * 1e6);
}

}  // namespace

int main() {
  std::printf("manifest document\n");
  for (size_t n : {10, 300, 1000}) codec(n);

  std::printf("successor (deep copy of the descriptors)\n");
  for (size_t n : {10, 300, 1000}) successor(n);

  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/korvel-manifest-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::printf("commit latency (successor + body + pointer copy + current.json)\n");
  for (size_t n : {10, 300, 1000}) {
    // The size is part of both URIs, so each size names a namespace of its own and does not start
    // from the commits of the size before.
    commits("memory", "memory://bench" + std::to_string(n), n);
    commits("file", std::string("file://") + dir + "?ns=bench" + std::to_string(n), n);
  }
  std::error_code ec;
  // The error_code overload does not throw, and ec is not looked at: a failed cleanup leaves the
  // exit status at 0.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
