// Edge point lookups: the value decoder's texts, the partner-block search
// over dense and split blocks, the edge-point index taking the place of the
// SST, and the staged entry winning a tie.
#include <gtest/gtest.h>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/read/edges/edge_point.h"
#include "korvel/storage/read/edges/edge_streams.h"
#include "korvel/storage/sst/edges/edge_point.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "storage/read/edges/edge_sst_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::edge_record;
using testing::EdgeFlushOptions;
using testing::EdgeFlushReport;
using testing::flush_edges;
using testing::node_n;
using testing::SessionStore;

// Gives the bare message of an Invariant error and "path: detail" of a Corrupted one, which is why
// the unknown-tag case further down expects a leading "<edges>: ". Other kinds fall back to
// to_string.
std::string message_of(const StorageError& e) {
  if (const auto* i = e.get_if<StorageError::Invariant>()) return i->message;
  if (const auto* c = e.get_if<StorageError::Corrupted>()) return c->path + ": " + c->detail;
  return e.to_string();
}

// Each refused case breaks one thing in a valid value, or encodes an invalid one, to aim at a
// single check of the decoder. The cases rely on the value's layout: magic at byte 0, LSN from
// byte 4, flags at byte 12 and the payload at the end, so a layout change must move these offsets
// too.
TEST(EdgePointValue, DecodesAndRefusesWithExactTexts) {
  std::string payload;
  value_json::write_property_map({{"w", PropertyValue(int64_t(5))}}, payload);
  const std::string live = edges::EdgePointValue::encode(7, false, payload);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: decodes
  };
  // Replaces one byte in a copy of the valid value. The size stays the same, so the length check
  // cannot answer in place of the check under test.
  auto with = [&](size_t at, char c) {
    std::string b = live;
    b[at] = c;
    return b;
  };
  // The checksum case turns the 5 of {"w":5} into 6, still valid JSON of the same length, so only
  // the checksum can tell. The LSN case likewise turns the low byte of 7 into 8. The tombstone and
  // JSON cases go through encode, which seals the payload it is given, so they get past the
  // checksum to the checks on content.
  const Case cases[] = {
      {"short", live.substr(0, 20), "invalid edge-point value header"},
      {"magic", with(0, 'X'), "invalid edge-point value header"},
      {"flags", with(12, 2), "edge-point value has unknown flags 0x02"},
      {"length", live + " ", "edge-point property payload length mismatch"},
      {"checksum", with(live.size() - 2, '6'), "edge-point value checksum mismatch"},
      {"lsn checksum", with(4, 8), "edge-point value checksum mismatch"},
      {"tombstone payload", edges::EdgePointValue::encode(7, true, "{}"),
       "edge-point tombstone carries a property payload"},
      {"bad json", edges::EdgePointValue::encode(7, false, "{nope"), "edge-point properties decode: "},
      {"trailing text", edges::EdgePointValue::encode(7, false, "{} x"),
       "edge-point properties decode: "},
      {"live", live, ""},
      {"trailing blanks", edges::EdgePointValue::encode(7, false, "{} \t\r\n"), ""},
      {"tombstone", edges::EdgePointValue::encode(9, true, ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = read::decode_edge_point_value(Bytes(c.bytes), true);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().to_string();
      continue;
    }
    ASSERT_FALSE(v);
    ASSERT_TRUE(v.error().is<StorageError::Invariant>());
    // The JSON cases list only the start of the message, so the comparison is by prefix and the
    // text after the colon is left open.
    EXPECT_TRUE(message_of(v.error()).starts_with(c.error)) << message_of(v.error());
  }
  auto parsed = read::decode_edge_point_value(Bytes(live), true);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->lsn, 7u);
  EXPECT_EQ(std::get<int64_t>(std::get<EdgePointVersion::Live>(parsed->v).properties.at("w").v), 5);
  // Without properties the payload is not parsed at all.
  auto bare = read::decode_edge_point_value(Bytes(edges::EdgePointValue::encode(7, false, "{nope")), false);
  // The same payload was refused above when properties were asked for.
  ASSERT_TRUE(bare);
  EXPECT_TRUE(std::get<EdgePointVersion::Live>(bare->v).properties.empty());
}

