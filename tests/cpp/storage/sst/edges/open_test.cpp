// EdgeSst::open: every structural check with its exact message, in the
// order the checks run, and the reservation bounds on stored counts.
#include <gtest/gtest.h>

#include <functional>

#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/reader.h"
#include "storage/sst/edges/edge_sst_fixtures.h"

namespace korvel::edges {
namespace {

using namespace testing;

// Damages edge SST images in small ways and compares the text from EdgeSst::open with the exact
// message expected, or with "ok". Images come from sample_object(), whose bytes the put and tail
// helpers overwrite, and from minimal(), a RawSst that with() alters before assemble() lays it
// out. A footer edit needs reseal() afterwards, or the checksum error hides the check under test;
// a header edit needs none.
std::string open_text(const std::string& obj) { return error_text(EdgeSst::open(Bytes(obj))); }

std::string put8(std::string s, size_t at, uint8_t v) {
  s[at] = static_cast<char>(v);
  return s;
}
std::string put16(std::string s, size_t at, uint16_t v) { return s.replace(at, 2, le16(v)); }
std::string put32(std::string s, size_t at, uint32_t v) { return s.replace(at, 4, le32(v)); }
std::string put64(std::string s, size_t at, uint64_t v) { return s.replace(at, 8, le64(v)); }

// Sets a tail field of a valid object and reseals its footer.
std::string tail32(const std::string& obj, size_t field, uint32_t v) {
  // Fields are counted from the start of the tail: 0 is the u32 section count, 12 the u64
  // edge_count and 20 the offsets_bits byte.
  std::string s = put32(obj, tail_at(obj) + field, v);
  reseal(s);
  return s;
}
std::string tail8(const std::string& obj, size_t field, uint8_t v) {
  std::string s = put8(obj, tail_at(obj) + field, v);
  reseal(s);
  return s;
}
std::string tail64(const std::string& obj, size_t field, uint64_t v) {
  std::string s = put64(obj, tail_at(obj) + field, v);
  reseal(s);
  return s;
}

// The four mandatory sections of a one-key, one-partner SST.
RawSst minimal() {
  RawSst s;
  // From byte 64 the bodies take 16, 6, 18 and 8 bytes, so sections start at 64, 80, 86 and 104
  // and the footer at 112; the messages in SectionTableChecks quote these numbers. Section 2 holds
  // two 3-byte little-endian offsets, 0 and 18, the start and end of the only partner block.
  s.sections = {
      {1, "", raw(id_of(1, 1))},
      {2, "", bytes({0, 0, 0, 18, 0, 0})},
      {3, "", bytes({1, 0x10}) + raw(id_of(2, 2))},
      {4, "", le64(42)},
  };
  s.tail.key_count = 1;
  s.tail.edge_count = 1;
  s.tail.min_key = s.tail.max_key = id_of(1, 1);
  s.tail.min_lsn = s.tail.max_lsn = 42;
  return s;
}

std::string with(std::function<void(RawSst&)> change) {
  RawSst s = minimal();
  // Runs before assemble(), which fills in each offset, length and checksum a section leaves
  // unset. A replaced body thus gets a matching checksum, while an explicit value is written as
  // given, even a wrong one.
  change(s);
  return assemble(s);
}

TEST(EdgeSstOpen, ValidObjectsOpen) {
  const std::string base = sample_object();
  ASSERT_FALSE(base.empty());
  auto r = EdgeSst::open(Bytes(base));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->key_count(), 3u);
  EXPECT_EQ(r->edge_count(), 6u);
  // Running totals with a leading 0, so three keys give four entries: the keys have 1, 2 and 3
  // edges, and the last entry must equal edge_count, 6.
  EXPECT_EQ(r->degrees(), (std::vector<uint64_t>{0, 1, 3, 6}));
  EXPECT_EQ(r->sections().size(), 6u);
  EXPECT_EQ(r->flags(), kFlagHasProperties | kFlagHasTombstones);
  EXPECT_EQ(r->min_lsn(), 10u);
  EXPECT_EQ(r->max_lsn(), 15u);
  EXPECT_EQ(r->fence(), nullptr);
  EXPECT_EQ(open_text(assemble(minimal())), "ok");
}

TEST(EdgeSstOpen, ChecksInOrder) {
  const std::string base = sample_object();
  const size_t n = base.size();
  // The trailer holds the checksum at n - 20, footer_len at n - 12 and the magic at the end.
  // footer_len counts the trailer too, so the section table begins at n - footer_len.
  const size_t footer_len = le::load_u32(reinterpret_cast<const uint8_t*>(base.data()) + n - 12);
  const size_t t = tail_at(base);
  // A table entry takes 29 fixed bytes plus its name, here 29 + 15 = 44. With the count lowered by
  // one, parsing stops that far before the tail.
  const size_t last_entry = 29 + std::string("__overflow_json").size();
  // 104 less the 20-byte trailer leaves 84 bytes, too few for the tail. The reseal lets the object
  // pass the checksum and reach the size check.
  std::string footer_too_small = put32(base, n - 12, 104);
  reseal(footer_too_small);

  // The full text in want also proves which check answered first. The footer_len cases sit on both
  // sides of each bound: 19 is under the trailer size, while 20 passes that check and fails on the
  // checksum; N passes the file size check and N + 1 doesn't.
  struct Case {
    std::string name;
    std::string obj;
    std::string want;
  } cases[] = {
      {"63 bytes", base.substr(0, 63), corrupted_text("edge SST header truncated (63 bytes)")},
      {"0 bytes", "", corrupted_text("edge SST header truncated (0 bytes)")},
      {"header only", base.substr(0, 64), corrupted_text("edge SST footer magic mismatch")},
      {"header magic", put8(base, 7, 1), corrupted_text("edge SST header magic mismatch")},
      {"format_major", put8(base, 8, 2), corrupted_text("unsupported edge SST format_major=2")},
      {"format_minor", put8(base, 9, 7), "ok"},
      {"header_size", put16(base, 10, 65), corrupted_text("edge SST header_size=65 != 64")},
      {"flags 15", put32(base, 12, 15), "ok"},
      {"flags 16", put32(base, 12, 16),
       corrupted_text("edge SST sets unknown reserved flag bits in 0x00000010")},
      {"flags high", put32(base, 12, 0x80000003),
       corrupted_text("edge SST sets unknown reserved flag bits in 0x80000003")},
      {"trailer magic", put8(base, n - 1, 0xEE), corrupted_text("edge SST footer magic mismatch")},
      {"footer_len N+1", put32(base, n - 12, static_cast<uint32_t>(n + 1)),
       corrupted_text("footer_len " + std::to_string(n + 1) + " exceeds file size " +
                      std::to_string(n))},
      {"footer_len N", put32(base, n - 12, static_cast<uint32_t>(n)),
       corrupted_text("edge SST footer xxhash mismatch")},
      {"footer_len 19", put32(base, n - 12, 19),
       corrupted_text("footer_len 19 is smaller than the 20-byte trailer")},
      {"footer_len 0", put32(base, n - 12, 0),
       corrupted_text("footer_len 0 is smaller than the 20-byte trailer")},
      {"footer_len 20", put32(base, n - 12, 20), corrupted_text("edge SST footer xxhash mismatch")},
      {"table byte", put8(base, n - footer_len + 3, 0x77),
       corrupted_text("edge SST footer xxhash mismatch")},
      {"checksum", put8(base, n - 20, base[n - 20] ^ 1),
       corrupted_text("edge SST footer xxhash mismatch")},
      {"footer 104", footer_too_small,
       corrupted_text("footer body too small to contain the fixed tail")},
      {"count + 1", tail32(base, 0, 7), corrupted_text("section table ended before declared count")},
      {"count - 1", tail32(base, 0, 5),
       corrupted_text("section table ended at " + std::to_string(t - last_entry) + ", expected " +
                      std::to_string(t))},
      {"count max", tail32(base, 0, UINT32_MAX),
       corrupted_text("section table ended before declared count")},
      {"offsets_bits 16", tail8(base, 20, 16),
       invariant_text("unsupported offsets_bits=16; expected one of 24/32/40/48")},
      {"edge_count", tail64(base, 12, 5),
       corrupted_text("edge SST cumulative degrees (6) disagree with footer.edge_count (5)")},
  };
  for (const auto& c : cases) EXPECT_EQ(open_text(c.obj), c.want) << c.name;
}

TEST(EdgeSstOpen, SectionTableChecks) {
  // Where two checks could fail, want fixes the winner: entry 1 at offset 10 is unsorted and also
  // below 64, and the sort error is reported. Kinds 1, 9 and 0x0101 have their checksums verified
  // at open; 0x0100 opens with a wrong one.
  struct Case {
    std::string name;
    std::string obj;
    std::string want;
  } cases[] = {
      {"name not utf-8", with([](RawSst& s) { s.sections[3].name = "\xff"; }),
       corrupted_text("section entry name not utf-8: invalid utf-8 sequence of 1 bytes from index 0")},
      {"name incomplete", with([](RawSst& s) { s.sections[1].name = "ab\xe2\x82"; }),
       corrupted_text("section entry name not utf-8: incomplete utf-8 byte sequence from index 2")},
      {"name truncated",
       with([](RawSst& s) {
         // Four entries exist and a fifth is declared. The suffix supplies its 29 fixed bytes, the
         // last of which announces a 255-byte name that doesn't follow.
         s.section_count = 5;
         s.table_suffix = std::string(28, '\0') + bytes({255});
       }),
       corrupted_text("section entry name truncated")},
      {"no sections", with([](RawSst& s) { s.sections.clear(); }),
       corrupted_text("edge SST missing mandatory section kind 0x0001")},
      {"missing partners", with([](RawSst& s) { s.sections.erase(s.sections.begin() + 2); }),
       corrupted_text("edge SST missing mandatory section kind 0x0003")},
      {"starts at 63", with([](RawSst& s) { s.sections[0].offset = 63; }),
       corrupted_text("section '' [63, 79) outside of file body [64, 112)")},
      {"past footer", with([](RawSst& s) { s.sections[3].length = 9; }),
       corrupted_text("section '' [104, 113) outside of file body [64, 112)")},
      {"overflow",
       with([](RawSst& s) {
         // UINT64_MAX + 2 wraps to 1, an end that would seem to lie inside the file, so the sum
         // itself is tested for overflow.
         s.sections.push_back({9, "x", "", kCodecRaw, UINT64_MAX, 2});
       }),
       corrupted_text("section 'x' offset+length overflow")},
      {"unsorted before bounds",
       with([](RawSst& s) { s.sections[1].offset = 10; }),
       corrupted_text("section table not sorted by offset: entry 1 at 10 precedes entry 0 at 64")},
      {"overlap",
       with([](RawSst& s) {
         // key_ids fills [64, 80), so 79 overlaps it by one byte while still sorting after 64.
         s.sections[1].offset = 79;
         s.sections[1].name = "o";
       }),
       corrupted_text("section 'o' overlaps a prior section: starts at 79 but body before it ends at 80")},
      {"key_ids checksum", with([](RawSst& s) { s.sections[0].xxh3 = 1; }),
       corrupted_text("section '' (kind 0x0001) xxhash mismatch")},
      {"unknown kind checksum", with([](RawSst& s) { s.sections.push_back({9, "n", "abc", 0, {}, {}, 5}); }),
       corrupted_text("section 'n' (kind 0x0009) xxhash mismatch")},
      {"kind 0x0101 checksum",
       with([](RawSst& s) { s.sections.push_back({0x0101, "n", "abc", 0, {}, {}, 5}); }),
       corrupted_text("section 'n' (kind 0x0101) xxhash mismatch")},
      {"stream checksum is lazy",
       with([](RawSst& s) { s.sections.push_back({0x0100, "w", "abc", 1, {}, {}, 5}); }), "ok"},
      {"unknown kind placed and ignored",
       with([](RawSst& s) { s.sections.push_back({9, "n", "abc"}); }), "ok"},
      {"fence short", with([](RawSst& s) { s.sections.push_back({6, "", "1234567"}); }),
       corrupted_text("fence index header truncated (7 bytes)")},
      {"fence size",
       with([](RawSst& s) {
         // One entry needs 32 bytes: two u32 values, the second being the entry count, then a
         // 16-byte id and a u64. The next case needs 64-bit arithmetic: 8 + 24 * 4294967295 =
         // 103079215088.
         s.sections.push_back({6, "", le32(256) + le32(1) + raw(id_of(1, 1)) + le64(0) + "12345678"});
       }),
       corrupted_text("fence index size mismatch: expected 32, got 40")},
      {"fence count huge",
       with([](RawSst& s) { s.sections.push_back({6, "", le32(256) + le32(UINT32_MAX)}); }),
       corrupted_text("fence index size mismatch: expected 103079215088, got 8")},
      {"key_count 0",
       with([](RawSst& s) {
         s.tail.key_count = 0;
         s.tail.edge_count = 3;
       }),
       corrupted_text("edge SST claims key_count=0 but edge_count=3")},
      {"key_count 0 edge_count 0",
       with([](RawSst& s) {
         s.tail.key_count = 0;
         s.tail.edge_count = 0;
       }),
       "ok"},
      {"offset out of bounds",
       with([](RawSst& s) {
         // Two zero offsets both lead to the one partner block, so the first two keys read well.
         // The third entry would start at byte 6 of a 6-byte section.
         s.sections[1].body = std::string(6, '\0');
         s.tail.key_count = 3;
       }),
       invariant_text("offset read out of bounds: cursor=6 need=3 len=6")},
      {"offset past partners", with([](RawSst& s) { s.sections[1].body = bytes({200, 0, 0, 18, 0, 0}); }),
       invariant_text("varint truncated: read past end of buffer")},
      {"huge key_count",
       with([](RawSst& s) {
         s.sections[1].body = std::string(6, '\0');
         // The same failure at the third entry must come before memory is set aside for 2^60 keys;
         // at 8 bytes each that would be 2^63 bytes, more than a vector can hold.
         s.tail.key_count = uint64_t{1} << 60;
       }),
       invariant_text("offset read out of bounds: cursor=6 need=3 len=6")},
  };
  for (const auto& c : cases) EXPECT_EQ(open_text(c.obj), c.want) << c.name;
}

TEST(EdgeSstOpen, PlacementEdgeCases) {
  // Zero-length sections at one offset, a gap, and a section that ends
  // exactly at the footer start all open.
  std::string obj = with([](RawSst& s) {
    // The table gives the first section one byte of the two laid down, so a
    // one-byte gap follows it.
    s.sections.insert(s.sections.begin(), {9, "gap", "zz", kCodecRaw, 64, 1, xxh3_64("z")});
    // Both empty sections land at 114: the gap section's two bytes end at 66, and 16 + 6 + 18 + 8
    // more reach 114, where the footer starts. An empty section covers no byte, so equal offsets
    // don't overlap.
    s.sections.push_back({8, "z1", ""});
    s.sections.push_back({8, "z2", ""});
  });
  auto r = EdgeSst::open(Bytes(obj));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->sections()[1].offset, 66u);
  EXPECT_EQ(r->sections()[5].offset, 114u);
  EXPECT_EQ(r->sections()[6].offset, 114u);
  EXPECT_EQ(r->sections()[4].offset + r->sections()[4].length, 114u);
  // Duplicate kinds are accepted; lookups take the first.
  std::string dup = with([](RawSst& s) { s.sections.push_back({1, "", raw(id_of(9, 9))}); });
  auto d = EdgeSst::open(Bytes(dup));
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->section(1, "")->to_string(), raw(id_of(1, 1)));
}

