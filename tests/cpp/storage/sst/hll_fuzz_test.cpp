/*
 * Feeds random bytes and damaged copies of a valid sketch to from_bytes(). Whatever it accepts
 * must have 2^precision registers and merge with a new sketch of that precision.
 */
#include "korvel/storage/sst/hll.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel {
namespace {

TEST(HllSketch, FuzzFromBytes) {
  std::mt19937_64 rng(5);
  HllSketch base;
  for (int i = 0; i < 100; ++i) base.add(std::to_string(i));
  const std::string good = base.to_bytes();
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    if (iter % 2) {
      s.resize(rng() % 64);
      for (char& c : s) c = static_cast<char>(rng());
      // Gives some random inputs a valid magic and version, so they reach the later checks.
      if (s.size() >= 6 && rng() % 2) s.replace(0, 5, "HLL+\x01");
    } else {
      s = good;
      for (int m = 0; m < 3; ++m) s[rng() % 8] = static_cast<char>(rng());
      if (rng() % 2) s.resize(rng() % (s.size() + 1));
    }
    auto r = HllSketch::from_bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    if (r) {
      EXPECT_EQ(r->registers().size(), size_t{1} << r->precision());
      HllSketch other(r->precision());
      EXPECT_TRUE(r->merge(other).has_value());
    }
  }
}

}  // namespace
}  // namespace korvel
