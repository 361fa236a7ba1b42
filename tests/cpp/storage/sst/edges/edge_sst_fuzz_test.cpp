// Randomised decoding of edge SSTs: random bytes and mutated valid objects
// (with their checksums repaired so that mutations reach the deeper
// decoders) must fail with an error value, never crash or over-allocate.
#include <gtest/gtest.h>

#include <random>

#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/property_stream.h"
#include "korvel/storage/sst/edges/reader.h"
#include "storage/sst/edges/edge_sst_fixtures.h"

namespace korvel::edges {
namespace {

using namespace testing;

// Builds a valid object of 12 keys with one to five edges each. The partner loop redraws its
// random bound on every pass, and the bound is at least 1, so no key is left without an edge. Even
// seeds turn stream compression on. A refused push or finish gives an empty string, which callers
// must test for.
std::string seed_object(uint64_t seed) {
  std::mt19937_64 rng(seed);
  EdgeSstWriterConfig cfg;
  cfg.properties = {"w"};
  cfg.fence_min_keys = 4;
  cfg.fence_stride = 3;
  cfg.compress_streams = seed % 2 == 0;
  EdgeSstWriter w(cfg);
  uint64_t lsn = 0;
  for (uint64_t k = 0; k < 12; ++k) {
    const uint64_t top = rng() % 2 ? rng() % 8 : rng();
    for (uint64_t p = 0; p < 1 + rng() % 5; ++p) {
      EdgeSstRecord r;
      // Keys are 0, 3, 6 up to 33, so the lookups for 0 to 39 in exercise() hit present keys, the
      // gaps between them and keys past the last.
      r.key_id = id_of(k * 3, 0);
      r.partner = id_of(top, p * 11);
      r.lsn = ++lsn;
      r.tombstone = rng() % 4 == 0;
      r.declared_values = {rng() % 2 ? std::optional<std::string>(std::to_string(lsn)) : std::nullopt};
      if (rng() % 3 == 0) r.overflow_json = "{}";
      if (!w.push_key(std::move(r))) return {};
    }
  }
  auto b = std::move(w).finish();
  return b ? b->bytes.to_string() : std::string();
}

// Recomputes every in-bounds section checksum from the current bytes, then
// the footer checksum.
void repair(std::string& obj) {
  const size_t n = obj.size();
  // Stops below a 64-byte header plus a 20-byte trailer, which also keeps n - 12 from wrapping.
  if (n < 64 + 20) return;
  const auto* p = reinterpret_cast<const uint8_t*>(obj.data());
  const uint32_t footer_len = le::load_u32(p + n - 12);
  // The footer must hold at least the 85-byte fixed tail and the 20-byte trailer, and must fit in
  // the object. Otherwise the subtractions here and in reseal() would wrap.
  if (footer_len < 105 || footer_len > n) return;
  const size_t tail = n - 105;
  const uint32_t count = le::load_u32(p + tail);
  size_t cursor = n - footer_len;
  // An entry takes 29 bytes before its name: 2 + 8 + 8 + 2 + 8 + 1. The count may itself be
  // mutated to a huge value, so the cursor bound is what ends the walk.
  for (uint32_t i = 0; i < count && cursor + 29 <= tail; ++i) {
    const uint64_t off = le::load_u64(p + cursor + 2);
    const uint64_t len = le::load_u64(p + cursor + 10);
    // Comparing len with n - off avoids the sum off + len, which could wrap for a mutated entry.
    // An entry that points outside the object keeps its stored checksum.
    if (off <= n && len <= n - off)
      obj.replace(cursor + 20, 8, le64(xxh3_64(std::string_view(obj).substr(off, len))));
    // The last of the 29 bytes is the name length, so this steps over the name to the next entry.
    cursor += 29 + p[cursor + 28];
  }
  // Must come last, because the footer checksum covers the section checksums just rewritten.
  reseal(obj);
}

// Returns whether the object opened.
bool exercise(const std::string& obj) {
  // Decoded values are thrown away: the calls only have to return, whether with a value or an
  // error.
  auto r = EdgeSst::open(Bytes(obj));
  if (!r) return false;
  (void)r->partners();
  for (uint64_t k = 0; k < 40; ++k) (void)r->partner_block_at(id_of(k, 0));
  (void)r->partner_block_at(r->min_key());
  (void)r->partner_block_at(r->max_key());
  for (uint64_t row = 0; row < 8; ++row) {
    (void)r->per_edge_lsn(row);
    (void)r->per_edge_tombstone(row);
  }
  for (const SectionEntry& e : r->sections())
    if (e.kind == 0x0100) (void)EdgePropertyStream::decode(*r, e.name);
  return true;
}

TEST(EdgeSstFuzz, RandomBytes) {
  std::mt19937_64 rng(21);
  for (int iter = 0; iter < 2000; ++iter) {
    std::string s(rng() % 400, '\0');
    // About a quarter of the bytes are drawn from 0 to 2, so small counts and lengths turn up more
    // often than in uniform noise.
    for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() % 3 : rng());
    if (s.size() >= 64 && rng() % 2) {
      s.replace(0, 8, kHeaderMagic);
      s[8] = 1;
      s[10] = 64;
      s[11] = 0;
      s.replace(12, 4, std::string(4, '\0'));
      s.replace(s.size() - 8, 8, kTrailerMagic);
      // The length is drawn below the object size. A draw under 105 makes repair() return without
      // touching the checksums.
      if (rng() % 2) s.replace(s.size() - 12, 4, le32(static_cast<uint32_t>(rng() % s.size())));
      repair(s);
    }
    exercise(s);
  }
}

TEST(EdgeSstFuzz, MutatedObjects) {
  std::mt19937_64 rng(22);
  std::vector<std::string> seeds;
  for (uint64_t i = 0; i < 4; ++i) seeds.push_back(seed_object(i));
  // An empty seed would make rng() % s.size() below divide by zero.
  for (const auto& s : seeds) ASSERT_FALSE(s.empty());
  int opened = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string s = seeds[rng() % seeds.size()];
    const int mutations = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations; ++m) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
        case 2: s[at] = static_cast<char>(rng() % 2 ? 0 : 0xFF); break;
        // Overwrites a whole 64-bit field's worth of bytes, half the time with a value under 1000
        // that could pass for a real offset or count. Within seven bytes of the end it changes
        // nothing.
        case 3:
          if (at + 8 <= s.size()) s.replace(at, 8, le64(rng() % 2 ? rng() : rng() % 1000));
          break;
      }
    }
    // Truncates after the mutations, since the new length may be 0 and the mutation loop needs a
    // non-empty string.
    if (rng() % 8 == 0) s.resize(rng() % (s.size() + 1));
    // A quarter of the objects keep their stale checksums, so the checksum checks are exercised
    // too.
    if (rng() % 4 != 0) repair(s);
    opened += exercise(s);
  }
  // The repaired checksums let a good share of mutations past the open.
  EXPECT_GT(opened, 400);
}

