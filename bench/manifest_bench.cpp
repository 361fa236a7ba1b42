// Catalog costs against the number of SST descriptors in a manifest:
// encode and decode time of the manifest document, its size, and the
// latency of one commit (body, pointer copy, current.json) on memory:// and
// file:// stores.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <string>

#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/objstore/uri.h"

using namespace korvel;

namespace {

double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A flushed node SST with statistics for a few properties, a sketch and the
// usual sidecars.
SstDescriptor node_sst(uint64_t i) {
  SstDescriptor d;
  d.id = Uuid::new_v7();
  d.kind = SstKind::Nodes;
  d.path = "sst/level0/" + d.id.to_string() + "-nodes.parquet";
  d.size_bytes = 1 << 20;
  d.row_count = 10000;
  d.created_at = UtcInstant::now();
  d.min_key[0] = static_cast<uint8_t>(i);
  d.max_key[0] = static_cast<uint8_t>(i + 1);
  d.min_lsn = i * 100;
  d.max_lsn = i * 100 + 99;
  ByteString sketch(1024, 7);
  for (const char* p : {"title", "age", "score", "tag"}) {
    d.property_stats.push_back({p, 3, StatScalar::int64(-5), StatScalar::int64(1000), sketch});
    d.per_label_property_stats.push_back({0, p, 3, StatScalar::utf8("a"), StatScalar::utf8("z"), sketch});
  }
  d.kind_specific = KindSpecificStats{NodesStats{12}};
  d.bloom = BloomDescriptor{d.path + ".bloom", 36 + 32 * 400, 10000, 10, 400, 42};
  d.label_index = LabelIndexDescriptor{d.path + ".labelidx.bin", 2048, 1, 10000, {{0, 10000}}};
  d.node_locator = NodeLocatorDescriptor{d.path + ".nloc2", 300000, 10000};
  return d;
}

Manifest manifest_with(size_t ssts) {
  Manifest m;
  m.version = 1;
  m.writer_id = Uuid::new_v7();
  m.created_at = UtcInstant::now();
  m.label_dict = LabelDict::from_names({"Note"});
  for (size_t i = 0; i < ssts; ++i) m.ssts.push_back(node_sst(i));
  return m;
}

void codec(size_t n) {
  const Manifest m = manifest_with(n);
  std::string text = *manifest::encode_manifest(m);
  const int rounds = n >= 1000 ? 5 : 50;
  double enc = seconds_of([&] {
    for (int i = 0; i < rounds; ++i) text = *manifest::encode_manifest(m);
  });
  double dec = seconds_of([&] {
    for (int i = 0; i < rounds; ++i) (void)manifest::decode_manifest(text);
  });
  std::printf("%6zu SSTs  %10zu bytes  encode %9.1f us (%6.1f MB/s)  decode %9.1f us (%6.1f MB/s)\n", n,
              text.size(), enc * 1e6 / rounds, text.size() * rounds / enc / 1e6, dec * 1e6 / rounds,
              text.size() * rounds / dec / 1e6);
}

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
  const int rounds = n >= 1000 ? 3 : 20;
  double secs = seconds_of([&] {
    for (int i = 0; i < rounds; ++i) {
      Manifest next = current.manifest.successor(Uuid::new_v7());
      auto c = store.commit(std::move(next), {Uuid::new_v7(), 0}, current);
      if (!c) {
        std::fprintf(stderr, "commit: %s\n", c.error().to_string().c_str());
        return;
      }
      current = std::move(*c);
    }
  });
  double load = seconds_of([&] { (void)store.load_current(); });
  std::printf("%-8s %6zu SSTs  commit %9.1f us   load %9.1f us\n", label, n, secs * 1e6 / rounds, load * 1e6);
}

}  // namespace

int main() {
  std::printf("manifest document\n");
  for (size_t n : {10, 100, 1000}) codec(n);

  char dir[] = "/tmp/korvel-manifest-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::printf("commit latency (successor + body + pointer copy + current.json)\n");
  for (size_t n : {10, 100, 1000}) {
    commits("memory", "memory://bench" + std::to_string(n), n);
    commits("file", std::string("file://") + dir + "?ns=bench" + std::to_string(n), n);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
