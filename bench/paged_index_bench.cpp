// Paged index: build throughput (entries/s) for 1M keys of each value
// placement, and batched lookup latency against an in-memory store. No
// page cache: every lookup reads and checks the header (its mark included),
// so batch 1 shows the per-lookup cost of those checks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korvel/core/little_endian.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/exact_record.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "korvel/storage/sst/paged_index/lookup.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKeys = 1'000'000;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Ascending 16-byte node ids.
std::vector<std::string> node_keys() {
  std::vector<std::string> keys(kKeys, std::string(16, '\0'));
  for (int i = 0; i < kKeys; ++i) {
    auto* p = reinterpret_cast<uint8_t*>(keys[i].data());
    // Stores i most significant byte first, so the string order of the keys equals the order of i:
    // for i = 258, byte 6 is 1 and byte 7 is 2. The keys are thus ascending and free of
    // duplicates.
    for (int b = 0; b < 8; ++b) p[b] = static_cast<uint8_t>(uint64_t(i) >> (56 - 8 * b));
    p[8] = 0x7a;
  }
  return keys;
}

// The value placement comes in as push, a template parameter, so the call per key needs no
// std::function. It returns false on failure, which ends the program.
template <class Push>
Bytes build(const char* name, PagedIndexKind kind, const std::vector<std::string>& keys, Push push) {
  auto start = Clock::now();
  PagedIndexBuilder b(kind);
  // Named like the flush names property indexes, so each uncached header
  // read checks the name.
  b.name_object(std::string(name) + ".pidx");
  // Pushes in the order of keys, which node_keys() made ascending. Whatever push does to form its
  // value counts as build time.
  for (int i = 0; i < kKeys; ++i) {
    if (!push(b, keys[i], i)) {
      std::fprintf(stderr, "%s: push failed\n", name);
      std::exit(1);
    }
  }
  // finish_bytes() is called on the moved builder and uses it up. It runs before the clock is
  // read, so the build time includes it.
  auto body = std::move(b).finish_bytes();
  if (!body) {
    std::fprintf(stderr, "%s: %s\n", name, body.error().to_string().c_str());
    std::exit(1);
  }
  const double s = seconds_since(start);
  std::printf("build %-12s %8.0f k entries/s  %7.1f MB/s  (%zu bytes)\n", name, kKeys / s / 1e3,
              body->size() / s / 1e6, body->size());
  return *body;
}

// Looks up batches of four sizes in one stored index. path and kind must name the object and the
// kind it was built with. Any failed lookup ends the program.
void lookups(const char* name, ObjectStore& store, const std::string& path, PagedIndexKind kind,
             const std::vector<std::string>& keys) {
  std::mt19937_64 rng(7);
  for (size_t batch : {size_t{1}, size_t{100}, size_t{10'000}, size_t{kKeys}}) {
    // Small batches finish quickly and vary more, so they get 200 rounds; from 10,000 keys on, 3
    // are enough.
    const int rounds = batch >= 10'000 ? 3 : 200;
    double total = 0;
    uint64_t pages = 0;
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::string> wanted;
      wanted.reserve(batch);
      // The largest batch is the full key list, each key once and in order. Smaller batches are
      // drawn at random, so they are unsorted and can hold a key twice.
      if (batch == kKeys) {
        wanted = keys;
      } else {
        for (size_t i = 0; i < batch; ++i) wanted.push_back(keys[rng() % keys.size()]);
      }
      // Started after wanted is filled, so drawing and copying keys is not measured.
      auto start = Clock::now();
      auto res = PagedIndex::lookup(store, path, 0, kind, wanted, std::nullopt, nullptr);
      total += seconds_since(start);
      if (!res) {
        std::fprintf(stderr, "%s: %s\n", name, res.error().to_string().c_str());
        std::exit(1);
      }
      pages += res->pages_fetched;
    }
    // With batch 100, 200 rounds and a total of 0.1 s this prints 0.5 ms/batch and 5 us/key. Pages
    // are averaged over the rounds as well.
    std::printf("lookup %-11s batch %7zu: %9.3f ms/batch  %7.2f us/key  %8.1f pages/batch\n", name,
                batch, total / rounds * 1e3, total / rounds / batch * 1e6,
                double(pages) / rounds);
  }
}

}  // namespace

int main() {
  const std::vector<std::string> keys = node_keys();
  InMemoryObjectStore store;

  // The three indexes share one key set, so their build rates and lookup times differ by value
  // placement alone.
  Bytes locator = build("NodeLocator", PagedIndexKind::NodeLocator, keys,
                        [](PagedIndexBuilder& b, const std::string& k, int i) {
                          std::string ordinal(8, '\0');
                          // The value is i as 8 bytes, lowest first: 258 is stored as 2, 1 and six
                          // zeros. The keys use the opposite byte order because they have to sort.
                          le::store_u64(reinterpret_cast<uint8_t*>(ordinal.data()), uint64_t(i));
                          return b.push_inline_value(k, ordinal).has_value();
                        });
  Bytes equality = build("Equality", PagedIndexKind::Equality, keys,
                         [](PagedIndexBuilder& b, const std::string& k, int i) {
                           NodeId ids[3];
                           // The cast keeps the low 8 bits, so i = 300 fills the ids with 44. All
                           // three ids of one key are equal.
                           for (auto& id : ids) id.bytes.fill(static_cast<uint8_t>(i));
                           // Passes the first 1, 2 or 3 ids in turn: i = 0 gives one, i = 1 two, i
                           // = 2 three, i = 3 one again.
                           return b.push_posting(k, {ids, size_t(1 + i % 3)}).has_value();
                         });
  // The same JSON goes into every record, so only the key and the number passed along with it
  // differ between entries.
  const std::string payload =
      R"({"properties":{"name":{"Str":"node name"},"age":{"I64":42}},"schema_version":3,"labels":[1,2]})";
  // As the flush does: exact records through one reused compression context.
  zstd::Compressor compressor;
  Bytes records = build("NodeRecord", PagedIndexKind::NodeRecord, keys,
                        [&](PagedIndexBuilder& b, const std::string& k, int i) {
                          // Encoding and compression happen inside push, so the NodeRecord build
                          // figure includes them, unlike the plain values of the other two kinds.
                          auto rec = ExactNodeRecord::encode(
                              std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                              NodeId{}, uint64_t(i), compressor);
                          // A failed encode makes this false before rec is dereferenced, and
                          // build() then reports it as a failed push.
                          return rec && b.push_value(k, *rec).has_value();
                        });

  (void)store.put("ns/sst/level0/NodeLocator.pidx", locator, PutMode::overwrite());
  (void)store.put("ns/sst/level0/Equality.pidx", equality, PutMode::overwrite());
  (void)store.put("ns/sst/level0/NodeRecord.pidx", records, PutMode::overwrite());
  // The paths repeat the ones used in the puts above, and a mismatch would make the lookup fail
  // and end the program.
  lookups("NodeLocator", store, "ns/sst/level0/NodeLocator.pidx", PagedIndexKind::NodeLocator, keys);
  lookups("Equality", store, "ns/sst/level0/Equality.pidx", PagedIndexKind::Equality, keys);
  lookups("NodeRecord", store, "ns/sst/level0/NodeRecord.pidx", PagedIndexKind::NodeRecord, keys);
  return 0;
}
