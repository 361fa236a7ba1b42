// Small-object throughput of the in-memory and the local-directory store:
// puts/s (overwrite and create-only), gets/s, and conditional updates/s with
// one and with several threads contending for the lock file.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korvel/storage/objstore/local.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/objstore/paths.h"

using namespace korvel;

namespace {

double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Prints the rate and its inverse: 20000 ops in 2 s give 10000 ops/s and 100 us/op.
void report(const char* store, const char* what, int n, double secs) {
  std::printf("%-8s %-28s %8d ops %10.0f ops/s %9.1f us/op\n", store, what, n, n / secs, secs * 1e6 / n);
}

// Reports a failed put but does not stop the run. The callers ignore the result, so the op count
// printed is the number attempted.
bool check(const StoreResult<PutResult>& r) {
  if (!r) std::fprintf(stderr, "put failed: %s\n", r.error().to_string().c_str());
  return r.has_value();
}

// The order of the steps matters: the create-only puts need keys that do not exist yet, and the
// overwrites, gets and heads then work on the objects those puts left. The store must therefore be
// empty at the start.
void run(const char* name, ObjectStore& store, int n) {
  NamespacePaths paths{"", "bench"};
  Bytes body(std::string(256, 'x'));
  std::vector<std::string> keys;
  // Built ahead of the clock, so forming the paths is not counted as store time.
  for (int i = 0; i < n; ++i) keys.push_back(paths.wal_segment(static_cast<uint64_t>(i)));

  report(name, "put create-only (256 B)", n, seconds_of([&] {
           for (auto& k : keys) check(store.put(k, body, PutMode::create()));
         }));
  report(name, "put overwrite (256 B)", n, seconds_of([&] {
           for (auto& k : keys) check(store.put(k, body, PutMode::overwrite()));
         }));
  report(name, "get (256 B)", n, seconds_of([&] {
           for (auto& k : keys) (void)store.get(k);
         }));
  report(name, "head", n, seconds_of([&] {
           for (auto& k : keys) (void)store.head(k);
         }));

  std::string counter = paths.object_path({"counter"});
  // Creates the object first, so that the head() of the first update has an e_tag and a version to
  // return.
  check(store.put(counter, body, PutMode::overwrite()));
  report(name, "conditional update, 1 thread", n, seconds_of([&] {
           for (int i = 0; i < n; ++i) {
             // One op here is two store calls, a head for the current tag and a put that depends
             // on it.
             auto meta = store.head(counter);
             if (meta) check(store.put(counter, body, PutMode::update(meta->e_tag, meta->version)));
           }
         }));
  constexpr int kThreads = 4;
  // Integer division drops the remainder: n = 10 gives 2 updates per thread, and the report counts
  // 8 ops, not 10.
  int per_thread = n / kThreads;
  std::atomic<int> lost{0};
  // Starting and joining the threads is inside the clock, so a small n shows a higher cost per op.
  report(name, "conditional update, 4 threads", per_thread * kThreads, seconds_of([&] {
           std::vector<std::thread> ts;
           for (int t = 0; t < kThreads; ++t) {
             ts.emplace_back([&] {
               // done moves on only after a successful put. When another thread has changed the
               // object in between, the put fails, the loss is counted and the loop reads the tag
               // again before the next try.
               for (int done = 0; done < per_thread;) {
                 auto meta = store.head(counter);
                 if (!meta) return;
                 auto r = store.put(counter, body, PutMode::update(meta->e_tag, meta->version));
                 if (r) {
                   ++done;
                 } else {
                   ++lost;
                 }
               }
             });
           }
           for (auto& t : ts) t.join();
         }));
  // All threads were joined inside the timed call, so the count is final here.
  std::printf("%-8s %-28s %8d retries\n", name, "  (lost races)", lost.load());
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  InMemoryObjectStore memory;
  // The memory store gets ten times the ops of the local one, 20000 against 2000 by default, to
  // give the faster store a longer run.
  run("memory", memory, n * 10);

  std::string dir = "/tmp/korvel-bench-XXXXXX";
  if (const char* t = std::getenv("TMPDIR")) dir = std::string(t) + "/korvel-bench-XXXXXX";
  // mkdtemp replaces the X characters in the string's own buffer, so dir holds the real name from
  // here on.
  if (mkdtemp(dir.data()) == nullptr) return 1;
  // The store's root is a level below the temporary directory, so removing dir takes the store
  // with it.
  auto local = LocalFileObjectStore::open(dir + "/root");
  if (!local) {
    std::fprintf(stderr, "%s\n", local.error().to_string().c_str());
    return 1;
  }
  run("local", **local, n);
  std::string cleanup = "rm -rf '" + dir + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
