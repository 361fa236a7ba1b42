// Random edge SSTs and a counting range server, shared by the tests that read
// SSTs without holding their bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/sst/edges/writer.h"

namespace korvel::edges::random_ssts {

// Builds random but valid edge SSTs, serves their bytes by range, and compares lookups made in two
// ways. build() feeds an EdgeSstWriter with records sized by Shape, and serve() wraps finished
// bytes as a RangeReader that adds its reads to a shared Served. The draws come from the caller's
// generator in a fixed order, so a seed gives the same SSTs again; one more draw changes what
// follows.
inline NodeId random_id(std::mt19937_64& rng, int spread) {
  NodeId id;
  for (auto& b : id.bytes) b = static_cast<uint8_t>(rng() % spread);
  return id;
}

struct Served {
  uint64_t calls = 0;
  uint64_t bytes = 0;
};

// Serves ranges of `object` and counts what was read.
inline RangeReader serve(std::shared_ptr<const std::string> object, std::shared_ptr<Served> served) {
  // Both pointers are captured by value, so the reader can outlive its creator's variables and
  // still share the counters.
  return [object, served](const std::vector<ObjectRange>& ranges)
             -> Result<std::vector<Bytes>, StorageError> {
    ++served->calls;
    std::vector<Bytes> out;
    for (const ObjectRange& r : ranges) {
      // Clamped as a store clamps.
      const uint64_t from = std::min<uint64_t>(r.offset, object->size());
      // from is at most size(), so the subtraction can't wrap. With 100 bytes, offset 90 and
      // length 20 give 10 bytes, and offset 150 gives none.
      const uint64_t len = std::min<uint64_t>(r.length, object->size() - from);
      served->bytes += len;
      out.push_back(Bytes(object->substr(from, len)));
    }
    return out;
  };
}

struct Shape {
  uint64_t keys;
  uint64_t fence_min_keys;
  uint32_t fence_stride;
  uint64_t hubs;  // keys with hundreds of partners
};

struct Built {
  std::string bytes;
  std::vector<NodeId> keys;
};

inline Built build(std::mt19937_64& rng, const Shape& shape) {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "T";
  cfg.properties = {"w", "note"};
  cfg.compress_streams = rng() % 2;
  cfg.split_limit = rng() % 2 ? 1 : 1024;
  cfg.fence_min_keys = shape.fence_min_keys;
  cfg.fence_stride = shape.fence_stride;
  cfg.expected_keys = shape.keys;
  EdgeSstWriter writer(cfg);
  // The set drops duplicate ids and sorts, so the loop runs until exactly shape.keys distinct ids
  // exist, and the writer later gets its records in ascending key order.
  std::set<NodeId> key_set;
  while (key_set.size() < shape.keys) key_set.insert(random_id(rng, 256));
  Built out;
  out.keys.assign(key_set.begin(), key_set.end());
  const bool with_overflow = rng() % 2;
  for (size_t k = 0; k < out.keys.size(); ++k) {
    // The lowest shape.hubs keys get 200 to 599 partners, the others 1 to 3.
    const uint64_t degree = k < shape.hubs ? 200 + rng() % 400 : 1 + rng() % 3;
    std::set<NodeId> partners;
    // Narrow partner ids too, so split blocks see small deltas.
    const int spread = rng() % 3 == 0 ? 4 : 256;
    while (partners.size() < degree) partners.insert(random_id(rng, spread));
    for (const NodeId& p : partners) {
      EdgeSstRecord rec;
      rec.key_id = out.keys[k];
      rec.partner = p;
      rec.lsn = rng() % 100000;
      rec.tombstone = rng() % 7 == 0;
      if (!rec.tombstone) {
        // One value for each entry of cfg.properties, in that order: w, then note. A braced list
        // is evaluated left to right, which keeps the draws reproducible.
        rec.declared_values = {
            rng() % 3 ? std::optional<std::string>(std::to_string(rng() % 500)) : std::nullopt,
            rng() % 4 == 0 ? std::optional<std::string>(R"("n)" + std::to_string(k) + R"(")")
                           : std::nullopt};
        if (with_overflow && rng() % 2) rec.overflow_json = R"({"x":)" + std::to_string(k) + "}";
      } else {
        rec.declared_values = {std::nullopt, std::nullopt};
      }
      auto pushed = writer.push_key(std::move(rec));
      EXPECT_TRUE(pushed) << pushed.error().to_string();
    }
  }
  auto finished = std::move(writer).finish();
  EXPECT_TRUE(finished) << finished.error().to_string();
  out.bytes = finished->bytes.to_string();
  return out;
}

inline void expect_same_block(const Result<std::optional<PartnerBlock>, StorageError>& whole,
                       const Result<std::optional<PartnerBlock>, StorageError>& ranged) {
  // Errors, absent keys and found blocks are compared in turn. These are ASSERTs because the later
  // lines read both results, which is valid only if they agree on holding one.
  ASSERT_EQ(whole.has_value(), ranged.has_value());
  if (!whole) {
    EXPECT_EQ(whole.error().to_string(), ranged.error().to_string());
    return;
  }
  ASSERT_EQ(whole->has_value(), ranged->has_value());
  if (!*whole) return;
  EXPECT_EQ((*whole)->first_row, (*ranged)->first_row);
  EXPECT_EQ((*whole)->partners, (*ranged)->partners);
  EXPECT_EQ((*whole)->lsns, (*ranged)->lsns);
  EXPECT_EQ((*whole)->tombstones, (*ranged)->tombstones);
}

}  // namespace korvel::edges::random_ssts
