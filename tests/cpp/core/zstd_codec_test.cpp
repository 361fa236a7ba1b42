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

constexpr size_t kNoLimit = SIZE_MAX;

TEST(Zstd, RoundTripAtSeveralLevels) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{300000}}) {
    std::string in = sample_text(n);
    for (int level : {1, 3, 6, 19}) {
      auto packed = compress(in, level);
      ASSERT_TRUE(packed.has_value()) << packed.error().message;
      auto back = decompress(*packed, kNoLimit);
      ASSERT_TRUE(back.has_value()) << back.error().message;
      EXPECT_EQ(*back, in) << "size " << n << " level " << level;
    }
  }
}

TEST(Zstd, ConcatenatedFramesDecodeBackToBack) {
  std::string a = sample_text(5000), b = "second frame", c;
  std::string stream = *compress(a, 3) + *compress(b, 1) + *compress(c, 1);
  // A skippable frame (magic 0x184D2A50, 4-byte length) is passed over.
  std::string skippable("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  stream += skippable + *compress(a, 1);
  auto out = decompress(stream, kNoLimit);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, a + b + c + a);
}

TEST(Zstd, EmptyInputIsEmptyOutput) {
  auto out = decompress(std::string_view(), 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

TEST(Zstd, OutputLimit) {
  std::string in(100000, 'z');
  std::string packed = *compress(in, 3);
  EXPECT_EQ(decompress(packed, in.size()).value(), in);
  EXPECT_EQ(decompress(packed, in.size() - 1).error().message,
            "decompressed size exceeds the limit of 99999 bytes");
  EXPECT_EQ(decompress(packed, 0).error().message, "decompressed size exceeds the limit of 0 bytes");
  // The limit applies to the sum over frames.
  std::string two = packed + packed;
  EXPECT_EQ(decompress(two, 2 * in.size()).value().size(), 2 * in.size());
  EXPECT_EQ(decompress(two, 2 * in.size() - 1).error().message,
            "decompressed size exceeds the limit of 199999 bytes");
  // Frames that produce nothing still decode at the limit.
  std::string tail = packed + *compress(std::string_view(), 1);
  EXPECT_EQ(decompress(tail, in.size()).value(), in);
}

TEST(Zstd, CorruptInputErrors) {
  std::string packed = *compress(sample_text(20000), 3);
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {packed.substr(0, packed.size() - 1), "incomplete frame"},
      {packed.substr(0, 3), "incomplete frame"},
      {packed + packed.substr(0, 10), "incomplete frame"},
      {"not zstd at all", "Unknown frame descriptor"},
      {packed + "x", "Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    auto out = decompress(c.input, kNoLimit);
    ASSERT_FALSE(out.has_value()) << c.message;
    EXPECT_EQ(out.error().message, c.message) << c.input.size();
    // The thread's decoder is reused: a failure midway must not leak into
    // the next call.
    auto after = decompress(packed, kNoLimit);
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(*after, sample_text(20000));
  }
}

}  // namespace
}  // namespace korvel::zstd
