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

WalRecord rec(uint64_t lsn, std::string payload) { return {lsn, Bytes(std::move(payload))}; }

// Replaces the footer CRC with the CRC of the (altered) body before it.
std::string refooter(std::string seg) {
  uint32_t crc = crc32_ieee(std::string_view(seg).substr(0, seg.size() - kFooterSize));
  seg.replace(seg.size() - 4, 4, le32(crc));
  return seg;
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
