#include "korvel/core/zstd_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::zstd {
namespace {

std::string sample_text(size_t n) {
  std::string s;
  s.reserve(n);
  std::mt19937_64 rng(7);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon "};
  while (s.size() < n) s += words[rng() % 5];
  s.resize(n);
  return s;
}

// Flipped, cut and spliced frames decode to an error or to some output
// within the limit; never a crash or a runaway buffer.
TEST(ZstdFuzz, RandomCorruptionOfFrames) {
  std::mt19937_64 rng(12345);
  std::string base = *compress(sample_text(4000), 3) + *compress(std::string(3000, 'q'), 1);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s = base;
    switch (rng() % 4) {
      case 0:
        for (int k = 0, n = 1 + rng() % 4; k < n; ++k) s[rng() % s.size()] ^= 1 + rng() % 255;
        break;
      case 1: s.resize(rng() % s.size()); break;
      case 2: s.insert(rng() % s.size(), 1 + rng() % 8, static_cast<char>(rng())); break;
      case 3:
        s.assign(rng() % 64, '\0');
        for (auto& ch : s) ch = static_cast<char>(rng());
        break;
    }
    const size_t limit = 1 + rng() % 20000;
    auto out = decompress(s, limit);
    if (out.has_value()) {
      EXPECT_LE(out->size(), limit);
    } else {
      EXPECT_FALSE(out.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace korvel::zstd
