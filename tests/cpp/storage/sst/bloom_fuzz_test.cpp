/*
 * Feeds random and damaged bodies to BloomFilter::parse, which must either refuse them or return a
 * filter that can be probed. The seed is fixed, so a failure repeats.
 */
#include "korvel/storage/sst/bloom.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"

namespace korvel {
namespace {

NodeId id_n(uint64_t n) {
  NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return id;
}

std::string le64(uint64_t v) { std::string s; le::append_u64(s, v); return s; }

// Replaces the last eight bytes with a hash of the rest. The body must have at least eight.
std::string reseal(std::string body) {
  body.resize(body.size() - 8);
  return body + le64(xxh3_64(body));
}

TEST(BloomFilter, FuzzParse) {
  std::mt19937_64 rng(11);
  BloomFilter f(300, 10);
  for (uint64_t i = 0; i < 300; ++i) f.insert(id_n(i));
  const std::string good = f.to_bytes();
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    if (iter % 3 == 0) {
      s.resize(rng() % 200);
      for (char& c : s) c = static_cast<char>(rng());
      // Half of these long enough get the right magic, to reach the checks behind it.
      if (s.size() >= 8 && rng() % 2) s.replace(0, 8, std::string("QZBLOOM\0", 8));
    } else {
      s = good;
      for (int m = 0; m < 1 + static_cast<int>(rng() % 4); ++m)
        s[rng() % s.size()] = static_cast<char>(rng());
      if (rng() % 3 == 0) s.resize(rng() % (s.size() + 1));
      // A new trailer lets the damage get past the hash check.
      if (s.size() >= 36 && rng() % 2) s = reseal(s);
    }
    auto r = BloomFilter::parse({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, "p");
    if (r) {
      EXPECT_FALSE(r->blocks().empty());
      // The answers do not matter; probing just has to stay within the blocks.
      for (uint64_t i = 0; i < 20; ++i) (void)r->may_contain(id_n(rng()));
    }
  }
}

}  // namespace
}  // namespace korvel
