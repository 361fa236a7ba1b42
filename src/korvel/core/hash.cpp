#include "korvel/core/hash.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <xxhash.h>
#include <zlib.h>

#include <array>
#include <bit>
#include <cstring>

namespace korvel {

uint64_t xxh3_64(std::span<const uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

struct Xxh3::State {
  XXH3_state_t* state = XXH3_createState();
  ~State() { XXH3_freeState(state); }
};

Xxh3::Xxh3() : state_(std::make_unique<State>()) { XXH3_64bits_reset(state_->state); }
Xxh3::Xxh3(Xxh3&&) noexcept = default;
Xxh3& Xxh3::operator=(Xxh3&&) noexcept = default;
Xxh3::~Xxh3() = default;

void Xxh3::update(std::span<const uint8_t> bytes) { XXH3_64bits_update(state_->state, bytes.data(), bytes.size()); }

uint64_t Xxh3::digest() const { return XXH3_64bits_digest(state_->state); }

#if defined(__x86_64__)
namespace {

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold16(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

inline __m128i load16(const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }

// Carry-less multiplication folds 64 bytes a round, or 16 below 64 bytes
// (reflected CRC-32 folding constants x^k mod P for k = 4*128+-32/64,
// 128+-32/64, 64, and the Barrett pair). n is a multiple of 16, at least 16.
// Takes and returns the CRC register, that is the complemented CRC value.
__attribute__((target("pclmul,sse4.1"))) uint32_t fold_crc_register(const uint8_t* p, size_t n,
                                                                     uint32_t reg) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i k;
  if (n >= 64) {
    __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
    p += 64;
    n -= 64;
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    for (; n >= 64; p += 64, n -= 64) {
      x1 = fold16(x1, k, load16(p));
      x2 = fold16(x2, k, load16(p + 16));
      x3 = fold16(x3, k, load16(p + 32));
      x4 = fold16(x4, k, load16(p + 48));
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold16(fold16(fold16(x1, k, x2), k, x3), k, x4);
  } else {
    p += 16;
    n -= 16;
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  }
  for (; n >= 16; p += 16, n -= 16) x1 = fold16(x1, k, load16(p));
  // 128 bits to 64, then Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  __m128i r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  r = _mm_clmulepi64_si128(_mm_and_si128(r, low32), k, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, r), 1));
}

bool has_clmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

}  // namespace
#endif

namespace {

// Slicing-by-8 tables of the reflected polynomial: table[k][b] is the
// register after byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_slices() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}
constexpr auto kSlices = make_slices();

// Inputs shorter than a folding step (record tails, short keys) are most
// calls; zlib's entry costs more than their few table steps.
uint32_t short_crc_register(const uint8_t* p, size_t n, uint32_t reg) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      w ^= reg;
      reg = kSlices[7][w & 0xFF] ^ kSlices[6][(w >> 8) & 0xFF] ^ kSlices[5][(w >> 16) & 0xFF] ^
            kSlices[4][(w >> 24) & 0xFF] ^ kSlices[3][(w >> 32) & 0xFF] ^ kSlices[2][(w >> 40) & 0xFF] ^
            kSlices[1][(w >> 48) & 0xFF] ^ kSlices[0][w >> 56];
    }
  }
  for (; n > 0; ++p, --n) reg = kSlices[0][(reg ^ *p) & 0xFF] ^ (reg >> 8);
  return reg;
}

constexpr size_t kShortInput = 16;

}  // namespace

void Crc32::update(std::span<const uint8_t> bytes) {
  // zlib answers a null buffer with the initial value, which would reset a
  // running CRC on an empty fragment.
  if (bytes.empty()) return;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // zlib's table walk runs at a tenth of the folding speed, and a load
  // checksums every WAL record and edge point record.
#if defined(__x86_64__)
  if (n >= 16 && has_clmul()) {
    const size_t folded = n & ~size_t{15};
    crc_ = ~fold_crc_register(p, folded, ~crc_);
    p += folded;
    n -= folded;
    if (n == 0) return;
  }
#endif
  if (n < kShortInput) {
    crc_ = ~short_crc_register(p, n, ~crc_);
    return;
  }
  // crc32_z takes a size_t length, so inputs beyond 4 GiB need no splitting.
  crc_ = static_cast<uint32_t>(crc32_z(crc_, p, n));
}

uint32_t crc32_ieee(std::span<const uint8_t> bytes) {
  Crc32 c;
  c.update(bytes);
  return c.value();
}

}  // namespace korvel
