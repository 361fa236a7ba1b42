/*
 * Exercises the staging side of a WriterSession: node and edge writes take an LSN and are recorded
 * as an encoded log entry, a change and an overlay value, until commit_batch or discard_staged
 * ends the batch. The fixture gives each test a new in-memory store and session, so LSNs and label
 * ids start over. The tests check entry bytes, label interning, payload sharing, refusal of values
 * that cannot be stored, and what survives a discard. Two further tests cover the schema helpers
 * alone, and a glibc-only one watches the allocator to see that reserved room is returned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/memtable/unique_index.h"
#include "session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// Writes two lowercase digits per byte, high nibble first, so 0x1f becomes "1f" and expected bytes
// can be compared as text.
std::string hex_of(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b.span()) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Members are destroyed in reverse order of declaration, so the session goes before the store that
// opened it. Keep store_ first.
class Staging : public ::testing::Test {
 protected:
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();
};

TEST_F(Staging, NodeTombstoneEncodesToFortyBytes) {
  // Burns LSNs 1 to 6, so the tombstone gets 7, a value easy to spot in the last field of the
  // entry.
  for (int i = 1; i < 7; ++i) s_->take_lsn();
  NodeId id = node_n(0x0102);
  ASSERT_EQ(*s_->tombstone_node(id), 7u);
  ASSERT_EQ(s_->staged_entries().size(), 1u);
  const Bytes& b = s_->staged_entries()[0].payload;
  // Field widths are 4 + 8 + 16 + 4 + 8 = 40 bytes. Integers are little-endian: the eight-byte
  // 0x10 equals the length of the id after it, and the last field is LSN 7. The id itself keeps
  // its byte order, so 0x0102 ends in 0102.
  EXPECT_EQ(hex_of(b), "00000000" "1000000000000000" "01000000000000000000000000000102"
                       "01000000" "0700000000000000");
  EXPECT_EQ(b.size(), 40u);
}

TEST_F(Staging, EdgeUpsertSizeFollowsTypeAndPayload) {
  auto lsn = s_->upsert_edge("KNOWS", node_n(1), node_n(2), testing::edge_record({{"w", int64_t{3}}}));
  ASSERT_TRUE(lsn);
  const Bytes& b = s_->staged_entries()[0].payload;
  const auto& payload = *s_->staged_changes()[0].payload;
  EXPECT_EQ(b.size(), 85u + payload.size());
  EXPECT_EQ(b[4], 5);  // type length field
  // A lone edge upsert leaves in_batch false, unlike a node upsert, which turns it on even without
  // a label.
  EXPECT_FALSE(s_->in_batch());
}

TEST_F(Staging, LabelsAreInternedInOrderSortedAndDeduplicated) {
  std::vector<std::string> labels{"B", "A", "B"};
  ASSERT_TRUE(s_->upsert_node_with_labels(labels, node_n(1), node_record({})));
  EXPECT_EQ(s_->label_dict().names(), (std::vector<std::string>{"B", "A"}));
  auto rec = NodeWriteRecord::from_json(*s_->staged_changes()[0].payload);
  ASSERT_TRUE(rec);
  // "B" is interned first and gets id 0, "A" gets 1, and the second "B" adds nothing. The stored
  // list is ordered by id, not by name, which would have given {1, 0}.
  EXPECT_EQ(rec->labels, (std::vector<uint32_t>{0, 1}));
}

TEST_F(Staging, UpsertWithoutLabelStoresNoLabelsAndIgnoresTheRecordsOwn) {
  NodeWriteRecord r = node_record({});
  // These ids must not reach the stored record: labels come from the call's argument alone, and
  // here that is nullopt.
  r.labels = {5, 6};
  ASSERT_TRUE(s_->upsert_node(std::nullopt, node_n(1), r));
  auto rec = NodeWriteRecord::from_json(*s_->staged_changes()[0].payload);
  EXPECT_TRUE(rec->labels.empty());
  EXPECT_TRUE(s_->in_batch());
}

TEST_F(Staging, SameKeyTwiceKeepsBothEntriesAndTheLaterOverlayValue) {
  const uint64_t a = *s_->upsert_node("P", node_n(1), node_record({{"v", int64_t{1}}}));
  const uint64_t b = *s_->tombstone_node(node_n(1));
  const uint64_t c = *s_->upsert_node("P", node_n(1), node_record({{"v", int64_t{2}}}));
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  EXPECT_EQ(s_->staged_entries().size(), 3u);
  EXPECT_EQ(s_->staged_changes().size(), 3u);
  // The entries and changes are a history with one element per write, while the overlay is keyed
  // by node. The third write therefore replaces the tombstone there, which is why the value found
  // below has a payload again.
  EXPECT_EQ(s_->staged_overlay().len(), 1u);
  const MemValue* v = s_->staged_overlay().map().find(MemKey::node(node_n(1)));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->lsn, c);
  EXPECT_TRUE(v->payload.has_value());
}

TEST_F(Staging, StagedPayloadSharesTheEntryBytes) {
  ASSERT_TRUE(s_->upsert_node("P", node_n(1), node_record({{"name", std::string(500, 'x')}})));
  ASSERT_TRUE(s_->upsert_edge("KNOWS", node_n(1), node_n(2), testing::edge_record({{"w", int64_t{3}}})));
  ASSERT_TRUE(s_->tombstone_node(node_n(3)));
  ASSERT_EQ(s_->staged_changes().size(), 3u);
  // Stops at 2 because the third change is the tombstone, which has no payload to compare.
  for (size_t i = 0; i < 2; ++i) {
    const Bytes& entry = s_->staged_entries()[i].payload;
    const Bytes& payload = *s_->staged_changes()[i].payload;
    // One copy: the payload lies inside the entry, and it is what the entry decodes to.
    EXPECT_GE(payload.data(), entry.data());
    EXPECT_LE(payload.data() + payload.size(), entry.data() + entry.size());
    auto decoded = decode_wal_entry(entry);
    ASSERT_TRUE(decoded);
    ASSERT_NE(decoded->op.payload(), nullptr);
    EXPECT_EQ(*decoded->op.payload(), payload);
  }
  EXPECT_FALSE(s_->staged_changes()[2].payload.has_value());
  // Committed rows keep the shared bytes after the staging lists go.
  ASSERT_TRUE(s_->commit_batch());
  // The row is read from the memtable after the commit, when the staged entry it was cut from is
  // no longer listed.
  const MemValue* row = s_->memtable().map().find(MemKey::node(node_n(1)));
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(row->payload);
  auto record = NodeWriteRecord::from_json(*row->payload);
  ASSERT_TRUE(record);
  EXPECT_EQ(std::get<std::string>(record->properties.at("name").v), std::string(500, 'x'));
}

TEST_F(Staging, DiscardKeepsLsnsAndLabelsTaken) {
  const uint64_t first = *s_->upsert_node("Gone", node_n(1), node_record({}));
  s_->take_lsn();
  s_->discard_staged();
  EXPECT_TRUE(s_->staged_entries().empty());
  EXPECT_EQ(s_->staged_overlay().len(), 0u);
  EXPECT_FALSE(s_->in_batch());
  // The discarded upsert took `first` and take_lsn took first + 1. The discard rewinds neither, so
  // the next write gets first + 2.
  EXPECT_EQ(*s_->upsert_node("Kept", node_n(2), node_record({})), first + 2);
  ASSERT_TRUE(s_->commit_batch());
  // "Gone" was interned by the discarded upsert and is still committed, ahead of "Kept". Label ids
  // handed out earlier thus keep their meaning.
  EXPECT_EQ(s_->manifest_state().manifest.label_dict.names(),
            (std::vector<std::string>{"Gone", "Kept"}));
}

// Payloads are JSON, whose numbers cannot express NaN or infinity, so such values must fail while
// staging and leave no entry behind.
TEST_F(Staging, UnstorableValuesAreRefusedBeforeTheWal) {
  struct Case {
    const char* name;
    PropertyValue value;
  };
  const Case cases[] = {
      {"nan element", std::vector<float>{1.0f, std::numeric_limits<float>::quiet_NaN()}},
      {"infinite element", std::vector<float>{std::numeric_limits<float>::infinity()}},
      {"infinite scale", VecI8{{1, 2}, std::numeric_limits<float>::infinity()}},
  };
  for (const Case& c : cases) {
    // Read anew for each case, since the session is shared and every refused write moves the
    // counter on.
    const uint64_t before = s_->next_lsn();
    auto r = s_->upsert_node("L", node_n(1), node_record({{"v", c.value}}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is<CoreError>()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(s_->next_lsn(), before + 1) << c.name;  // the LSN stays taken
    EXPECT_TRUE(s_->staged_entries().empty()) << c.name;
    // Edges must refuse the same values as nodes, through their own upsert path.
    auto e = s_->upsert_edge("E", node_n(1), node_n(2), testing::edge_record({{"v", c.value}}));
    EXPECT_FALSE(e) << c.name;
  }
}

TEST_F(Staging, TextThatIsNotUtf8IsRefused) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  auto n = s_->upsert_node(std::string("\xff"), node_n(1), node_record({}));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), "core error: type error: label name is not valid UTF-8");
  // 0xc3 opens a two-byte sequence whose second byte is absent. Tombstones check the edge type
  // too, although they carry no properties.
  auto e = s_->tombstone_edge(std::string("\xc3"), node_n(1), node_n(2));
  ASSERT_FALSE(e);
  EXPECT_TRUE(s_->staged_entries().empty());
}

TEST_F(Staging, PoisonedSessionStillStages) {
  // Poison through a collision whose manifest body cannot be written.
  ASSERT_TRUE(store_.inner().put(store_.paths().wal_segment(1), Bytes(std::string("x")),
                                 PutMode::create()));
  ASSERT_TRUE(s_->upsert_node("L", node_n(1), node_record({})));
  store_.faults().fail_put(FaultInjectingStore::PutFault::FailBefore, 2, "manifest/v");
  ASSERT_FALSE(s_->commit_batch());
  ASSERT_TRUE(s_->poisoned());
  // The flag is asserted just before, so this success shows that staging does not look at it. Only
  // the commit was refused.
  EXPECT_TRUE(s_->upsert_node("L", node_n(2), node_record({})));
}

TEST(SchemaOps, UpsertPropertyDef) {
  Schema schema;
  ASSERT_TRUE(schema.upsert_property_def("P", "email", DataType::of(DataType::Kind::Utf8), true, false));
  ASSERT_TRUE(schema.upsert_property_def("P", "email", DataType::of(DataType::Kind::Int64), false, true));
  // The second definition merges into the first: the type stays Utf8 although Int64 was passed,
  // and a flag set by either call ends up set.
  const PropertyDef& def = schema.labels.at("P").properties.at(0);
  EXPECT_EQ(def.data_type, DataType::of(DataType::Kind::Utf8));
  EXPECT_TRUE(def.unique);
  EXPECT_TRUE(def.indexed);
  EXPECT_TRUE(def.nullable);

  struct Case {
    const char* name;
    const char* message;
  };
  const Case bad[] = {
      {"", "property name must be non-empty"},
      {"__x", "property name '__x' uses the reserved '__' prefix"},
      {"prop_x", "property name 'prop_x' uses the reserved 'prop_' prefix"},
      {"lsn", "property name 'lsn' collides with an engine-managed column"},
  };
  for (const Case& c : bad) {
    auto r = schema.upsert_property_def("Q", c.name, DataType::of(DataType::Kind::Bool), false, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), std::string("core error: schema error: ") + c.message);
  }
  // The label is added before the property name is checked, so four refused calls still leave "Q"
  // behind, with no properties.
  ASSERT_TRUE(schema.labels.contains("Q"));
  EXPECT_TRUE(schema.labels.at("Q").properties.empty());
}

TEST(SchemaOps, FindDefByName) {
  // "b" is defined twice with different types, so that the lookup below shows which one wins.
  LabelDef label{"P", {PropertyDef{"a", DataType::of(DataType::Kind::Bool), false, false, false},
                       PropertyDef{"b", DataType::of(DataType::Kind::Utf8), false, true, false},
                       PropertyDef{"b", DataType::of(DataType::Kind::Int64), false, false, false}}};
  std::vector<std::string> b{"b"}, z{"z"}, none;
  // A null label, a name without a definition and an empty name list all give an empty result
  // rather than an error.
  EXPECT_FALSE(ingest::find_def_by_name(nullptr, b));
  EXPECT_FALSE(ingest::find_def_by_name(&label, z));
  EXPECT_FALSE(ingest::find_def_by_name(&label, none));
  auto found = ingest::find_def_by_name_alt(&label, b);
  ASSERT_TRUE(found);
  // The first definition in list order is returned, so Utf8 and not Int64.
  EXPECT_EQ(found->data_type, DataType::of(DataType::Kind::Utf8));
}

#if defined(__GLIBC__)
// A bulk load reserves its staging lists for the rows it expects; once the
// batch is committed or discarded their room goes back, not only their rows.
TEST_F(Staging, ReservedListsAreReleasedWhenTheBatchEnds) {
  struct Case {
    const char* name;
    bool commit;
  };
  for (const Case& c : {Case{"commit", true}, Case{"discard", false}}) {
    SCOPED_TRACE(c.name);
    // In glibc, hblkhd counts the bytes held in mmapped blocks. Large allocations are served that
    // way and unmapped when freed, so the figure rises and falls with the reserved lists.
    const size_t before = ::mallinfo2().hblkhd;
    s_->reserve_staging(uint64_t{1} << 20);
    // A lower bound: 2^20 rows at eight bytes or more each add at least 8388608 bytes. Without
    // this check the test could pass with nothing reserved.
    ASSERT_GE(::mallinfo2().hblkhd, before + (size_t{1} << 20) * sizeof(uint64_t));
    ASSERT_TRUE(s_->upsert_node("Person", node_n(1), node_record({})));
    if (c.commit) {
      ASSERT_TRUE(s_->commit_batch());
    } else {
      s_->discard_staged();
    }
    // Clearing a vector keeps its capacity, so this holds only if the lists give up their buffers
    // as well.
    EXPECT_LE(::mallinfo2().hblkhd, before);
  }
}
#endif

}  // namespace
}  // namespace korvel
