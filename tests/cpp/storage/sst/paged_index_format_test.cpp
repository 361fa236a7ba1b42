/*
 * Pins the on-disk format of the paged index: the 64-byte header, the 4096-byte pages with a
 * 16-byte head, and the external values behind them. Small built indexes are compared byte for
 * byte, then single fields of valid headers and pages are changed and the exact error message is
 * compared. Because the decoders check in a fixed order, a changed field has to be re-sealed with
 * a fresh checksum before a later check can be reached. The last tests cover the offset arithmetic
 * at the edge of 64 bits.
 */
#include "korvel/storage/sst/paged_index/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "storage/sst/paged_index_fixture.h"

namespace korvel {
namespace {

// Returns the bare message of an Invariant. Another error type gives a marked text instead of a
// null dereference, so the comparison fails and shows what really came back.
std::string invariant_text(const StorageError& e) {
  auto* inv = e.get_if<StorageError::Invariant>();
  return inv ? inv->message : "not an Invariant: " + e.to_string();
}

// Low byte first, as the format stores numbers: 4075 (0x0FEB) becomes the bytes eb 0f.
std::string u16le(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string u32le(uint32_t v) { return u16le(static_cast<uint16_t>(v)) + u16le(static_cast<uint16_t>(v >> 16)); }

std::string hex_of(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a negative char would give a negative index into the
  // digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The sixteen bytes 00 to 0f are all different, so a shifted or reordered id shows up in the hex
// dumps.
std::string node_id_bytes() {
  std::string s;
  for (int i = 0; i < 16; ++i) s += static_cast<char>(i);
  return s;
}

// The header and the one page of an index, byte for byte. The CRCs were
// computed with zlib.crc32 over bytes 0-43 + 48-63 (header) and 0-11 +
// 16-4095 (page).
TEST(PagedIndexLayout, EmptyIndexIsHeaderAndOneEmptyLeaf) {
  Bytes body = built(PagedIndexKind::Unique, {});
  // 64 header bytes plus one page of 4096: even an index without entries has a leaf.
  ASSERT_EQ(body.size(), 4160u);
  EXPECT_EQ(hex_of(body.view().substr(0, 64)),
            "4b4f525650473032"  // "KORVPG02"
            "01000000"          // kind Unique, reserved
            "00100000"          // page_size 4096
            "00000000"          // root_page
            "01000000"          // page_count
            "01000000"          // leaf_page_count
            "0000000000000000"  // entry_count
            "4010000000000000"  // paged_length 4160
            "70a25412"          // header_crc 0x1254a270
            "00000000000000000000000000000000");
  EXPECT_EQ(hex_of(body.view().substr(64, 16)),
            "00000000"   // leaf, reserved
            "00000000"   // no entries
            "ffffffff"   // next_leaf
            "46eed797"); // page_crc 0x97d7ee46
  // Entries would start at byte 80, behind the header and the 16-byte page head; the unused 4080
  // bytes are zero.
  EXPECT_EQ(body.view().substr(80), std::string(4080, '\0'));
}

TEST(PagedIndexLayout, UniqueEntryIsTwentyOneBytes) {
  // The entry is a u16 key length, the key, a u16 value length and the inline value: 2 + 1 + 2 +
  // 16 = 21 bytes. The dump below takes a 22nd byte to show that padding follows.
  Bytes body = built(PagedIndexKind::Unique, {{"a", node_id_bytes()}});
  ASSERT_EQ(body.size(), 4160u);
  // Bytes 28 to 47 hold entry_count, paged_length and header_crc, the header fields of interest
  // once an entry exists.
  EXPECT_EQ(hex_of(body.view().substr(28, 20)),
            "0100000000000000" "4010000000000000" "daa78ee3");  // header_crc 0xe38ea7da
  EXPECT_EQ(hex_of(body.view().substr(64, 16)), "00000000" "01000000" "ffffffff" "6fffe60f");
  EXPECT_EQ(hex_of(body.view().substr(80, 22)),
            "0100" "61" "1000" "000102030405060708090a0b0c0d0e0f" "00");
}

TEST(PagedIndexLayout, EqualityEntryIsNineteenBytesAndValueFollowsPages) {
  // An external entry holds a reference in place of the value: 2 + 1 for the key, then 8 + 4 + 4
  // for offset, length and checksum, 19 bytes in total. The offset counts from the end of the
  // pages, so 0 means byte 4160 here.
  Bytes body = built(PagedIndexKind::Equality, {{"a", node_id_bytes()}});
  ASSERT_EQ(body.size(), 4160u + 16);
  EXPECT_EQ(hex_of(body.view().substr(0, 12)), "4b4f525650473032" "02000000");
  EXPECT_EQ(hex_of(body.view().substr(44, 4)), "cda3db59");  // 0x59dba3cd
  EXPECT_EQ(hex_of(body.view().substr(64, 16)), "00000000" "01000000" "ffffffff" "f6cd20b2");
  EXPECT_EQ(hex_of(body.view().substr(80, 20)),
            "0100" "61"
            "0000000000000000"  // value_offset
            "10000000"          // value_len
            "88e2cece"          // value_crc 0xcecee288
            "00");
  EXPECT_EQ(body.view().substr(4160), node_id_bytes());
}

TEST(PagedIndexLayout, KindNames) {
  const std::pair<PagedIndexKind, const char*> cases[] = {
      {PagedIndexKind::Unique, "Unique"},       {PagedIndexKind::Equality, "Equality"},
      {PagedIndexKind::NodeLocator, "NodeLocator"}, {PagedIndexKind::EdgePoint, "EdgePoint"},
      {PagedIndexKind::NodeRecord, "NodeRecord"}};
  for (auto [kind, name] : cases) EXPECT_STREQ(paged_index::kind_name(kind), name);
}

// ---- header parsing ------------------------------------------------------

std::string valid_header_v2() {
  // An empty Equality index has root page 0, one page, one leaf page and a paged_length of 4160.
  // The edits in the tests below are chosen against these values.
  return std::string(built(PagedIndexKind::Equality, {}).view().substr(0, 64));
}

// The caller must leave eight bytes from the given position; nothing here checks the bounds.
void set_u64(std::string& s, size_t at, uint64_t v) {
  le::store_u64(reinterpret_cast<uint8_t*>(s.data() + at), v);
}
TEST(PagedIndexHeaderParse, ValidHeaderFields) {
  auto h = parse(valid_header_v2());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->entry_count, 0u);
  // The values start where the pages end: 64 + 1 * 4096.
  EXPECT_EQ(h->values_offset, 4160u);
  EXPECT_EQ(h->root_page, 0u);
  EXPECT_EQ(h->page_count, 1u);
  EXPECT_EQ(h->leaf_page_count, 1u);
  EXPECT_EQ(h->kind, PagedIndexKind::Equality);
  EXPECT_TRUE(h->version2);
}

// The table also fixes the order of the checks. Length and magic come before the checksum, and the
// checksum comes before the kind, the page size and the bounds.
TEST(PagedIndexHeaderParse, ErrorTable) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;  // on a valid version-2 header
    // When set, the checksum is recomputed after the edit so that a later check is the one that
    // fails. When clear, the header is either unedited or must be stopped by its length, its magic
    // or the checksum.
    bool reseal;
    // The kind the parser is asked for, which may differ from the one in the header.
    PagedIndexKind expected;
    const char* message;
  };
  const Case cases[] = {
      {"63 bytes", [](std::string& h) { h.resize(63); }, false, PagedIndexKind::Equality,
       "invalid paged-index header"},
      {"other magic", [](std::string& h) { h[7] = '3'; }, false, PagedIndexKind::Equality,
       "invalid paged-index header"},
      {"lower-case magic", [](std::string& h) { h[0] = 'k'; }, true, PagedIndexKind::Equality,
       "invalid paged-index header"},
      {"kind byte flipped", [](std::string& h) { h[8] = 3; }, false, PagedIndexKind::Equality,
       "paged-index header checksum mismatch"},
      {"kind 0", [](std::string& h) { h[8] = 0; }, true, PagedIndexKind::Equality,
       "paged index has unknown kind 0"},
      {"kind 6", [](std::string& h) { h[8] = 6; }, true, PagedIndexKind::Equality,
       "paged index has unknown kind 6"},
      {"kind 255", [](std::string& h) { h[8] = static_cast<char>(255); }, true,
       PagedIndexKind::Equality, "paged index has unknown kind 255"},
      {"unique asked of equality", [](std::string&) {}, false, PagedIndexKind::Unique,
       "paged-index kind mismatch: expected Unique, got Equality"},
      {"record asked of locator", [](std::string& h) { h[8] = 3; }, true,
       PagedIndexKind::NodeRecord, "paged-index kind mismatch: expected NodeRecord, got NodeLocator"},
      {"page size 8192", [](std::string& h) { set_u32(h, 12, 8192); }, true,
       PagedIndexKind::Equality, "unsupported paged-index page size 8192"},
      {"leaf_page_count 0", [](std::string& h) { set_u32(h, 24, 0); }, true,
       PagedIndexKind::Equality, "invalid paged-index header bounds"},
      {"leaf_page_count above page_count", [](std::string& h) { set_u32(h, 24, 2); }, true,
       PagedIndexKind::Equality, "invalid paged-index header bounds"},
      {"root_page = page_count", [](std::string& h) { set_u32(h, 16, 1); }, true,
       PagedIndexKind::Equality, "invalid paged-index header bounds"},
      {"paged_length one short", [](std::string& h) { set_u64(h, 36, 4159); }, true,
       PagedIndexKind::Equality, "invalid paged-index header bounds"},
      {"page_count 0", [](std::string& h) { set_u32(h, 20, 0); }, true, PagedIndexKind::Equality,
       "invalid paged-index header bounds"},
      {"huge page_count, 32-bit paged_length",
       [](std::string& h) {
         // The true length for this page_count is 17592186040384. The stated one is 2^32 less,
         // 17587891073088, so the low 32 bits agree and a comparison done in 32 bits would accept
         // the header.
         set_u32(h, 20, 0xFFFFFFFF);
         set_u64(h, 36, uint64_t{0xFFFFFFFF} * 4096 + 64 - (uint64_t{1} << 32));
       },
       true, PagedIndexKind::Equality, "invalid paged-index header bounds"},
  };
  for (const Case& c : cases) {
    // A fresh header for each case keeps the edits from adding up.
    std::string h = valid_header_v2();
    c.edit(h);
    if (c.reseal) reseal_header(h);
    auto r = parse(h, c.expected);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(invariant_text(r.error()), c.message) << c.name;
  }
}

TEST(PagedIndexHeaderParse, EveryCoveredByteBreaksTheChecksum) {
  // The magic in bytes 0 to 7 is left out because a change there is reported as an invalid header
  // before the checksum is computed.
  for (size_t i = 8; i < 64; ++i) {
    // These four bytes hold the checksum itself and are not part of the bytes it covers.
    if (i >= 44 && i < 48) continue;
    std::string h = valid_header_v2();
    h[i] ^= 0x10;
    auto r = parse(h);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(invariant_text(r.error()), "paged-index header checksum mismatch") << i;
  }
}

TEST(PagedIndexHeaderParse, VersionOneHasNoChecksum) {
  std::string h = valid_header_v2();
  h[7] = '1';
  // Zero is what the version 1 encoder writes here. Parsing succeeds although the following lines
  // change bytes that the version 2 checksum would cover.
  set_u32(h, 44, 0);
  h[10] = 7;   // reserved bytes are not looked at
  h[60] = 9;
  auto r = parse(h);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->version2);
  // A later check still applies.
  set_u32(h, 12, 512);
  EXPECT_EQ(invariant_text(parse(h).error()), "unsupported paged-index page size 512");
}

