/*
 * Checks that a UUID survives parsing and printing, with capitals accepted but lower case written,
 * that raw input needs exactly 16 bytes, and that version 7 values carry their marks and keep
 * rising.
 */
#include "korvel/core/uuid.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korvel {
namespace {

TEST(Uuid, TextRoundTrip) {
  auto u = parse_uuid("00112233-4455-6677-8899-AABBCCDDEEFF");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->bytes[0], 0x00);
  EXPECT_EQ(u->bytes[15], 0xff);
  EXPECT_EQ(u->to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Uuid, FromBytes) {
  EXPECT_EQ(uuid_from_bytes(std::string(16, '\x01'))->bytes[7], 1);
  for (size_t n : {0u, 15u, 17u}) {
    EXPECT_EQ(uuid_from_bytes(std::string(n, 'a')).error(),
              "UUID parsing failed: invalid length: expected 16 bytes, found " + std::to_string(n));
  }
}

TEST(Uuid, NewV7Layout) {
  // Taken before the first UUID is made, so it is a lower bound for their timestamps.
  auto now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  Uuid prev = Uuid::new_v7();
  for (int i = 0; i < 10000; ++i) {
    Uuid u = Uuid::new_v7();
    // The high half of byte 6 holds the version, the top two bits of byte 8 the variant.
    EXPECT_EQ(u.bytes[6] >> 4, 7);
    EXPECT_EQ(u.bytes[8] >> 6, 0b10);
    EXPECT_LT(prev, u);
    prev = u;
  }
  uint64_t ms = 0;
  // The first six bytes are the milliseconds, highest byte first.
  for (int i = 0; i < 6; ++i) ms = ms << 8 | prev.bytes[i];
  // The counter may carry into the millisecond field; it never runs far ahead.
  EXPECT_GE(ms, now_ms);
  EXPECT_LT(ms, now_ms + 60'000);
}

}  // namespace
}  // namespace korvel
