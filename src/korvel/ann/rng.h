// The seeded generator of vector-graph builds: ChaCha with 8 rounds, a 64-bit
// block counter and stream 0, its key filled from a 64-bit seed by a
// PCG-XSH-RR generator. Every draw of a build comes from it in a fixed order,
// so one seed always gives one graph.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel {

// One ChaCha block: `rounds` rounds (even) over the 16 input words, plus the
// input, as 16 little-endian output words.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, unsigned rounds);

class ChaCha8Rng {
 public:
  explicit ChaCha8Rng(const std::array<uint32_t, 8>& key);
  // The key is eight PCG-XSH-RR outputs from state `seed`: before each
  // output, state = state * 6364136223846793005 + 11634580027462260723; the
  // output is ((state ^ (state >> 18)) >> 27) rotated right by state >> 59.
  static ChaCha8Rng seed_from_u64(uint64_t seed);

  // The next keystream word.
  uint32_t next_u32();
  // Uniform in [0, m) for 1 <= m: the high half of m x word, rejecting words
  // whose low half exceeds (m << clz(m)) - 1.
  uint32_t below(uint32_t m);
  // Uniform in [0, hi].
  uint32_t up_to(uint32_t hi) { return hi == UINT32_MAX ? next_u32() : below(hi + 1); }

 private:
  void refill();

  std::array<uint32_t, 16> input_{};
  std::array<uint32_t, 16> block_{};
  size_t next_ = 16;
};

// Fisher-Yates from the back: for i from size - 1 down to 1, swap positions i
// and a uniform j in [0, i].
void shuffle(ChaCha8Rng& rng, std::span<uint32_t> values);

// m distinct values of [0, n) drawn uniformly without replacement (m <= n):
// Floyd's selection, then a shuffle, so the order is uniform as well.
std::vector<uint32_t> sample_distinct(ChaCha8Rng& rng, uint32_t n, uint32_t m);

}  // namespace korvel
