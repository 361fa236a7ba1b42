#include "korvel/core/part_digests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "korvel/core/hash.h"

namespace korvel {
namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The digests of `parts` parts cut at ceil(size / parts), computed plainly.
std::vector<uint64_t> reference(std::span<const uint8_t> bytes, size_t parts) {
  const size_t length = (bytes.size() + parts - 1) / parts;
  std::vector<uint64_t> out;
  for (size_t at = 0; out.size() < parts; at += length)
    out.push_back(xxh3_64(bytes.subspan(at, std::min(length, bytes.size() - at))));
  return out;
}

TEST(PartDigests, CountFollowsSize) {
  const uint64_t mib4 = kDigestPartBytes;
  const std::pair<uint64_t, size_t> cases[] = {
      {0, 1}, {1, 1}, {mib4, 1}, {mib4 + 1, 2}, {10 * mib4, 10}, {64 * mib4, 64}, {1000 * mib4, 64}};
  for (const auto& [size, parts] : cases) EXPECT_EQ(digest_part_count(size), parts) << size;
}

TEST(PartDigests, PartsAreTheDigestsOfEqualCuts) {
  const std::vector<uint8_t> bytes = random_bytes(2 * kDigestPartBytes + 12345, 1);
  const std::vector<uint64_t> parts = xxh3_parts(bytes);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts, reference(bytes, 3));
  EXPECT_TRUE(matches_xxh3_parts(bytes, parts));
}

// Any count that cuts the bytes into non-empty parts is checked as recorded;
// a changed byte in any part, or a count that cannot cut them, fails.
TEST(PartDigests, ChecksEveryPartAndRefusesImpossibleCounts) {
  const std::vector<uint8_t> bytes = random_bytes(1000, 2);
  for (size_t parts : {1u, 2u, 7u, 31u, 1000u}) {
    SCOPED_TRACE(parts);
    const std::vector<uint64_t> digests = reference(bytes, parts);
    EXPECT_TRUE(matches_xxh3_parts(bytes, digests));
    const size_t length = (bytes.size() + parts - 1) / parts;
    for (size_t at = 0; at < bytes.size(); at += length) {
      std::vector<uint8_t> bad = bytes;
      bad[std::min(at + (length - 1) / 2, bytes.size() - 1)] ^= 0x10;
      EXPECT_FALSE(matches_xxh3_parts(bad, digests)) << at;
    }
    std::vector<uint8_t> shorter(bytes.begin(), bytes.end() - 1);
    EXPECT_FALSE(matches_xxh3_parts(shorter, digests));
  }
  // 10 bytes in 4 parts of 3: the last holds one byte; 9 bytes would leave
  // the fourth part empty, and 1001 parts would leave one empty.
  const std::vector<uint8_t> ten = random_bytes(10, 3);
  EXPECT_TRUE(matches_xxh3_parts(ten, reference(ten, 4)));
  const std::vector<uint8_t> nine(ten.begin(), ten.end() - 1);
  EXPECT_FALSE(matches_xxh3_parts(nine, std::vector<uint64_t>(4, 0)));
  EXPECT_FALSE(matches_xxh3_parts(bytes, std::vector<uint64_t>(1001, 0)));
  EXPECT_FALSE(matches_xxh3_parts(bytes, {}));
  const std::vector<uint8_t> none;
  EXPECT_TRUE(matches_xxh3_parts(none, std::vector<uint64_t>{xxh3_64(none)}));
  EXPECT_FALSE(matches_xxh3_parts(none, std::vector<uint64_t>{xxh3_64(none), xxh3_64(none)}));
}

}  // namespace
}  // namespace korvel