// A catalog range passes exactly when it holds the object's keys: another
// SST of the same size stored in this one's place is refused, not read.
TEST(EdgeSstFuzz, ListedRangeMustHoldTheKeys) {
  std::mt19937_64 rng(24);
  int refused = 0;
  for (uint64_t seed = 0; seed < 4; ++seed) {
    auto r = EdgeSst::open(Bytes(seed_object(seed)));
    ASSERT_TRUE(r) << r.error().to_string();
    for (int iter = 0; iter < 500; ++iter) {
      // The smallest key is (0, 0), so a low half of 1 or 2 in lo is a near miss that must be
      // refused. The bounds are drawn independently, so lo may also lie above hi.
      const NodeId lo = id_of(rng() % 40, rng() % 2 ? 0 : rng() % 3);
      const NodeId hi = id_of(rng() % 40, rng() % 2 ? 0 : rng() % 3);
      const bool holds = lo <= r->min_key() && r->max_key() <= hi;
      auto checked = r->check_listed_range(lo, hi);
      ASSERT_EQ(checked.has_value(), holds) << lo.to_string() << " " << hi.to_string();
      if (!holds) {
        ++refused;
        EXPECT_TRUE(checked.error().is<StorageError::Corrupted>());
      }
    }
  }
  EXPECT_GT(refused, 100);
}

// Calls the decoders directly, with no checksum or header check in front of them. About a third of
// the bytes are 0x01 or 0x10, the two partner block tags, so that many inputs get past the tag
// check.
TEST(EdgeSstFuzz, SectionDecodersOnRandomBytes) {
  std::mt19937_64 rng(23);
  for (int iter = 0; iter < 5000; ++iter) {
    std::string s(rng() % 64, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 3 == 0 ? (rng() % 2 ? 0x01 : 0x10) : rng());
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    // The position can reach size + 1, so reads that start at the end and beyond it are both
    // covered.
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 2);
    (void)encoding::read_varint(b, pos);
    (void)encoding::decode_partner_block(b, pos);
    (void)encoding::read_offset(b, rng() % 20, 3 + rng() % 4);
  }
}

}  // namespace
}  // namespace korvel::edges
