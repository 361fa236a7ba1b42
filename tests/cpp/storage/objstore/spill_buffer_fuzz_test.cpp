// SpillBuffer: random appends at thresholds on both sides of the write
// buffer read back whole, in pieces and as one map, with and without the
// spool handing its bytes to the device as they come.
#include "korvel/storage/objstore/spill_buffer.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel {
namespace {

TEST(SpillBufferRandom, AppendsReadBackInOrderAtEveryThreshold) {
  std::mt19937_64 rng(8);
  for (uint64_t spill_at : {uint64_t{0}, uint64_t{1}, uint64_t{5000}, uint64_t{300000}, uint64_t{1} << 30}) {
    for (int round = 0; round < 6; ++round) {
      SpillBuffer b(spill_at);
      if (round % 2 == 1) b.write_behind();
      std::string want;
      const int appends = static_cast<int>(rng() % 200);
      for (int i = 0; i < appends; ++i) {
        // Mostly small appends, now and then one larger than the write buffer.
        const size_t n = rng() % 20 == 0 ? rng() % 700000 : rng() % 3000;
        std::string piece(n, '\0');
        for (char& c : piece) c = static_cast<char>(rng());
        ASSERT_TRUE(b.append(piece));
        want += piece;
      }
      EXPECT_EQ(b.size(), want.size());
      EXPECT_EQ(b.spilled(), want.size() > spill_at);
      std::string pieces;
      ASSERT_TRUE(b.for_each_piece([&](std::span<const uint8_t> p) -> Result<void, StorageError> {
        EXPECT_LE(p.size(), size_t{1} << 20);
        pieces.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {};
      }));
      EXPECT_TRUE(pieces == want) << spill_at << " round " << round;
      // Reading back leaves the buffer open for more.
      ASSERT_TRUE(b.append("tail"));
      want += "tail";
      auto whole = std::move(b).finish();
      ASSERT_TRUE(whole) << whole.error().to_string();
      EXPECT_TRUE(whole->view() == want) << spill_at << " round " << round;
    }
  }
}

TEST(SpoolFile, WriteBehindAcrossSeeksKeepsEveryByte) {
  // A spool written from a reserved front, then the front filled in last,
  // as a node locator's record spool is.
  auto spool = SpoolFile::create();
  ASSERT_TRUE(spool) << spool.error().to_string();
  spool->write_behind();
  std::mt19937_64 rng(9);
  const size_t front = 5000;
  std::string want(front, '\0');
  ASSERT_TRUE(spool->seek(front));
  for (int i = 0; i < 40; ++i) {
    std::string piece(rng() % (1 << 20), '\0');
    for (char& c : piece) c = static_cast<char>(rng());
    ASSERT_TRUE(spool->write_all({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}));
    want += piece;
    if (i == 20) {
      // Back to the start and on again past where the hints had got to.
      ASSERT_TRUE(spool->seek(0));
      std::string head(front, 'h');
      ASSERT_TRUE(spool->write_all({reinterpret_cast<const uint8_t*>(head.data()), head.size()}));
      want.replace(0, front, head);
      ASSERT_TRUE(spool->seek(want.size()));
    }
  }
  spool->write_behind_written();
  ASSERT_TRUE(spool->sync());
  std::string got(want.size(), '\0');
  size_t at = 0;
  while (at < got.size()) {
    auto n = spool->read_at(at, {reinterpret_cast<uint8_t*>(got.data()) + at, got.size() - at});
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    at += *n;
  }
  EXPECT_TRUE(got == want);
}

TEST(SpillBuffer, AVisitorsErrorStopsTheReading) {
  SpillBuffer b(0);
  ASSERT_TRUE(b.append(std::string(3 << 20, 'x')));
  int calls = 0;
  auto r = b.for_each_piece([&](std::span<const uint8_t>) -> Result<void, StorageError> {
    ++calls;
    return unexpected(StorageError::invariant("stop"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvel
