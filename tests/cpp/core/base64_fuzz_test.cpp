#include "korvel/core/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::base64 {
namespace {

// The strict decoder accepts exactly the encoder's texts: whatever random
// text decodes must encode back to itself, and every encoding decodes.
TEST(Base64Fuzz, RandomTextIsCanonicalOrRejected) {
  std::mt19937_64 rng(99);
  const std::string symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==== \n-_\x80";
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text(rng() % 13, '\0');
    for (auto& ch : text) ch = symbols[rng() % symbols.size()];
    auto r = decode(text);
    if (r) {
      ++accepted;
      ASSERT_EQ(encode(std::span(*r)), text);
    } else {
      ASSERT_FALSE(r.error().to_string().empty());
    }
  }
  EXPECT_GT(accepted, 0);
  for (int iter = 0; iter < 2000; ++iter) {
    std::vector<uint8_t> bytes(rng() % 40);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(decode(encode(std::span(bytes))).value(), bytes);
  }
}

}  // namespace
}  // namespace korvel::base64