// Appends v as an unsigned LEB128 varint, low seven bits first, with 0x80 set on each byte that
// has a successor. 256 becomes 0x80 0x02, and the do-while makes 0 one zero byte rather than
// nothing.
void leb(std::string& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}

// Puts head_le into the first eight bytes, lowest byte first. Ids compare by bytes, so numeric and
// id order can differ: 256 starts with 00 01 and sorts before 1, which starts with 01 00.
NodeId id_with_head(uint64_t head_le, uint8_t tail) {
  NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(head_le >> (8 * i));
  id.bytes[15] = tail;
  return id;
}

// Borrows the string's bytes without copying. A temporary argument lives only to the end of the
// full expression, so such a span must be used up inside the same call.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(PartnerBlockSearch, FindsPartnersInDenseAndSplitBlocks) {
  const std::vector<NodeId> partners = {node_n(10), node_n(20), node_n(30)};
  for (uint64_t split_limit : {uint64_t{0}, uint64_t{1024}}) {
    std::string block;
    edges::encoding::append_partner_block(block, partners, split_limit);
    // The count 3 takes a single varint byte, which puts the layout tag at index 1.
    SCOPED_TRACE(block[1] == 0x10 ? "dense" : "split");
    struct Probe {
      uint64_t n;
      std::optional<uint64_t> at;
    };
    // Probes below, between and above the partners must give no position, and a hit gives the
    // index in the block, not the id: node 20 is at 1.
    for (const Probe& p : {Probe{5, {}}, Probe{10, 0}, Probe{15, {}}, Probe{20, 1}, Probe{30, 2},
                           Probe{31, {}}}) {
      auto r = read::find_block_partner(span_of(block), node_n(p.n));
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, p.at) << p.n;
    }
  }
  // Byte order ascends while the little-endian heads wrap: 256, then 1.
  std::string wrap;
  // A split block built by hand: count 2, tag 0x01, then for each partner a varint for the head
  // and the last eight id bytes. The first head is stored whole, later ones as the difference from
  // the previous head.
  leb(wrap, 2);
  wrap.push_back(0x01);
  const NodeId a = id_with_head(256, 1), b = id_with_head(1, 2);
  ASSERT_LT(a, b);
  leb(wrap, 256);
  wrap.append(reinterpret_cast<const char*>(a.bytes.data() + 8), 8);
  // The step from 256 to 1 is -255, stored modulo 2^64. Adding it to 256 wraps round to 1 again,
  // so the decoder must use unsigned wrapping addition.
  leb(wrap, uint64_t(0) - 255);
  wrap.append(reinterpret_cast<const char*>(b.bytes.data() + 8), 8);
  auto found = read::find_block_partner(span_of(wrap), b);
  ASSERT_TRUE(found) << found.error().to_string();
  // A search that gave up once a numeric head passed the wanted one would stop at 256 and miss b.
  EXPECT_EQ(*found, std::optional<uint64_t>(1));
}

