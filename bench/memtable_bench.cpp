// Memtable at 1M rows: inserts and point lookups per second, the cost of a
// snapshot before each insert, and memtable snapshot object encode/decode
// throughput.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/memtable/memtable_snapshot.h"
#include "korvel/storage/wal/write_record.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;
constexpr size_t kN = 1'000'000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The rate is count / secs in whatever unit count has: rows for the table loops, megabytes for the
// snapshot object.
void report(const char* what, double count, double secs, const char* unit = "/s") {
  std::printf("  %-40s %14.0f %s  (%.3f s)\n", what, count / secs, unit, secs);
}

// Results are written here because a volatile store cannot be dropped, which keeps the compiler
// from removing the loops that produced them.
volatile uint64_t g_sink;

NodeId random_id(std::mt19937_64& rng) {
  NodeId id;
  const uint64_t hi = rng(), lo = rng();
  for (int i = 0; i < 8; ++i) {
    // Writes both words most significant byte first: i = 0 shifts by 56 and takes the top byte, i
    // = 7 shifts by 0 and takes the lowest.
    id.bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

}  // namespace

int main() {
  // The fixed seed gives the same ids on each run, so results can be compared between builds.
  std::mt19937_64 rng(1);
  std::vector<MemKey> keys;
  std::vector<Bytes> payloads;
  keys.reserve(kN);
  payloads.reserve(kN);
  for (size_t i = 0; i < kN; ++i) {
    const NodeId id = random_id(rng);
    // Rows 3, 7, 11 and so on become edges, 250,000 of the million. Keys and JSON payloads are all
    // built here, ahead of the clock, so the insert loop does not pay for them.
    if (i % 4 == 3) {
      keys.push_back(MemKey::edge("KNOWS", id, random_id(rng)));
      payloads.push_back(EdgeWriteRecord{{{"since", PropertyValue(int64_t(i))}}, 1}.to_json());
    } else {
      keys.push_back(MemKey::node(id));
      payloads.push_back(NodeWriteRecord{{{"name", PropertyValue("node-" + std::to_string(i))},
                                          {"rank", PropertyValue(int64_t(i))}},
                                         1,
                                         {0}}
                             .to_json());
    }
  }
  std::printf("memtable, %zu rows (3/4 nodes, 1/4 edges)\n", kN);

  Memtable table;
  auto t0 = Clock::now();
  for (size_t i = 0; i < kN; ++i) memtable::insert(table, keys[i], i + 1, payloads[i]);
  report("insert", kN, seconds_since(t0));
  std::printf("  approx_bytes %llu (%.1f per row)\n", (unsigned long long)table.approx_bytes(),
              double(table.approx_bytes()) / double(table.len()));

  std::vector<size_t> order(kN);
  for (size_t i = 0; i < kN; ++i) order[i] = i;
  // Visits the keys in an order unrelated to the one they were inserted in.
  std::shuffle(order.begin(), order.end(), rng);
  t0 = Clock::now();
  uint64_t sum = 0;
  // Every key was inserted above, so find() has a row to return and the result is used without a
  // check.
  for (size_t i : order) sum += table.map().find(keys[i])->lsn;
  g_sink = sum;
  report("point lookup (hit)", kN, seconds_since(t0));

  {
    // A reader's snapshot before every insert: each insert copies its path.
    Memtable t2 = table;
    constexpr size_t kM = 100'000;
    t0 = Clock::now();
    for (size_t i = 0; i < kM; ++i) {
      // The view lives until the end of the iteration, so the insert below runs while a second
      // table still shares the rows.
      Memtable view = t2;
      // These keys are already present, so the loop replaces rows and passes no payload. It works
      // on t2; table keeps its rows for the snapshot object below.
      memtable::insert(t2, keys[order[i]], kN + i, std::nullopt);
      g_sink = view.len();
    }
    report("insert after a snapshot", kM, seconds_since(t0));
  }

  // Made-up descriptors that give the encoder a segment list: s = 3 yields "ns/wal/3.wal", 30000
  // and 231.
  std::vector<WalSegmentDescriptor> segments;
  for (uint64_t s = 1; s <= 100; ++s)
    segments.push_back({s, "ns/wal/" + std::to_string(s) + ".wal", s * 10000, s * 77});
  t0 = Clock::now();
  std::string object = recovery::encode_memtable_snapshot(table.map(), segments);
  double secs = seconds_since(t0);
  // Taken before object is moved into body below; the decode rate uses the same size.
  const double mb = double(object.size()) / 1e6;
  std::printf("memtable snapshot object, %.1f MB\n", mb);
  report("encode", mb, secs, "MB/s");

  Bytes body(std::move(object));
  t0 = Clock::now();
  auto decoded = recovery::decode_memtable_snapshot(body);
  secs = seconds_since(t0);
  // The error test must come first, since the entry count may only be read from a successful
  // decode. The clock has already stopped, so the check costs the result nothing.
  if (!decoded || decoded->entries.size() != kN) {
    std::printf("decode failed\n");
    return 1;
  }
  report("decode", mb, secs, "MB/s");
  return 0;
}
