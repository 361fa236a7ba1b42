// Section reads of an opened edge SST: section lookup, key windows through
// the fence, per-key partner blocks, whole-SST decoding and row reads.
#include "korvel/storage/sst/edges/reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "korvel/storage/sst/edges/property_stream.h"
#include "storage/sst/edges/edge_sst_fixtures.h"

namespace korvel::edges {
namespace {

using namespace testing;

// Opens bytes that are expected to be a valid SST and hands out the reader by move. It uses EXPECT
// because gtest's ASSERT macros return without a value and so cannot stand in a function that
// returns a reader. Pass only bytes that open, since the result is dereferenced either way.
EdgeSstReader open_ok(const std::string& obj) {
  auto r = EdgeSst::open(Bytes(obj));
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(*r);
}

// Keys 1..n (id_of(k, 0)), each with one dense partner id_of(k, 1) and LSN k.
RawSst keys_sst(uint64_t n) {
  // Every key adds 16 bytes of key id, a 3-byte offset, an 18-byte block and an 8-byte LSN. The
  // error texts further down depend on these sizes: two keys give 36 block bytes and offsets 0, 18
  // and 36.
  RawSst s;
  std::string keys, offs, blocks, lsns;
  for (uint64_t k = 1; k <= n; ++k) {
    keys += raw(id_of(k, 0));
    // The offset is taken before the block is appended, so it marks where this key's block starts.
    // Only the low three bytes are kept, so the blocks must stay below 2^24 bytes; 600 keys need
    // 10800.
    offs += le32(static_cast<uint32_t>(blocks.size())).substr(0, 3);
    blocks += bytes({1, 0x10}) + raw(id_of(k, 1));
    lsns += le64(k);
  }
  // A closing offset gives the last block its end. The table therefore holds n + 1 entries, and
  // key row i owns bytes [offset i, offset i + 1).
  offs += le32(static_cast<uint32_t>(blocks.size())).substr(0, 3);
  // There is no section of kind 5 (tombstones) or 6 (fence) here. Tests that want one append it
  // before calling assemble, and tests of damage overwrite a body by its index in this list.
  s.sections = {{1, "", keys}, {2, "", offs}, {3, "", blocks}, {4, "", lsns}};
  s.tail.key_count = n;
  s.tail.edge_count = n;
  s.tail.min_key = id_of(1, 0);
  s.tail.max_key = id_of(n, 0);
  return s;
}

// Lookup goes by kind and name together, and both appear in the error. The second half hands the
// reader section entries built by hand, which tests the bounds check and the checksum without
// damaging the object.
TEST(EdgeSstReader, SectionLookup) {
  const std::string obj = sample_object();
  EdgeSstReader r = open_ok(obj);
  auto key_ids = r.section(1, "");
  ASSERT_TRUE(key_ids.has_value());
  EXPECT_EQ(key_ids->to_string(), raw(id_of(1, 0)) + raw(id_of(2, 0)) + raw(id_of(3, 0)));
  EXPECT_EQ(error_text(r.section(0x0100, "weight")),
            corrupted_text("edge SST missing section kind=0x0100 name='weight'"));
  EXPECT_EQ(error_text(r.section(7, "")), corrupted_text("edge SST missing section kind=0x0007 name=''"));
  EXPECT_TRUE(r.section(0x0100, "__overflow_json").has_value());

  SectionEntry outside;
  outside.name = "k";
  // Bytes [10, 14) lie wholly before offset 64, where the body window starts.
  outside.offset = 10;
  outside.length = 4;
  EXPECT_EQ(error_text(r.section_bytes(outside)),
            corrupted_text("section 'k' [10, 14) outside body window [64, " +
                           std::to_string(obj.size() - 20) + ")"));
  // The start is now valid but the end is not: 64 + size lies past size - 20, where the window
  // closes.
  outside.offset = 64;
  outside.length = obj.size();
  EXPECT_EQ(error_text(r.section_bytes(outside)),
            corrupted_text("section 'k' [64, " + std::to_string(obj.size() + 64) +
                           ") outside body window [64, " + std::to_string(obj.size() - 20) + ")"));
  // One byte at offset 64 passes the bounds check, so the wrong checksum is what makes the
  // verified read fail.
  outside.length = 1;
  outside.xxh3 = 0;
  EXPECT_EQ(error_text(r.verified_section_bytes(outside)),
            corrupted_text("section 'k' (kind 0x0000) xxhash mismatch"));
}

// The sample has three keys and six edges. Key 3 owns rows 3 to 5, so its block must bring back
// LSNs 13 to 15 and the tombstone of row 4.
TEST(EdgeSstReader, PartnerBlocksOfSample) {
  EdgeSstReader r = open_ok(sample_object());
  auto b = r.partner_block_at(id_of(3, 0));
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ((*b)->partners, (std::vector<NodeId>{id_of(0, 100), id_of(0, 101), id_of(0, 102)}));
  EXPECT_EQ((*b)->lsns, (std::vector<uint64_t>{13, 14, 15}));
  EXPECT_EQ((*b)->tombstones, (std::vector<bool>{false, true, false}));
  EXPECT_EQ((*b)->first_row, 3u);
  // One absent key sorts before the first key, one between keys 2 and 3, and one after the last.
  // Absence is an empty optional inside a successful result, not an error.
  for (const NodeId& missing : {id_of(0, 5), id_of(2, 1), id_of(4, 0)}) {
    auto m = r.partner_block_at(missing);
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->has_value());
  }
  EXPECT_EQ(*r.per_edge_lsn(5), 15u);
  EXPECT_EQ(*r.per_edge_tombstone(4), true);
  // Six LSNs of 8 bytes fill the 48-byte section, so row 6 is the first one outside.
  EXPECT_EQ(error_text(r.per_edge_lsn(6)),
            corrupted_text("per-edge LSN row 6 exceeds section length 48"));
  // The bitmap is one byte long and so covers rows 0 to 7, although there are only six edges. The
  // limit comes from the section length, which makes row 8 the first to fail.
  EXPECT_EQ(error_text(r.per_edge_tombstone(8)),
            corrupted_text("per-edge tombstone row 8 exceeds section length 1"));
  // Multiplying this row by 8 would wrap around 64 bits, so it must be reported as an overflow
  // before any comparison with the section length.
  EXPECT_EQ(error_text(r.per_edge_lsn(UINT64_MAX)),
            invariant_text("size overflow computing per-edge LSN offset"));
  // Four bits from row 5 are rows 5 to 8, and the error names the first row that does not fit.
  EXPECT_EQ(error_text(r.tombstone_bits(5, 4)),
            corrupted_text("per-edge tombstone row 8 exceeds section length 1"));