TEST(PartnerBlockSearch, DamagedBlocksFailWithExactTexts) {
  // Builds a count, a tag and a zero-filled body of a chosen size, so the count can promise more
  // than the body holds.
  auto block = [](uint64_t n, uint8_t tag, size_t extra) {
    std::string b;
    leb(b, n);
    b.push_back(static_cast<char>(tag));
    b.append(extra, '\x00');
    return b;
  };
  std::string no_tag;
  leb(no_tag, 1);
  // One partner whose head varint is complete but whose eight-byte tail has only three bytes.
  std::string split_short = block(1, 0x01, 0);
  leb(split_short, 5);
  split_short.append(3, 'x');
  // Dense partners take 16 bytes each, so a count of 2 needs 32. A count of 2^60 needs 2^64 bytes,
  // which wraps to 0 in 64 bits and would pass a plain length check, so the overflow has its own
  // error. The lone 0xFF has its continuation bit set with no byte after it.
  const std::pair<std::string, std::string> cases[] = {
      {no_tag, "partner block truncated: missing tag"},
      {block(2, 0x10, 16), "dense block truncated: need 32 bytes, have 16"},
      {block(uint64_t{1} << 60, 0x10, 0), "dense partner block size overflows usize"},
      {split_short, "split block truncated: bot64[0]"},
      {block(1, 0x07, 16), "<edges>: unknown partner block tag 0x07"},
      {std::string("\xFF", 1), "varint truncated"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = read::find_block_partner(span_of(bytes), node_n(1));
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(message_of(r.error()).starts_with(text)) << message_of(r.error());
  }
  // A count of zero is a valid block: the answer is "not found", not an error.
  auto empty_split = read::find_block_partner(span_of(block(0, 0x01, 0)), node_n(1));
  ASSERT_TRUE(empty_split);
  EXPECT_FALSE(empty_split->has_value());
}

// The store is declared before the session, so it is built first and destroyed last, and the
// session never outlives the store it was opened from.
class EdgePointReads : public ::testing::Test {
 protected:
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();
};

TEST_F(EdgePointReads, TheEdgePointIndexAnswersWithoutTheSst) {
  ASSERT_TRUE(s_->upsert_edge("T", node_n(1), node_n(2), edge_record({{"w", PropertyValue(int64_t(4))}})));
  ASSERT_TRUE(s_->flush<EdgeFlushReport>(flush_edges(store_)));
  const SstDescriptor fwd = s_->manifest_state().manifest.ssts[0];
  ASSERT_TRUE(fwd.path.ends_with(".ep.csr"));
  // With the SST object gone, a lookup that falls back to it must fail, so a successful answer
  // proves that the index alone was enough.
  ASSERT_TRUE(store_.inner().del(store_.paths().resolve_descriptor_path(fwd.path)));
  const EdgePointKey keys[] = {EdgePointKey::of(node_n(1), node_n(2)),
                               EdgePointKey::of(node_n(1), node_n(3))};
  Snapshot snap = s_->snapshot();
  // Without caches the second batch has to read the index from the store again and so meets the
  // damaged bytes, not a copy kept from the first batch.
  snap.set_cache_set(nullptr);
  auto r = snap.batch_edge_point_lookup_via_sst("T", keys, true);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE((*r)[0]);
  EXPECT_EQ(std::get<int64_t>((*r)[0]->properties.at("w").v), 4);
  // The absent key's src is a key of the SST, but the index knows it is not
  // there: only the index was read. A damaged index sends the read to the
  // SST, which is gone now.
  EXPECT_FALSE((*r)[1]);
  const std::string idx = store_.paths().resolve_descriptor_path(*sst_file::edge_point_index(fwd.path));
  ASSERT_TRUE(store_.inner().put(idx, Bytes::copy_of(std::string_view("KORVPG02junk")), PutMode::overwrite()));
  auto damaged = snap.batch_edge_point_lookup_via_sst("T", keys, true);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().is_not_found());
}

