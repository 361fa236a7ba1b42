// Edge SST build and decode throughput for 1M edges: the writer with and
// without a property stream and the edge-point index, then open, whole-SST
// decoding, per-key reads through the fence (object held, or read by
// ranges) and one property stream decode (per-row texts, or as cached).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/sst/edges/property_stream.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/sst/edges/writer.h"

namespace {

using korvel::NodeId;
using namespace korvel::edges;

// Must stay a multiple of kKeys: make_edges gives each key exactly kEdges / kKeys = 10 edges, and
// the per-key loops in main step by that quotient to land on the first edge of each key.
constexpr size_t kEdges = 1'000'000;
constexpr size_t kKeys = 100'000;

// Both halves are written most significant byte first, so ids compare bytewise by hi and then by
// lo. Ids with increasing hi stay in order whatever random lo they carry.
NodeId id_of(uint64_t hi, uint64_t lo) {
  NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

struct Edge {
  NodeId key, partner;
  uint64_t lsn;
};

// Ten partners per key on average, ids time-ordered like UUIDv7s.
std::vector<Edge> make_edges() {
  std::mt19937_64 rng(42);
  std::vector<Edge> edges;
  edges.reserve(kEdges);
  const uint64_t base = 0x0190a1b2c3d47000ull;
  // Keys step by 4096 in the high half, so they come out strictly ascending and distinct, and the
  // edges need no sort before the writer.
  for (size_t k = 0; k < kKeys; ++k) {
    const NodeId key = id_of(base + k * 4096, rng());
    uint64_t p = rng() % 1000;
    for (size_t j = 0; j < kEdges / kKeys; ++j) {
      // The added 1 makes each partner's high half larger than the last, so a key has no duplicate
      // partners: from p = 500, a draw of 20 gives 521.
      p += 1 + rng() % 5000;
      edges.push_back({key, id_of(base + p, rng()), edges.size() + 1});
    }
  }
  return edges;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The edge-point index is switched through the environment, not the config. The setting is
// process-wide and outlives the call, so each call either sets or clears it before making its
// writer.
EdgeSstBuild build(const std::vector<Edge>& edges, bool with_props, bool edge_point) {
  if (edge_point)
    unsetenv("KORVEL_EDGE_POINT_MAX_SST_BYTES");
  else
    setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", "0", 1);
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "LINKS";
  cfg.expected_keys = kKeys;
  if (with_props) cfg.properties = {"weight"};
  EdgeSstWriter w(cfg);
  for (const Edge& e : edges) {
    EdgeSstRecord r;
    r.key_id = e.key;
    r.partner = e.partner;
    r.lsn = e.lsn;
    // One value for the single declared property, present only when the config declares it. Lsn
    // 982 gives "5.5", as 982 % 977 is 5.
    if (with_props) r.declared_values = {std::to_string(e.lsn % 977) + ".5"};
    if (!w.push_key(std::move(r))) std::abort();
  }
  auto b = std::move(w).finish();
  if (!b) std::abort();
  return std::move(*b);
}

// Rates are per second in millions: 1,000,000 edges in 0.05 s print as 50.0 ms and 20.00 M
// edges/s.
void report(const char* what, double secs, size_t items, size_t bytes) {
  std::printf("%-44s %8.1f ms  %7.2f M edges/s  %8.1f MB/s\n", what, secs * 1e3,
              items / secs / 1e6, bytes / secs / 1e6);
}

}  // namespace

int main() {
  const auto edges = make_edges();
  std::printf("edge SST, %zu edges over %zu keys\n", kEdges, kKeys);

  for (auto [props, point, label] :
       {std::tuple{false, false, "build: structure only"},
        std::tuple{true, false, "build: + one zstd property stream"},
        std::tuple{true, true, "build: + stream + edge-point index"}}) {
    auto t = std::chrono::steady_clock::now();
    EdgeSstBuild b = build(edges, props, point);
    const double secs = seconds_since(t);
    report(label, secs, kEdges, b.bytes.size());
    // The temporary string behind c_str() lives until the whole printf call ends, so the pointer
    // stays valid. Its size is an integer division, so 12,900,000 bytes show as 12 MB.
    std::printf("  object %.1f MB (%.1f bytes/edge)%s\n", b.bytes.size() / 1e6,
                double(b.bytes.size()) / kEdges,
                b.edge_point_index ? (", edge-point index " +
                                      std::to_string(b.edge_point_index->size() / 1000000) + " MB")
                                         .c_str()
                                   : "");
  }

  EdgeSstBuild b = build(edges, true, false);
  // Stays alive to the end of main, as both readers are opened from it and the range callback
  // slices it.
  const korvel::Bytes object(std::move(b.bytes));

  auto t = std::chrono::steady_clock::now();
  auto reader = EdgeSst::open(object);
  if (!reader) std::abort();
  report("open (checksums + degree prefix sums)", seconds_since(t), kEdges, object.size());

  t = std::chrono::steady_clock::now();
  auto rows = reader->partners();
  if (!rows || rows->size() != kEdges) std::abort();
  report("decode all edges (partners)", seconds_since(t), kEdges, object.size());

  t = std::chrono::steady_clock::now();
  size_t found = 0;
  for (size_t i = 0; i < edges.size(); i += kEdges / kKeys) {
    // The result has two layers, an error outside and an absent key inside. Each key was written,
    // so either one aborts.
    auto block = reader->partner_block_at(edges[i].key);
    if (!block || !*block) std::abort();
    found += (*block)->partners.size();
  }
  report("per-key reads through the fence (all keys)", seconds_since(t), found, object.size());

  // The same reads with the object's bytes dropped: each key reads its
  // ranges from memory here, so this is the ranged route's own cost.
  auto opened = EdgeSst::open(object);
  if (!opened) std::abort();
  size_t range_calls = 0;
  size_t range_bytes = 0;
  // The callback captures the object and both counters by reference, so they must outlive this
  // reader. It returns one slice for each range, in the order asked.
  const EdgeSstReader ranged = std::move(*opened).without_bytes(
      [&](const std::vector<ObjectRange>& ranges) -> korvel::Result<std::vector<korvel::Bytes>, korvel::StorageError> {
        ++range_calls;
        std::vector<korvel::Bytes> out;
        for (const ObjectRange& r : ranges) {
          range_bytes += r.length;
          out.push_back(object.slice(r.offset, r.length));
        }
        return out;
      });
  t = std::chrono::steady_clock::now();
  // Reset so that this pass counts its own edges; the loop is otherwise the same as the one above,
  // which makes the two times comparable.
  found = 0;
  for (size_t i = 0; i < edges.size(); i += kEdges / kKeys) {
    auto block = ranged.partner_block_at(edges[i].key);
    if (!block || !*block) std::abort();
    found += (*block)->partners.size();
  }
  report("per-key reads by ranges (all keys)", seconds_since(t), found, object.size());
  // Dividing by kKeys gives per-key figures because the loop reads each key once.
  std::printf("  %.2f range reads and %.0f bytes per key\n", double(range_calls) / kKeys,
              double(range_bytes) / kKeys);

  t = std::chrono::steady_clock::now();
  // Uses the first reader, which still holds the object's bytes, so no range reads enter this
  // time.
  auto stream = EdgePropertyStream::decode(*reader, "weight");
  if (!stream || !*stream) std::abort();
  report("decode one zstd property stream", seconds_since(t), kEdges, object.size());

  t = std::chrono::steady_clock::now();
  auto texts = EdgePropertyStream::decode_texts(*reader, "weight");
  if (!texts || !*texts) std::abort();
  report("decode it compactly (as cached)", seconds_since(t), kEdges, object.size());
  std::printf("  held %.1f MB (%.1f bytes/edge)\n", (*texts)->memory_bytes() / 1e6,
              double((*texts)->memory_bytes()) / kEdges);
  return 0;
}
