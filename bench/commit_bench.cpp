// Writer session throughput: staged mutations/s (node upserts into a batch)
// and commits/s (segment, manifest body and pointer per batch) for batches
// of 1, 100 and 10000 nodes, on the in-memory and the local-directory store.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "korvel/core/runtime.h"
#include "korvel/storage/objstore/local.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/session/writer_session.h"

using namespace korvel;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

NodeId node_id(uint64_t n) {
  NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  id.bytes[0] = 0x01;
  return id;
}

// Commits `batches` batches of `batch_size` nodes; returns false on error.
bool run(const char* store_name, StoreHandle handle, Runtime& runtime, uint64_t batch_size,
         uint64_t batches) {
  auto session = WriterSession::open(std::move(handle), runtime);
  if (!session) {
    std::fprintf(stderr, "open: %s\n", session.error().to_string().c_str());
    return false;
  }
  WriterSession& s = **session;
  double stage_secs = 0;
  double commit_secs = 0;
  uint64_t n = 0;
  for (uint64_t b = 0; b < batches; ++b) {
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < batch_size; ++i, ++n) {
      NodeWriteRecord r;
      r.properties = {{"name", PropertyValue("node-" + std::to_string(n))},
                      {"rank", PropertyValue(static_cast<int64_t>(n))}};
      if (!s.upsert_node("Person", node_id(n), std::move(r))) return false;
    }
    stage_secs += since(t0);
    auto t1 = Clock::now();
    auto c = s.commit_batch();
    commit_secs += since(t1);
    if (!c) {
      std::fprintf(stderr, "commit: %s\n", c.error().to_string().c_str());
      return false;
    }
  }
  std::printf("%-7s batch %6llu  %5llu commits %10.0f commits/s %9.1f us/commit %12.0f staged/s\n",
              store_name, static_cast<unsigned long long>(batch_size),
              static_cast<unsigned long long>(batches), batches / commit_secs,
              commit_secs * 1e6 / batches, static_cast<double>(n) / stage_secs);
  return true;
}

}  // namespace

int main() {
  Runtime runtime;
  char pattern[] = "/tmp/korvel-commit-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) return 1;
  struct Size {
    uint64_t batch;
    uint64_t count;
  };
  const Size sizes[] = {{1, 2000}, {100, 300}, {10000, 10}};
  bool ok = true;
  int ns = 0;
  for (const Size& size : sizes) {
    NamespacePaths paths{"", "bench" + std::to_string(ns++)};
    ok &= run("memory", StoreHandle{std::make_shared<InMemoryObjectStore>(), paths}, runtime,
              size.batch, size.count);
  }
  for (const Size& size : sizes) {
    auto local = LocalFileObjectStore::open(std::string(dir) + "/store" + std::to_string(ns));
    if (!local) return 1;
    NamespacePaths paths{"", "bench" + std::to_string(ns++)};
    ok &= run("file", StoreHandle{*local, paths}, runtime, size.batch, size.count / 4 + 1);
  }
  std::string cleanup = std::string("rm -rf ") + dir;
  (void)system(cleanup.c_str());
  return ok ? 0 : 1;
}
