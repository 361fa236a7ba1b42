/*
 * Damages stored exact node records at random and decodes them, checking that the result is either
 * an Invariant error or a payload as long as its header declares. The seeds come from encode() and
 * cover a tombstone, short, repetitive and noisy payloads. The generator has a fixed seed, so a
 * failing run repeats.
 */
#include "korvel/storage/sst/exact_record.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>

#include "korvel/core/little_endian.h"
#include "korvel/core/zstd_codec.h"

namespace korvel {
namespace {

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string encode(std::optional<std::string_view> payload, uint64_t lsn) {
  std::optional<std::span<const uint8_t>> p;
  if (payload) p = span_of(*payload);
  auto r = ExactNodeRecord::encode(p, NodeId{}, lsn);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

Result<ExactNodeRecord, StorageError> decode(std::string_view stored) {
  return ExactNodeRecord::decode(span_of(stored));
}

TEST(ExactNodeRecordFuzz, DecodeSurvivesMutations) {
  std::mt19937_64 rng(0xe4ac7);
  std::vector<std::string> seeds = {encode(std::nullopt, 5), encode("short", 6),
                                    encode(std::string(3000, 'm'), 7)};
  std::string noisy(500, '\0');
  for (auto& c : noisy) c = static_cast<char>(rng());
  seeds.push_back(encode(noisy, 8));
  for (int iter = 0; iter < 4000; ++iter) {
    std::string s = seeds[rng() % seeds.size()];
    switch (rng() % 3) {
      case 0:
        for (int f = 0; f < 3; ++f)
          if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        // Cuts the record anywhere from empty to full length, which includes cuts inside the
        // 13-byte head.
        s.resize(rng() % (s.size() + 1));
        break;
      default:
        // Aims at the head, where a changed byte alters the encoding, the LSN or the declared
        // length while the body stays intact.
        if (s.size() >= 13) s[rng() % 13] = static_cast<char>(rng());
        break;
    }
    auto r = decode(s);
    if (!r) {
      EXPECT_TRUE(r.error().is<StorageError::Invariant>());
    } else if (r->payload) {
      EXPECT_EQ(r->payload->size(), le::load_u32(reinterpret_cast<const uint8_t*>(s.data()) + 9));
    }
  }
}

}  // namespace
}  // namespace korvel
