// Projected label scans of a stored namespace, as the ORDER BY and the
// filtered count queries run them: the first scan (reads and decodes the
// SSTs) and the median of the next three (row groups from the cache), with
// and without the row-group cache, and the bytes that cache then holds.
//
//   bench_projected_scan_bench file:///path/to/db?ns=g [label=Person]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/core/runtime.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/objstore/uri.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/session/writer_session.h"

using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

struct Request {
  const char* name;
  std::vector<std::string> projection;
  std::vector<PropertyPredicate> predicates;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file:///path?ns=name [label]\n", argv[0]);
    return 2;
  }
  const std::string label = argc > 2 ? argv[2] : "Person";
  auto handle = uri::open_store(argv[1]);
  check(handle.has_value(), "open store");
  Runtime runtime(RuntimeOptions{2, 16, std::chrono::milliseconds(1000)});
  auto opened = WriterSession::open(*handle, runtime);
  check(opened.has_value(), "open namespace");
  WriterSession& s = **opened;

  const Request requests[] = {
      {"name, age", {"age", "name"}, {}},
      {"age > 40", {}, {PropertyPredicate::compare(PropertyPredicate::Kind::Gt, "age", StatScalar::int64(40))}},
  };
  for (const Request& r : requests) {
    for (bool cached : {false, true}) {
      std::shared_ptr<CacheSet> caches = CacheSet::from_env(256ull << 20);
      if (!cached) {
        CacheSetBudgets b = caches->budgets();
        b.decoded_node_rg = 0;
        caches = std::make_shared<CacheSet>(b, CacheSet::KeyTracking::Untracked);
      }
      std::vector<double> times;
      size_t rows = 0;
      for (int run = 0; run < 4; ++run) {
        Snapshot snap = s.snapshot();
        snap.set_cache_set(caches);
        const auto t0 = Clock::now();
        auto out = snap.scan_label_filtered(label, r.projection, r.predicates);
        times.push_back(secs(t0));
        check(out.has_value(), "scan");
        rows = out->size();
      }
      std::vector<double> later(times.begin() + 1, times.end());
      std::sort(later.begin(), later.end());
      std::printf("%-10s %-9s first %.3f s, median of next 3 %.3f s, %zu rows, row-group cache %.1f MiB in %zu entries\n",
                  r.name, cached ? "cached" : "uncached", times[0], later[1], rows,
                  caches->usage(CacheKind::NodeRowGroup) / 1048576.0,
                  caches->entry_count(CacheKind::NodeRowGroup));
    }
  }
  return 0;
}
