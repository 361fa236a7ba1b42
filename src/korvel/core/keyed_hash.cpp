#include "korvel/core/keyed_hash.h"

#include <sys/random.h>
#include <xxhash.h>

#include <chrono>
#include <cstdint>

namespace korvel {
namespace {

uint64_t draw_seed() noexcept {
  uint64_t seed = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
  }
  // Without the OS source, the clock and this process's address layout still
  // differ between runs.
  const uint64_t t = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t a = reinterpret_cast<uintptr_t>(&seed);
  const uint64_t parts[2] = {t, a};
  return XXH3_64bits(parts, sizeof parts);
}

}  // namespace

uint64_t keyed_hash_seed() noexcept {
  static const uint64_t seed = draw_seed();
  return seed;
}

uint64_t keyed_hash_bytes(const void* data, size_t len) noexcept {
  return XXH3_64bits_withSeed(data, len, keyed_hash_seed());
}

}  // namespace korvel
