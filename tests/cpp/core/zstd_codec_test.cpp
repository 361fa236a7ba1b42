/*
 * Checks the zstd wrapper on whole strings, through compress and decompress, and in pieces,
 * through compress_to, Compressor and Decompressor. The one-shot compress is the yardstick: the
 * other compressors must write the same bytes at the same level, and Decompressor must return what
 * went into it. Frames are joined by plain string concatenation, since decoding runs through them
 * in a row. Failures come back as error values whose messages the tests compare.
 */
#include "korvel/core/zstd_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::zstd {
namespace {

std::string sample_text(size_t n) {
  std::string s;
  s.reserve(n);
  // The fixed seed makes the text depend on n alone. CorruptInputErrors relies on this when it
  // calls again with 20000 to get the text it expects.
  std::mt19937_64 rng(7);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon "};
  while (s.size() < n) s += words[rng() % 5];
  // The last word may run past n, so the surplus is cut off.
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
  // c stays empty, which puts a frame without content in the middle of the stream.
  std::string a = sample_text(5000), b = "second frame", c;
  std::string stream = *compress(a, 3) + *compress(b, 1) + *compress(c, 1);
  // A skippable frame (magic 0x184D2A50, 4-byte length) is passed over.
  std::string skippable("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  // The skippable frame is 4 bytes of magic, 4 of length (3, lowest byte first) and 3 of payload.
  // The explicit 11 is needed because a C string would end at the first zero byte.
  stream += skippable + *compress(a, 1);
  auto out = decompress(stream, kNoLimit);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, a + b + c + a);
}

TEST(Zstd, EmptyInputIsEmptyOutput) {
  // No bytes at all count as zero frames, which succeeds even with a limit of 0.
  auto out = decompress(std::string_view(), 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

TEST(Zstd, OutputLimit) {
  std::string in(100000, 'z');
  std::string packed = *compress(in, 3);
  // The limit is inclusive: 100000 bytes fit a limit of 100000 and fail at 99999.
  EXPECT_EQ(decompress(packed, in.size()).value(), in);
  EXPECT_EQ(decompress(packed, in.size() - 1).error().message,
            "decompressed size exceeds the limit of 99999 bytes");
  EXPECT_EQ(decompress(packed, 0).error().message, "decompressed size exceeds the limit of 0 bytes");
  // The limit applies to the sum over frames.
  std::string two = packed + packed;
  EXPECT_EQ(decompress(two, 2 * in.size()).value().size(), 2 * in.size());
  // Either frame alone would fit in 199999 bytes; it is the running total that goes over.
  EXPECT_EQ(decompress(two, 2 * in.size() - 1).error().message,
            "decompressed size exceeds the limit of 199999 bytes");
  // Frames that produce nothing still decode at the limit.
  std::string tail = packed + *compress(std::string_view(), 1);
  // The first frame has used up the whole limit when the empty one is reached, and having no room
  // left is not an error by itself.
  EXPECT_EQ(decompress(tail, in.size()).value(), in);
}

TEST(Zstd, CorruptInputErrors) {
  std::string packed = *compress(sample_text(20000), 3);
  // Input that stops inside a frame, be it the first or the second, is an incomplete frame. Bytes
  // that cannot start a frame get the other message, even a single x after a good one.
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

// Stored streams are compressed in pieces and must still be the frames a
// one-shot call writes: sizes around the block (128 KiB) and window (2 MiB
// at level 3) boundaries, text and incompressible bytes.
TEST(Zstd, CompressToWritesTheOneShotFrame) {
  std::mt19937_64 rng(3);
  // 131073 is one byte more than 128 KiB, and 2200000 lies just beyond 2 MiB (2097152).
  for (size_t n : {size_t{0}, size_t{1}, size_t{131073}, size_t{2200000}, size_t{5000000}}) {
    for (bool text : {true, false}) {
      std::string in = sample_text(n);
      if (!text)
        for (char& c : in) c = static_cast<char>(rng());
      for (int level : {1, 3}) {
        std::string pieces;
        size_t calls = 0;
        auto done = compress_to({reinterpret_cast<const uint8_t*>(in.data()), in.size()}, level,
                                [&](std::span<const uint8_t> p) {
                                  EXPECT_LE(p.size(), size_t{1} << 20);
                                  pieces.append(reinterpret_cast<const char*>(p.data()), p.size());
                                  ++calls;
                                  // True asks for more; the sink near the end of the test returns
                                  // false and makes the call fail.
                                  return true;
                                });
        ASSERT_TRUE(done) << done.error().message;
        // Comparing inside EXPECT_TRUE keeps megabytes of binary out of a failure message.
        EXPECT_TRUE(pieces == *compress(in, level)) << "size " << n << " level " << level;
        // A piece holds at most 1 MiB, so a longer frame cannot arrive in one call.
        if (pieces.size() > (size_t{1} << 20)) EXPECT_GT(calls, 1u);
      }
    }
  }
  // Even empty input produces a frame, so the sink is called and has something to refuse.
  auto refused = compress_to({}, 3, [](std::span<const uint8_t>) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "compressed output refused by its sink");
}

// Appending keeps what the string held and adds the frame compress()
// writes, from a context that has compressed other inputs before.
TEST(Zstd, CompressAppendAddsTheOneShotFrame) {
  std::mt19937_64 rng(4);
  Compressor reused;
  for (size_t n : {size_t{0}, size_t{1}, size_t{900}, size_t{131073}}) {
    for (size_t kept : {size_t{0}, size_t{13}, size_t{5000}}) {
      std::string in = sample_text(n);
      if (rng() % 2)
        for (char& c : in) c = static_cast<char>(rng());
      const std::string prefix(kept, 'p');
      std::string out = prefix;
      ASSERT_TRUE(reused.compress_append({reinterpret_cast<const uint8_t*>(in.data()), in.size()}, 1, out));
      EXPECT_TRUE(out == prefix + *compress(in, 1)) << "size " << n << " kept " << kept;
    }
  }
}

TEST(Zstd, DecompressorReadsFramesInPieces) {
  const std::string a = sample_text(700000), b = sample_text(1234);
  const std::string frames = *compress(a, 3) + *compress(b, 1);
  // The output is 700000 + 1234 = 701234 bytes, so a piece of 1 MiB is already short on the first
  // read.
  for (size_t piece : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
    Decompressor d({reinterpret_cast<const uint8_t*>(frames.data()), frames.size()});
    std::string out, buf(piece, '\0');
    for (;;) {
      auto n = d.read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
      ASSERT_TRUE(n) << n.error().message;
      // With pieces of 1 byte no read is ever short, so the end shows up only as 0.
      if (*n == 0) break;
      // Short reads come only at the end.
      out.append(buf, 0, *n);
      if (*n < piece) {
        // Reading on after the end gives 0 again, not an error.
        EXPECT_EQ(*d.read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}), 0u);
        break;
      }
    }
    EXPECT_TRUE(out == a + b) << piece;
  }
  const std::string cut = frames.substr(0, frames.size() - 3);
  Decompressor d({reinterpret_cast<const uint8_t*>(cut.data()), cut.size()});
  std::string buf(1 << 20, '\0');
  // Starts at 1 just to enter the loop. Reading goes on because good data may come out before the
  // cut is noticed; an end reported as 0 would fail the assertion below.
  Result<size_t, ZstdError> n = size_t{1};
  while (n && *n > 0) n = d.read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "incomplete frame");
}

}  // namespace
}  // namespace korvel::zstd