// The upsert is committed and the tombstone only staged. The staged snapshot must therefore hide
// the edge while a plain snapshot still returns it.
TEST_F(EdgePointReads, AStagedEntryWinsATieOverTheMemtable) {
  ASSERT_TRUE(s_->upsert_edge("T", node_n(1), node_n(2), edge_record({{"w", PropertyValue(int64_t(1))}})));
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_TRUE(s_->tombstone_edge("T", node_n(1), node_n(2)));
  Snapshot snap = s_->snapshot_with_staged();
  EXPECT_FALSE(*snap.edge_point_lookup("T", node_n(1), node_n(2)));
  EXPECT_TRUE(*s_->snapshot().edge_point_lookup("T", node_n(1), node_n(2)));
  // An empty key list is valid input and gives an empty result.
  auto none = snap.batch_edge_point_lookup_via_sst("T", {}, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Fetches the same streams twice under each budget. With 1 byte nothing can be kept, so both
// fetches miss; with 1 MiB the second one hits.
TEST_F(EdgePointReads, EdgeStreamsAreCachedOnlyWithinTheirBudget) {
  ASSERT_TRUE(s_->upsert_edge("T", node_n(1), node_n(2), edge_record({{"w", PropertyValue(int64_t(1))}})));
  ASSERT_TRUE(s_->flush<EdgeFlushReport>(flush_edges(store_)));
  const SstDescriptor fwd = s_->manifest_state().manifest.ssts[0];
  for (uint64_t budget : {uint64_t{1}, uint64_t{1} << 20}) {
    CacheSetBudgets b;
    b.sst_bytes = b.edge_reader = 1 << 20;
    b.edge_stream = budget;
    // A new cache set for each budget starts the counters from zero.
    auto caches = std::make_shared<CacheSet>(b, CacheSet::KeyTracking::Untracked);
    Snapshot snap = s_->snapshot();
    snap.set_cache_set(caches);
    auto reader = snap.fetch_edge_reader(fwd.path);
    ASSERT_TRUE(reader) << reader.error().to_string();
    for (int i = 0; i < 2; ++i) {
      auto streams = snap.fetch_edge_streams(fwd.path, "T", **reader);
      ASSERT_TRUE(streams) << streams.error().to_string();
      ASSERT_TRUE((*streams)->overflow);
    }
    const auto& c = caches->stats().edge_stream;
    const bool fits = budget > 1;
    EXPECT_EQ(c.hits.load(), fits ? 1u : 0u);
    EXPECT_EQ(c.misses.load(), fits ? 1u : 2u);
    // An insert is counted even when the entry is too large to stay, hence 2 under the 1-byte
    // budget.
    EXPECT_EQ(c.inserts.load(), fits ? 1u : 2u);
  }
}

// The deadline has already passed in both scans. The first finds the edge in the memtable and
// succeeds; after the flush the same scan has to read an SST and times out.
TEST_F(EdgePointReads, AScanStopsAtAPassedDeadlineOnlyWhenItReadsAnSst) {
  ASSERT_TRUE(s_->upsert_edge("T", node_n(1), node_n(2), edge_record({})));
  ASSERT_TRUE(s_->commit_batch());
  const ReadContext passed(ReadContext::Clock::now() - std::chrono::seconds(1));
  auto memtable_only = s_->snapshot().scan_edge_type("T", &passed);
  ASSERT_TRUE(memtable_only);
  EXPECT_EQ(memtable_only->size(), 1u);
  ASSERT_TRUE(s_->flush<EdgeFlushReport>(flush_edges(store_)));
  auto timed_out = s_->snapshot().scan_edge_type("T", &passed);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_string(), "read query exceeded its deadline");
}

// B reaches an SST, A and AB stay committed in the memtable, and C is only staged. The names come
// back sorted, whatever the order of writing, and C is left out even though the snapshot includes
// staged entries.
TEST_F(EdgePointReads, EdgeTypeNamesCoverSchemaMemtableAndSstsButNotStaged) {
  ASSERT_TRUE(s_->upsert_edge("B", node_n(1), node_n(2), edge_record({})));
  ASSERT_TRUE(s_->flush<EdgeFlushReport>(flush_edges(store_)));
  ASSERT_TRUE(s_->upsert_edge("AB", node_n(1), node_n(2), edge_record({})));
  ASSERT_TRUE(s_->upsert_edge("A", node_n(1), node_n(2), edge_record({})));
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_TRUE(s_->upsert_edge("C", node_n(1), node_n(2), edge_record({})));
  EXPECT_EQ(read::edge_type_names(s_->snapshot_with_staged()),
            (std::vector<std::string>{"A", "AB", "B"}));
}

}  // namespace
}  // namespace korvel