TEST(EdgeSstOpen, CumulativeCountOverflow) {
  std::string obj = with([](RawSst& s) {
    // Nine bytes of 0x80 and then 0x01 are the varint for 1 << 63, so two such counts sum to 2^64,
    // which would wrap to 0. No partner ids follow: open has to add up the counts without reading
    // partners.
    std::string big = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x10});
    s.sections[0].body = raw(id_of(1, 1)) + raw(id_of(1, 2));
    s.sections[1].body = bytes({0, 0, 0, 11, 0, 0, 22, 0, 0});
    s.sections[2].body = big + big;
    s.tail.key_count = 2;
  });
  EXPECT_EQ(open_text(obj), invariant_text("cumulative edge count overflows u64 while opening SST"));
}

TEST(EdgeSstOpen, OffsetsNeedOnlyKeyCountEntries) {
  // 100 keys without partners: 300 offset bytes open (the sentinel is read
  // only per key); 299 do not.
  auto build = [](size_t offset_bytes) {
    RawSst s;
    std::string keys, offs, blocks;
    for (uint64_t k = 0; k < 100; ++k) {
      keys += raw(id_of(k + 1, 0));
      // Each block is 2 bytes, so key k starts at 2 * k, and the low 3 bytes of the little-endian
      // u32 form the 24-bit entry. The last one is 198.
      offs += le32(static_cast<uint32_t>(2 * k)).substr(0, 3);
      blocks += bytes({0, 0x10});
    }
    s.sections = {{1, "", keys}, {2, "", offs.substr(0, offset_bytes)}, {3, "", blocks}, {4, "", ""}};
    s.tail.key_count = 100;
    s.tail.min_key = id_of(1, 0);
    s.tail.max_key = id_of(100, 0);
    return assemble(s);
  };
  EXPECT_EQ(open_text(build(300)), "ok");
  // The entry of key 99 starts at 297 and finds only 2 of the 3 bytes it needs.
  EXPECT_EQ(open_text(build(299)), invariant_text("offset read out of bounds: cursor=297 need=3 len=299"));
}

}  // namespace
}  // namespace korvel::edges
