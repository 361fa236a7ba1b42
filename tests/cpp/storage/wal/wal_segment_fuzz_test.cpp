#include "korvel/storage/wal/wal_segment.h"

#include <gtest/gtest.h>

#include <random>

#include "korvel/core/hash.h"

namespace korvel::wal {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

std::string le32(uint32_t v) { return bytes({int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255), int(v >> 24)}); }
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

WalRecord rec(uint64_t lsn, std::string payload) { return {lsn, Bytes(std::move(payload))}; }

// Replaces the footer CRC with the CRC of the (altered) body before it.
std::string refooter(std::string seg) {
  uint32_t crc = crc32_ieee(std::string_view(seg).substr(0, seg.size() - kFooterSize));
  seg.replace(seg.size() - 4, 4, le32(crc));
  return seg;
}

// A segment written piece by piece, through buffers of any size, is the
// format's bytes; its layout and digest are those of those bytes.
TEST(WalSegmentFuzz, FramedPiecesAreTheFormatsBytes) {
  std::mt19937_64 rng(23);
  auto random_records = [&](size_t target) {
    std::vector<WalRecord> records;
    size_t total = 0;
    for (uint64_t lsn = 5; total < target; ++lsn) {
      const size_t len = rng() % 40 == 0 ? rng() % 200000 : rng() % 7 == 0 ? 0 : rng() % 3000;
      std::string payload(len, '\0');
      for (auto& ch : payload) ch = static_cast<char>(rng());
      total += kRecordFramingSize + len;
      records.push_back(rec(lsn, std::move(payload)));
    }
    return records;
  };
  const std::vector<std::vector<WalRecord>> sets = {
      {}, {rec(7, "hi")}, {rec(9, ""), rec(10, ""), rec(11, "x")}, random_records(300000),
      random_records(size_t{12} << 20),  // checksummed by several threads
  };
  for (const auto& records : sets) {
    SCOPED_TRACE(records.size());
    // The format spelled out by hand.
    std::string want = "QZWL" + bytes({1, 0, 0, 0}) + le32(static_cast<uint32_t>(records.size())) +
                       le64(records.empty() ? 0 : records.front().lsn);
    for (const auto& r : records) {
      want += le32(static_cast<uint32_t>(r.payload.size())) + le32(crc32_ieee(le64(r.lsn) + r.payload.to_string())) +
              le64(r.lsn) + r.payload.to_string();
    }
    want += "QZEL" + le32(crc32_ieee(want));

    const SegmentLayout layout = layout_segment(records);
    EXPECT_EQ(layout.size, want.size());
    EXPECT_EQ(layout.body_crc, crc32_ieee(std::string_view(want).substr(0, want.size() - kFooterSize)));
    EXPECT_EQ(segment_digest(records, layout), xxh3_64(want));
    for (size_t max_piece : {size_t{1}, size_t{7}, size_t{16}, size_t{4096}, size_t{1} << 22}) {
      SegmentFramer framer(records, layout);
      std::string got;
      std::string buf(max_piece, '\0');
      for (;;) {
        const size_t ask = 1 + rng() % max_piece;
        ASSERT_EQ(framer.remaining(), want.size() - got.size());
        const size_t n = framer.fill(std::span<char>(buf.data(), ask));
        if (n == 0) break;
        ASSERT_LE(n, ask);
        got.append(buf, 0, n);
        if (max_piece == 1 && got.size() > 4096) break;  // byte by byte: the head is enough
      }
      ASSERT_TRUE(got == want.substr(0, got.size())) << "pieces of at most " << max_piece;
      if (max_piece != 1 || want.size() <= 4096) ASSERT_EQ(got.size(), want.size());
    }
    ASSERT_TRUE(encode_segment(records) == want);
  }
}

// Every single-byte change, cut or extension of a valid segment is refused
// (CRC-32 catches any error burst up to 32 bits); random bodies are refused
// without a crash or an allocation sized by their count field.
TEST(WalSegmentFuzz, RandomCorruptionIsRefused) {
  std::mt19937_64 rng(4242);
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<WalRecord> records;
    uint64_t lsn = rng() % 1000;
    for (int i = 0, n = rng() % 5; i < n; ++i) {
      std::string p(rng() % 40, '\0');
      for (auto& ch : p) ch = static_cast<char>(rng());
      records.push_back(rec(lsn++, std::move(p)));
    }
    const std::string seg = encode_segment(records);
    ASSERT_EQ(decode_segment(1, Bytes(seg)).value().records, records);

    std::string bad = seg;
    switch (rng() % 4) {
      case 0: bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255); break;
      case 1: bad.resize(rng() % bad.size()); break;
      case 2: bad.insert(rng() % (bad.size() + 1), 1 + rng() % 20, static_cast<char>(rng())); break;
      case 3: {
        // Damage that keeps the footer CRC valid, so the structural checks run.
        size_t at = rng() % (bad.size() - kFooterSize);
        bad[at] ^= static_cast<char>(1 + rng() % 255);
        bad = refooter(bad);
        break;
      }
    }
    auto r = decode_segment(77, Bytes(bad));
    if (r.has_value()) {
      // Only header fields that are never validated may change silently.
      std::string diff_free = bad;
      diff_free.replace(6, 2, seg.substr(6, 2));
      diff_free.replace(12, 8, seg.substr(12, 8));
      if (diff_free[4] == 0) diff_free[4] = 1;
      ASSERT_EQ(refooter(diff_free), seg);
      ASSERT_EQ(r->records, records);
    } else {
      const auto* c = r.error().get_if<StorageError::Corrupted>();
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(c->path, "wal#77");
    }
  }
  for (int iter = 0; iter < 3000; ++iter) {
    std::string body(rng() % 80, '\0');
    for (auto& ch : body) ch = static_cast<char>(rng());
    if (body.size() >= 28 && rng() % 2) {
      body.replace(0, 4, "QZWL");
      body.replace(body.size() - 8, 4, "QZEL");
      body = refooter(body);
    }
    auto r = decode_segment(1, Bytes(body));
    if (!r) {
      ASSERT_TRUE(r.error().is<StorageError::Corrupted>());
    }
  }
}

}  // namespace
}  // namespace korvel::wal