TEST(PagedIndexHeaderParse, MaximalHeaderBounds) {
  std::string h = valid_header_v2();
  // The root is the last possible page, one below page_count, and the leaf count equals
  // page_count: both sit exactly on their limits and must be accepted. The length needs 64-bit
  // arithmetic, 0xFFFFFFFF * 4096 + 64.
  set_u32(h, 16, 0xFFFFFFFE);
  set_u32(h, 20, 0xFFFFFFFF);
  set_u32(h, 24, 0xFFFFFFFF);
  set_u64(h, 36, uint64_t{0xFFFFFFFF} * 4096 + 64);
  reseal_header(h);
  auto r = parse(h);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->values_offset, 17592186040384u);
}

TEST(PagedIndexHeader, EncodeV1LeavesChecksumZero) {
  PagedIndexHeader h;
  h.kind = PagedIndexKind::NodeRecord;
  h.version2 = false;
  h.page_count = 1;
  h.leaf_page_count = 1;
  // The encoder is given plain fields, so the values offset has to agree with page_count by hand:
  // 64 + 4096. Otherwise the parse below would fail on its bounds.
  h.values_offset = 4160;
  std::string bytes = h.encode();
  EXPECT_EQ(bytes.substr(0, 8), "KORVPG01");
  EXPECT_EQ(hex_of(bytes.substr(44, 4)), "00000000");
  EXPECT_TRUE(parse(bytes, PagedIndexKind::NodeRecord).has_value());
}