  auto rows = r.partners();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 6u);
  EXPECT_EQ((*rows)[0], (EdgeSstRow{id_of(1, 0), id_of(0, 100), 10, false}));
  EXPECT_EQ((*rows)[4], (EdgeSstRow{id_of(3, 0), id_of(0, 101), 14, true}));
}

// Key ranges read one after the other give the rows of one whole read.
TEST(EdgeSstReader, KeyRangesTogetherGiveEveryRow) {
  EdgeSstReader r = open_ok(assemble(keys_sst(5)));
  auto all = r.partners();
  ASSERT_TRUE(all.has_value());
  // The cuts run from 0 to 6 for five keys. Cut 0 leaves the first range empty, cut 5 leaves the
  // second empty, and cut 6 starts the second past the last key. The end bound of key_count + 3
  // must be clamped, not reported.
  for (uint64_t cut = 0; cut <= r.key_count() + 1; ++cut) {
    std::vector<EdgeSstRow> rows;
    const auto collect = [&](const EdgeSstRow& row) {
      rows.push_back(row);
      return true;
    };
    ASSERT_TRUE(r.visit_key_rows(0, cut, collect).has_value());
    ASSERT_TRUE(r.visit_key_rows(cut, r.key_count() + 3, collect).has_value());
    EXPECT_EQ(rows, *all) << cut;
  }
}

// A missing tombstone section means that no edge is deleted. With no section there is no length to
// check against, so even row 1000 of a three-edge SST reads as false.
TEST(EdgeSstReader, TombstonesWithoutSectionAreFalse) {
  EdgeSstReader r = open_ok(assemble(keys_sst(3)));
  EXPECT_EQ(*r.per_edge_tombstone(2), false);
  EXPECT_EQ(*r.per_edge_tombstone(1000), false);
  auto b = r.partner_block_at(id_of(2, 0));
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->tombstones, std::vector<bool>{false});
  EXPECT_EQ((*b)->lsns, std::vector<uint64_t>{2});
}

