// Byte layouts of the edge SST: header, section table entries, fixed tail,
// trailer, and whole objects written by the writer against hand-laid bytes.
#include "korvel/storage/sst/edges/format.h"

#include <gtest/gtest.h>

#include "korvel/core/blake3.h"
#include "korvel/storage/sst/edges/writer.h"
#include "storage/sst/edges/edge_sst_fixtures.h"

namespace korvel::edges {
namespace {

using namespace testing;

// Gives the first 16 bytes of the BLAKE3 hash, so the expected header digests are computed without
// going through the writer.
std::string digest16(std::string_view s) {
  auto d = blake3::hash(s);
  return std::string(reinterpret_cast<const char*>(d.data()), 16);
}

TEST(EdgeSstFormat, Magics) {
  // The explicit length keeps the two trailing NUL bytes, which a view built from the bare literal
  // would drop.
  EXPECT_EQ(kHeaderMagic, std::string_view("QZEDGE\0\0", 8));
  EXPECT_EQ(kTrailerMagic, bytes({'Q', 'Z', 'E', 'D', 'G', 'E', 0xFE, 0xEF}));
}

// The magic, the eight bytes of small fields and three 16-byte digests add up to 64. Each digest
// has its own fill byte, so swapped digests would show.
TEST(EdgeSstFormat, HeaderBytes) {
  EdgeSstHeader h;
  h.flags = 0xB;
  h.edge_type_digest.fill(0x11);
  h.src_label_digest.fill(0x22);
  h.dst_label_digest.fill(0x33);
  std::string out;
  h.encode_to(out);
  EXPECT_EQ(out, std::string("QZEDGE\0\0", 8) + bytes({1, 0, 64, 0, 0x0B, 0, 0, 0}) +
                     std::string(16, '\x11') + std::string(16, '\x22') + std::string(16, '\x33'));
  auto back = EdgeSstHeader::read(reinterpret_cast<const uint8_t*>(out.data()));
  EXPECT_EQ(back.flags, 0xBu);
  EXPECT_EQ(back.header_size, 64);
  EXPECT_EQ(back.src_label_digest, h.src_label_digest);
}

// The offset and checksum have eight different bytes each, so a wrong byte order cannot pass. The
// fixed part is 29 bytes and the one-letter name brings the entry to 30.
TEST(EdgeSstFormat, SectionEntryBytes) {
  SectionEntry e;
  e.kind = 0x0100;
  e.offset = 0x0102030405060708;
  e.length = 9;
  e.codec = 1;
  e.xxh3 = 0xA1A2A3A4A5A6A7A8;
  e.name = "w";
  std::string out;
  e.encode_to(out);
  EXPECT_EQ(out, bytes({0x00, 0x01}) + bytes({8, 7, 6, 5, 4, 3, 2, 1}) + le64(9) + bytes({1, 0}) +
                     bytes({0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1}) + bytes({1}) + "w");
  EXPECT_EQ(out.size(), e.encoded_size());
  EXPECT_EQ(e.encoded_size(), 30u);
}

TEST(EdgeSstFormat, FixedTailAndTrailerBytes) {
  FixedTail t;
  t.section_count = 4;
  t.key_count = 2;
  t.edge_count = 3;
  t.offsets_bits = 32;
  t.min_key = id_of(1, 2);
  t.max_key = id_of(3, 4);
  t.min_lsn = 5;
  t.max_lsn = 6;
  t.schema_version_min = 7;
  t.schema_version_max = 7;
  std::string out;
  t.encode_to(out);
  EXPECT_EQ(out, le32(4) + le64(2) + le64(3) + bytes({32}) + raw(id_of(1, 2)) + raw(id_of(3, 4)) +
                     le64(5) + le64(6) + le64(7) + le64(7));
  // Asserted before the read because FixedTail::read takes a bare pointer and cannot check the
  // length itself. The sum is 4 + 8 + 8 + 1 + 2 * 16 + 4 * 8 = 85.
  ASSERT_EQ(out.size(), kFixedTailSize);
  auto back = FixedTail::read(reinterpret_cast<const uint8_t*>(out.data()));
  EXPECT_EQ(back.max_key, id_of(3, 4));
  EXPECT_EQ(back.schema_version_max, 7u);

  Trailer tr{0x0807060504030201, 221};
  std::string tb;
  tr.encode_to(tb);
  EXPECT_EQ(tb, bytes({1, 2, 3, 4, 5, 6, 7, 8}) + le32(221) + std::string(kTrailerMagic));
}

// Lays out a 29-byte table entry by hand, with codec 0 and an empty name, so that expected objects
// do not depend on SectionEntry::encode_to.
std::string entry(uint16_t kind, uint64_t offset, const std::string& body) {
  return le16(kind) + le64(offset) + le64(body.size()) + bytes({0, 0}) + le64(xxh3_64(body)) +
         bytes({0});
}

TEST(EdgeSstFormat, OneSplitEdgeObjectBytes) {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "KNOWS";
  cfg.src_label = "Person";
  cfg.dst_label = "City";
  cfg.schema_version = 9;
  EdgeSstWriter w(cfg);
  const NodeId key = id_of(0x0101010101010101, 0x0101010101010101);
  // First eight bytes 05 00 .. 00 read little-endian: T = 5, so split.
  const NodeId partner = id_of(0x0500000000000000, 0xAAAAAAAAAAAAAAAA);
  ASSERT_TRUE(w.push_key({{}, std::nullopt, key, partner, 7, false}).has_value());
  auto build = std::move(w).finish();
  ASSERT_TRUE(build.has_value()) << build.error().to_string();

  const std::string key_ids = raw(key);
  // One key needs two 3-byte offsets: the start of its partner block and the end of the last one.
  // The end is 11, the size of the split block below.
  const std::string offsets = bytes({0, 0, 0, 11, 0, 0});
  const std::string partners = bytes({1, 0x01, 5}) + std::string(8, '\xAA');
  const std::string lsns = le64(7);
  std::string want = std::string("QZEDGE\0\0", 8) + bytes({1, 0, 64, 0, 0, 0, 0, 0}) +
                     digest16("KNOWS") + digest16("Person") + digest16("City");
  want += key_ids + offsets + partners + lsns;
  ASSERT_EQ(want.size(), 105u);
  // Sections follow the 64-byte header without padding, so each offset is the previous one plus
  // its body: 64 + 16 = 80, 80 + 6 = 86, 86 + 11 = 97.
  const std::string table =
      entry(1, 64, key_ids) + entry(2, 80, offsets) + entry(3, 86, partners) + entry(4, 97, lsns);
  // With one edge, the minimum and maximum of the key, the LSN and the schema version coincide.
  const std::string tail = le32(4) + le64(1) + le64(1) + bytes({24}) + raw(key) + raw(key) +
                           le64(7) + le64(7) + le64(9) + le64(9);
  // The checksum covers the table and the tail but not the trailer, while the length counts all
  // three: 4 * 29 + 85 + 20 = 221. With the 105 bytes before it, the object is 326 bytes.
  want += table + tail + le64(xxh3_64(table + tail)) + le32(221) + std::string(kTrailerMagic);
  EXPECT_EQ(build->bytes.to_string(), want);
  EXPECT_EQ(build->bytes.size(), 326u);
}

// An object without edges still lists all four sections. Only the offsets have a body, one 3-byte
// zero, so the partners and LSNs both sit at 67 with length 0.
TEST(EdgeSstFormat, EmptyObjectBytes) {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "E";
  cfg.inverse = true;
  auto build = EdgeSstWriter(cfg).finish();
  ASSERT_TRUE(build.has_value());
  // The 0x08 flag comes from cfg.inverse, and labels left unset are hashed as "_".
  std::string want = std::string("QZEDGE\0\0", 8) + bytes({1, 0, 64, 0, 0x08, 0, 0, 0}) +
                     digest16("E") + digest16("_") + digest16("_");
  want += bytes({0, 0, 0});  // the offsets sentinel
  const std::string table = entry(1, 64, "") + entry(2, 64, bytes({0, 0, 0})) + entry(3, 67, "") +
                            entry(4, 67, "");
  // Key and LSN bounds are zero when there are no edges, so readers must use the counts to tell
  // this from real zero bounds.
  const std::string tail = le32(4) + le64(0) + le64(0) + bytes({24}) + std::string(32, '\0') +
                           le64(0) + le64(0) + le64(0) + le64(0);
  want += table + tail + le64(xxh3_64(table + tail)) + le32(116 + 85 + 20) +
          std::string(kTrailerMagic);
  EXPECT_EQ(build->bytes.to_string(), want);
  EXPECT_EQ(build->min_lsn, 0u);
  EXPECT_EQ(build->key_count, 0u);
  EXPECT_FALSE(build->bloom.has_value());
}

TEST(EdgeSstFormat, DenseTombstoneObjectSections) {
  // A partner whose first eight bytes read little-endian reach 2^63 is
  // dense; a tombstone at edge 9 sets bit 1 of bitmap byte 1.
  EdgeSstWriter w(EdgeSstWriterConfig{});
  const NodeId key = id_of(1, 1);
  // The top byte of the little-endian value is 0x80 + i. The first varint takes 10 bytes and each
  // later delta of 2^56 takes 9, so split would need 173 bytes against 162 for dense.
  for (uint64_t i = 0; i < 10; ++i)
    ASSERT_TRUE(w.push_key({{}, std::nullopt, key, id_of(0x80 + i, 0), 100 + i, i == 9}));
  auto build = std::move(w).finish();
  ASSERT_TRUE(build.has_value());
  const std::string b = build->bytes.to_string();
  EXPECT_EQ(b.substr(12, 4), le32(kFlagHasTombstones));
  // key_ids 16, offsets 6, then the dense block: count 10, tag 0x10, ids.
  std::string block = bytes({10, 0x10});
  for (uint64_t i = 0; i < 10; ++i) block += raw(id_of(0x80 + i, 0));
  // The second offset is the block's size, 2 + 10 * 16 = 162, which fits in the low byte of the
  // 3-byte offset.
  EXPECT_EQ(b.substr(64 + 16, 6), bytes({0, 0, 0, 162, 0, 0}));
  EXPECT_EQ(b.substr(86, 162), block);
  // 10 LSNs, then the 2-byte bitmap.
  EXPECT_EQ(b.substr(86 + 162 + 80, 2), bytes({0x00, 0x02}));
  EXPECT_EQ(build->tombstone_count, 1u);
}

}  // namespace
}  // namespace korvel::edges