// ---- pages ---------------------------------------------------------------

Bytes page_of(uint8_t kind, uint32_t count, std::string_view body, bool v2 = true) {
  std::string out;
  EXPECT_TRUE(paged_index::encode_page(out, kind, v2, count, paged_index::kNoPage, body).has_value());
  return Bytes(std::move(out));
}

TEST(PagedIndexPage, PageCrcCoverage) {
  const std::string body = u16le(1) + "k" + u16le(1) + "v";
  for (bool v2 : {true, false}) {
    Bytes page = page_of(0, 1, body, v2);
    ASSERT_TRUE(paged_index::verify_page(page.span(), v2).has_value());
    for (size_t i = 0; i < kPageSize; ++i) {
      std::string p = page.to_string();
      p[i] ^= 0x01;
      auto r = paged_index::verify_page(Bytes(p).span(), v2);
      // Version 1 leaves the page head (except page_crc itself) uncovered.
      const bool covered = v2 || i >= 12;
      EXPECT_EQ(r.has_value(), !covered) << "byte " << i << " v2 " << v2;
      if (!r) {
        EXPECT_EQ(invariant_text(r.error()), "paged-index page checksum mismatch");
      }
    }
  }
}

TEST(PagedIndexPage, ShortPageBeforeChecksum) {
  Bytes page = page_of(0, 0, "");
  // The length must be exactly 4096. A page one byte too long gets the same message as one that is
  // too short, and in neither case is the checksum reported.
  for (size_t n : {size_t{0}, size_t{4095}, size_t{4097}}) {
    std::string p = page.to_string();
    p.resize(n, '\0');
    auto r = paged_index::read_page(Bytes(p), PagedIndexKind::Unique, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(invariant_text(r.error()), "short paged-index page");
    auto starts = paged_index::leaf_entry_offsets(Bytes(p), PagedIndexKind::Unique, true);
    ASSERT_FALSE(starts.has_value());
    EXPECT_EQ(invariant_text(starts.error()), "short paged-index page");
  }
}

TEST(PagedIndexPage, EncodePageRefusesOverfullBody) {
  std::string out;
  // A page has 4096 - 16 = 4080 bytes for entries. One byte more is refused and leaves the output
  // string untouched, while exactly 4080 fits.
  auto r = paged_index::encode_page(out, 0, true, 1, 0, std::string(4081, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()), "paged-index page overflow");
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(paged_index::encode_page(out, 0, true, 1, 0, std::string(4080, 'x')).has_value());
  EXPECT_EQ(out.size(), kPageSize);
}


// Entries start at byte 16, and each key is sized so that the named field crosses byte 4096. For
// the u64 value_offset, 16 + 2 + 4075 = 4093 leaves three of eight bytes. For the u32 value_len,
// 16 + 2 + 4068 + 8 = 4094 leaves two of four. For the child page, 16 + 2 + 4077 = 4095 leaves
// one.
TEST(PagedIndexPage, TruncationTable) {
  struct Case {
    const char* name;
    uint8_t page_kind;
    PagedIndexKind kind;
    bool v2;
    uint32_t count;
    std::string body;
    const char* message;
  };
  // In the huge-count cases an empty Unique entry takes 4 zero bytes and an empty internal entry
  // 6, so the walk ends after 1020 or 680 entries, whatever the count claims. A decoder must
  // therefore not reserve memory by the count alone.
  const Case cases[] = {
      // Entry 1 ends at byte 4095; the next key length has one byte left.
      {"u16 key length", 0, PagedIndexKind::Unique, true, 2,
       u16le(4075) + std::string(4075, 'k') + u16le(0), "truncated paged-index u16"},
      {"key past the page", 0, PagedIndexKind::Unique, true, 1, u16le(4079), "truncated paged-index page"},
      {"inline value past the page", 0, PagedIndexKind::NodeLocator, true, 1,
       u16le(1) + "k" + u16le(4078), "truncated paged-index page"},
      {"u64 value_offset", 0, PagedIndexKind::Equality, true, 1,
       u16le(4075) + std::string(4075, 'k'), "truncated paged-index u64"},
      {"u32 value_len", 0, PagedIndexKind::EdgePoint, true, 1,
       u16le(4068) + std::string(4068, 'k') + std::string(8, '\0'), "truncated paged-index u32"},
      {"u32 value_crc", 0, PagedIndexKind::NodeRecord, true, 1,
       u16le(4064) + std::string(4064, 'k') + std::string(12, '\0'), "truncated paged-index u32"},
      {"u32 child page", 1, PagedIndexKind::Unique, true, 1,
       u16le(4077) + std::string(4077, 'k'), "truncated paged-index u32"},
      // A count beyond what a page holds: zero bytes decode as empty
      // entries until the page ends.
      {"huge leaf count", 0, PagedIndexKind::Unique, true, 0xFFFFFFFF, "",
       "truncated paged-index u16"},
      {"huge internal count", 1, PagedIndexKind::Unique, true, 0xFFFFFFFF, "",
       "truncated paged-index u16"},
  };
  for (const Case& c : cases) {
    Bytes page = page_of(c.page_kind, c.count, c.body, c.v2);
    // The two decoders return different result types, so only the error is carried out of the
    // branches.
    std::optional<StorageError> error;
    if (c.page_kind == 0) {
      auto r = paged_index::read_page(page, c.kind, c.v2);
      if (!r) error = r.error();
    } else {
      auto r = paged_index::read_internal_page(page, c.v2);
      if (!r) error = r.error();
    }
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(invariant_text(*error), c.message) << c.name;
  }
}

TEST(PagedIndexPage, ExternalEntrySizeByVersion) {
  const std::string v2_entry = u16le(3) + "key" + std::string(8, '\1') + u32le(16) + u32le(0xDDCCBBAA);
  // Version 1 entries end after value_len. Cutting the four checksum bytes leaves 2 + 3 + 8 + 4 =
  // 17 bytes, against 21 in version 2.
  const std::string v1_entry = v2_entry.substr(0, 14 + 3);
  ASSERT_EQ(v2_entry.size(), 18u + 3);
  // Two entries back to back decode only with the version's entry size.
  auto v2 = paged_index::read_page(page_of(0, 2, v2_entry + v2_entry, true),
                                   PagedIndexKind::Equality, true);
  auto v1 = paged_index::read_page(page_of(0, 2, v1_entry + v1_entry, false),
                                   PagedIndexKind::Equality, false);
  ASSERT_TRUE(v2.has_value());
  ASSERT_TRUE(v1.has_value());
  for (const auto* entries : {&*v2, &*v1}) {
    ASSERT_EQ(entries->size(), 2u);
    for (const LeafEntry& e : *entries) {
      EXPECT_EQ(e.key.view(), "key");
      const auto& ref = std::get<ExternalRef>(e.value);
      EXPECT_EQ(ref.offset, 0x0101010101010101u);
      EXPECT_EQ(ref.length, 16u);
    }
  }
  // The second entry is the telling one: with a wrong entry size its fields would be read from
  // shifted bytes. Version 1 reports a missing checksum as nullopt, not as zero.
  EXPECT_EQ(std::get<ExternalRef>((*v2)[1].value).checksum, 0xDDCCBBAAu);
  EXPECT_EQ(std::get<ExternalRef>((*v1)[1].value).checksum, std::nullopt);
}

TEST(PagedIndexPage, InternalEntries) {
  // An internal entry is a u16 key length, the key and a u32 child page, here 7 and 8 bytes long.
  const std::string body = u16le(1) + "c" + u32le(5) + u16le(2) + "zz" + u32le(7);
  auto r = paged_index::read_internal_page(page_of(1, 2, body), true);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].key.view(), "c");
  EXPECT_EQ((*r)[0].child, 5u);
  EXPECT_EQ((*r)[1].key.view(), "zz");
  EXPECT_EQ((*r)[1].child, 7u);
}

