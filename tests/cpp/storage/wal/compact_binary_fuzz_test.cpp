#include "korvel/storage/wal/compact_binary.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <random>

#include "storage/wal/compact_binary_sample.h"

namespace korvel::compact_binary {
namespace {

// A record with every field kind, as a format would declare it.
// Mutated and random inputs give the record back or one error text; never a
// crash, and never an allocation sized by a false count.
TEST(CompactBinaryFuzz, RandomDecode) {
  std::mt19937_64 rng(77);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string in = encode([&](auto& w) { random_sample(rng).write(w); });
    switch (rng() % 4) {
      case 0: in[rng() % in.size()] = static_cast<char>(rng()); break;
      case 1: in.resize(rng() % in.size()); break;
      case 2:
        for (int k = 0; k < 8; ++k) in[(rng() % in.size())] = '\xff';
        break;
      case 3:
        in.assign(rng() % 200, '\0');
        for (auto& ch : in) ch = static_cast<char>(rng() % 4 == 0 ? rng() : 0);
        break;
    }
    Reader r(in);
    auto s = Sample::read(r);
    if (!s) {
      ASSERT_FALSE(s.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace korvel::compact_binary