TEST(EdgeSstReader, FenceWindows) {
  // 600 keys with fence entries at rows 0, 256 and 512.
  RawSst s = keys_sst(600);
  // The fence body is the stride, the entry count, then one entry per window: the window's first
  // key and its byte offset in key_ids, which is row x 16.
  std::string fence = le32(256) + le32(3);
  for (uint64_t row : {0, 256, 512}) fence += raw(id_of(row + 1, 0)) + le64(row * 16);
  s.sections.push_back({6, "", fence});
  EdgeSstReader r = open_ok(assemble(s));
  ASSERT_NE(r.fence(), nullptr);
  EXPECT_EQ(r.fence()->stride, 256u);
  ASSERT_EQ(r.fence()->entries.size(), 3u);
  // Asking for every key covers both sides of the window borders at rows 256 and 512, and the last
  // window, which holds only 88 keys.
  for (uint64_t k = 1; k <= 600; ++k) {
    auto row = FenceIndex::key_window(r, id_of(k, 0));
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(row->has_value()) << k;
    EXPECT_EQ(**row, k - 1);
    auto b = r.partner_block_at(id_of(k, 0));
    ASSERT_TRUE(b.has_value() && b->has_value());
    EXPECT_EQ((*b)->partners, std::vector<NodeId>{id_of(k, 1)});
    EXPECT_EQ((*b)->lsns, std::vector<uint64_t>{k});
  }
  for (const NodeId& missing : {id_of(0, 0), id_of(300, 1), id_of(601, 0)})
    EXPECT_FALSE(FenceIndex::key_window(r, missing)->has_value());

  // A fence that sends row 300 into [256, 512) finds nothing when that window
  // is wrong: the window, not the whole key list, is searched.
  RawSst skewed = keys_sst(600);
  std::string f2 = le32(256) + le32(3);
  // The middle entry claims key 400 but still points at row 256. Key 300 sorts before 400, so the
  // search covers rows 0 to 255, which hold keys 1 to 256, and misses it at row 299. Key 450 falls
  // in rows 256 to 511 and is found.
  for (uint64_t row : {0, 256, 512}) f2 += raw(id_of(row == 256 ? 400 : row + 1, 0)) + le64(row * 16);
  skewed.sections.push_back({6, "", f2});
  EdgeSstReader rs = open_ok(assemble(skewed));
  EXPECT_FALSE(FenceIndex::key_window(rs, id_of(300, 0))->has_value());
  EXPECT_EQ(**FenceIndex::key_window(rs, id_of(450, 0)), 449u);
}

TEST(EdgeSstReader, KeyWindowBounds) {
  // A fence entry pointing past key_ids.
  RawSst s = keys_sst(4);
  // Four keys take 64 bytes, yet the second entry points at byte 160. Key 2 then gets a window
  // whose end is too far, and key 4 one whose start is already past its end.
  s.sections.push_back({6, "", le32(2) + le32(2) + raw(id_of(1, 0)) + le64(0) + raw(id_of(3, 0)) + le64(160)});
  EdgeSstReader r = open_ok(assemble(s));
  EXPECT_EQ(error_text(FenceIndex::key_window(r, id_of(2, 0))),
            corrupted_text("key-id window [0, 160) exceeds section length 64"));
  EXPECT_EQ(error_text(FenceIndex::key_window(r, id_of(4, 0))),
            corrupted_text("key-id window [160, 64) exceeds section length 64"));
  // Keys outside [min_key, max_key] read no section at all.
  EXPECT_FALSE(FenceIndex::key_window(r, id_of(9, 0))->has_value());

  // key_ids longer than key_count × 16 is tolerated.
  RawSst longer = keys_sst(3);
  // The extra id is all that differs: key_count stays 3, so searches and row reads must stop after
  // 48 bytes.
  longer.sections[0].body += raw(id_of(0, 0));
  EdgeSstReader rl = open_ok(assemble(longer));
  EXPECT_EQ(**FenceIndex::key_window(rl, id_of(3, 0)), 2u);
  EXPECT_EQ(rl.partners()->size(), 3u);

  // A fence that sends a key into ids past key_count finds a row without a
  // degree: reported, never read past the degree table.
  RawSst past = keys_sst(3);
  // The ids are now 1, 2, 3, 3 with key_count 3. The fence sends key 3 to bytes [48, 64), which is
  // row 3, and the offsets table has no block range for that row.
  past.sections[0].body += raw(id_of(3, 0));
  past.sections.push_back({6, "", le32(2) + le32(3) + raw(id_of(1, 0)) + le64(0) + raw(id_of(3, 0)) + le64(48) +
                                      raw(id_of(9, 0)) + le64(64)});
  EdgeSstReader rp = open_ok(assemble(past));
  EXPECT_EQ(error_text(rp.partner_block_at(id_of(3, 0))), corrupted_text("key row 3 is not below key_count 3"));

  // key_ids shorter than key_count × 16 is reported, never read past.
  RawSst shorter = keys_sst(3);
  // Forty bytes hold two and a half ids. Key 2 lies within them, but the window [0, 48) is checked
  // as a unit before it is searched, so that lookup fails too.
  shorter.sections[0].body.resize(40);
  EdgeSstReader rsh = open_ok(assemble(shorter));
  EXPECT_EQ(error_text(rsh.partners()),
            corrupted_text("key_ids section length 40 is shorter than key_count 3 x 16"));
  EXPECT_EQ(error_text(rsh.partner_block_at(id_of(2, 0))),
            corrupted_text("key-id window [0, 48) exceeds section length 40"));
}