// ---- ranges --------------------------------------------------------------

TEST(PagedIndexRanges, PageRange) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto r = paged_index::page_range(100, 2);
  ASSERT_TRUE(r.has_value());
  // A page starts at base + 64 + page * 4096, here 8356, and the end is exclusive.
  EXPECT_EQ(r->start, 100u + 64 + 2 * 4096);
  EXPECT_EQ(r->end, r->start + 4096);

  // The first two bases overflow when the header size is added, the second by landing exactly on
  // 2^64. The third survives that and overflows on 5 * 4096. In the last two the start fits and
  // the end does not; the final one starts at kMax - 4095, so its end is one too large.
  const std::tuple<uint64_t, uint32_t, const char*> errors[] = {
      {kMax - 59, 0, "paged-index page offset overflow"},  // 2^64 - 60
      {kMax - 63, 0, "paged-index page offset overflow"},
      {kMax - 64 - 3 * 4096, 5, "paged-index page offset overflow"},
      {kMax - 64 - 100, 0, "paged-index page end overflow"},
      {kMax - 64 - 4095, 0, "paged-index page end overflow"},
  };
  for (auto [base, page, message] : errors) {
    auto e = paged_index::page_range(base, page);
    ASSERT_FALSE(e.has_value()) << base;
    EXPECT_EQ(invariant_text(e.error()), message) << base;
  }
  // This base is one lower than the last failing one, and the page ends exactly at kMax, which is
  // still allowed.
  EXPECT_TRUE(paged_index::page_range(kMax - 64 - 4096, 0).has_value());
}

TEST(PagedIndexRanges, ValueRange) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto r = paged_index::checked_value_range(4160, 32, 16);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->start, 4192u);
  EXPECT_EQ(r->end, 4208u);
  // The offset is checked before the length, so a zero length does not excuse a start past 2^64.
  EXPECT_EQ(invariant_text(paged_index::checked_value_range(kMax, 1, 0).error()),
            "paged-index external value offset overflow");
  // kMax - 10 + 5 + 6 is kMax + 1 and fails; with a length of 5 the end is kMax itself and passes.
  EXPECT_EQ(invariant_text(paged_index::checked_value_range(kMax - 10, 5, 6).error()),
            "paged-index external value end overflow");
  EXPECT_TRUE(paged_index::checked_value_range(kMax - 10, 5, 5).has_value());
  EXPECT_EQ(invariant_text(paged_index::checked_values_offset(kMax, 4160).error()),
            "paged-index values offset overflow");
}

}  // namespace
}  // namespace korvel
