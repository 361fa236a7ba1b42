/*
 * Turns a 64-bit seed into a stream of 32-bit words, and those into bounded integers, shuffles and
 * samples. Words are served from a buffered block that is regenerated when used up. Each draw
 * advances the shared state, so results depend on the order of calls, and a bounded draw may
 * consume several words.
 */
#include "korvel/ann/rng.h"

#include <algorithm>
#include <bit>
#include <unordered_set>

namespace korvel {

namespace {

void quarter_round(std::array<uint32_t, 16>& x, size_t a, size_t b, size_t c, size_t d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

// "expand 32-byte k" as little-endian words.
constexpr std::array<uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Up to this many values Floyd's membership test is a scan of what was drawn
// (a graph build's random start draws r + 1 per point, 65 by default).
constexpr uint32_t kScanLimit = 128;

}  // namespace

std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, unsigned rounds) {
  std::array<uint32_t, 16> x = input;
  // One pass is two rounds, first the columns and then the diagonals, so 8 rounds take four
  // passes.
  for (unsigned r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

ChaCha8Rng::ChaCha8Rng(const std::array<uint32_t, 8>& key) {
  for (size_t i = 0; i < 4; ++i) input_[i] = kSigma[i];
  for (size_t i = 0; i < 8; ++i) input_[4 + i] = key[i];
  // Words 12-13: the 64-bit block counter; words 14-15: stream 0.
}

ChaCha8Rng ChaCha8Rng::seed_from_u64(uint64_t seed) {
  std::array<uint32_t, 8> key{};
  uint64_t state = seed;
  for (uint32_t& word : key) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    const auto xorshifted = static_cast<uint32_t>((state ^ (state >> 18)) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return ChaCha8Rng(key);
}

void ChaCha8Rng::refill() {
  block_ = chacha_block(input_, 8);
  // The block is computed before the increment, so the first one uses counter 0; a wrap of the low
  // word carries into word 13.
  if (++input_[12] == 0) ++input_[13];
  next_ = 0;
}

uint32_t ChaCha8Rng::next_u32() {
  if (next_ == 16) refill();
  return block_[next_++];
}

uint32_t ChaCha8Rng::below(uint32_t m) {
  // For m = 5 the shift is 29 and zone is 5 x 2^29 - 1, so each result gets exactly 2^29 accepted
  // words. m must not be 0, which would shift by 32.
  const uint32_t zone = (m << std::countl_zero(m)) - 1;
  for (;;) {
    const uint64_t product = static_cast<uint64_t>(m) * next_u32();
    if (static_cast<uint32_t>(product) <= zone) return static_cast<uint32_t>(product >> 32);
  }
}

void shuffle(ChaCha8Rng& rng, std::span<uint32_t> values) {
  for (size_t i = values.size(); i > 1; --i) {
    // j may equal i - 1, leaving the value in place; excluding that would bias the permutation.
    const uint32_t j = rng.up_to(static_cast<uint32_t>(i - 1));
    std::swap(values[i - 1], values[j]);
  }
}

std::vector<uint32_t> sample_distinct(ChaCha8Rng& rng, uint32_t n, uint32_t m) {
  std::vector<uint32_t> out;
  out.reserve(m);
  std::unordered_set<uint32_t> seen;
  auto drawn = [&](uint32_t v) {
    if (m <= kScanLimit) return std::find(out.begin(), out.end(), v) != out.end();
    return seen.contains(v);
  };
  for (uint64_t j = static_cast<uint64_t>(n) - m; j < n; ++j) {
    const uint32_t t = rng.up_to(static_cast<uint32_t>(j));
    // Earlier picks are all below j, so j is free when t is taken. With n = 5 and m = 3, draws 1,
    // 1, 3 give picks 1, 3, 4.
    const uint32_t pick = drawn(t) ? static_cast<uint32_t>(j) : t;
    out.push_back(pick);
    if (m > kScanLimit) seen.insert(pick);
  }
  // Until here n - 1 can only stand last, since only the final step can pick it.
  shuffle(rng, out);
  return out;
}

}  // namespace korvel