// Each case damages a two-key SST and then asks for key 2, which is row 1 with its block at [18,
// 36).
TEST(EdgeSstReader, PartnerBlockErrors) {
  struct Case {
    std::string name;
    std::function<void(RawSst&)> change;
    std::string want;
  } cases[] = {
      {"bounds",
       [](RawSst& s) {
         s.sections[1].body = bytes({0, 0, 0, 18, 0, 0, 37, 0, 0});
       },
       corrupted_text("partner block bounds [18, 37) exceed section length 36")},
      {"reversed",
       [](RawSst& s) { s.sections[1].body = bytes({0, 0, 0, 18, 0, 0, 17, 0, 0}); },
       corrupted_text("partner block bounds [18, 17) exceed section length 36")},
      {"consumed",
       [](RawSst& s) {
         // The added byte makes the bounds [18, 37) legal, so the error has to come from decoding:
         // the block uses 18 of its 19 bytes.
         s.sections[2].body += "x";
         s.sections[1].body = bytes({0, 0, 0, 18, 0, 0, 37, 0, 0});
       },
       corrupted_text("partner block at offset 18: consumed 18 bytes, expected 19 per offsets sentinel")},
      {"lsn row",
       [](RawSst& s) { s.sections[3].body.resize(8); },
       corrupted_text("per-edge LSN row 1 exceeds section length 8")},
  };
  for (const auto& c : cases) {
    RawSst s = keys_sst(2);
    c.change(s);
    EdgeSstReader r = open_ok(assemble(s));
    EXPECT_EQ(error_text(r.partner_block_at(id_of(2, 0))), c.want) << c.name;
  }
  // An empty tombstone bitmap fails the row read of the key's first edge.
  RawSst t = keys_sst(2);
  // A present but empty bitmap is not the same as an absent one: it has a length, and row 1
  // exceeds it.
  t.sections.push_back({5, "", ""});
  EdgeSstReader rt = open_ok(assemble(t));
  EXPECT_EQ(error_text(rt.partner_block_at(id_of(2, 0))),
            corrupted_text("per-edge tombstone row 1 exceeds section length 0"));
  EXPECT_EQ(error_text(rt.partners()),
            corrupted_text("per-edge tombstone row 0 exceeds section length 0"));
  // An error for one key leaves the reader usable for the others.
  RawSst l = keys_sst(2);
  // The remaining 8 bytes are the LSN of row 0, so key 1 still reads well while the row read of
  // the SST stops at row 1.
  l.sections[3].body.resize(8);
  EdgeSstReader rl = open_ok(assemble(l));
  EXPECT_TRUE(rl.partner_block_at(id_of(1, 0))->has_value());
  EXPECT_EQ(error_text(rl.partners()), corrupted_text("per-edge LSN row 1 exceeds section length 8"));
}

TEST(EdgeSstReader, PartnersReservationIsBoundedBySections) {
  // A split block that claims 2^40 partners over a few bytes fails on its
  // bytes, not on allocation.
  EdgePropertyStreamBuilder stream_builder("w");
  ASSERT_TRUE(stream_builder.push("1").has_value());
  const std::string ipc = std::move((*stream_builder.finish(false))->bytes).finish()->to_string();
  RawSst s;
  // The first six bytes are a varint: 0x20 shifted left by 35 bits is 2^40. The tail's edge_count
  // claims the same number, so the count looks consistent and only the shortage of bytes can
  // reveal it.
  std::string block = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x01, 5}) + std::string(8, 'x');
  s.sections = {{1, "", raw(id_of(1, 0))},
                {2, "", bytes({0, 0, 0}) + le32(static_cast<uint32_t>(block.size())).substr(0, 3)},
                {3, "", block},
                {4, "", le64(1)},
                {0x0100, "w", ipc}};
  s.tail.key_count = 1;
  s.tail.edge_count = uint64_t{1} << 40;
  s.tail.min_key = s.tail.max_key = id_of(1, 0);
  EdgeSstReader r = open_ok(assemble(s));
  EXPECT_EQ(error_text(r.partners()), invariant_text("varint truncated: read past end of buffer"));
  EXPECT_EQ(error_text(r.partner_block_at(id_of(1, 0))),
            invariant_text("varint truncated: read past end of buffer"));
  // The stream holds the single value pushed above, so its row count must be checked against
  // edge_count before anything is sized by the latter.
  EXPECT_EQ(error_text(EdgePropertyStream::decode(r, "w")),
            corrupted_text("property stream w row count 1 != edge_count 1099511627776"));
}

}  // namespace
}  // namespace korvel::edges
