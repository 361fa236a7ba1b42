/*
 * Commits batches through a writer session, then opens the namespace again, often after changing
 * or deleting stored objects, to check what recovery restores or refuses. Sessions go through the
 * fault-injecting store, while the tests edit objects directly in the inner store beneath it.
 * Committed rows come back from the snapshot object or from the WAL segments that the manifest
 * lists. A damaged snapshot loses nothing while the segments remain, but a missing or damaged
 * listed segment fails the open. The last tests leave sessions aside and check the setting's
 * parser and the listing, writing and reading of segments.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "korvel/core/hash.h"
#include "korvel/storage/session/recovery.h"
#include "korvel/storage/session/wal_objects.h"
#include "session_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::committed_nodes;
using testing::edge_record;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// What a node of the committed state looks like in these tests.
struct Seen {
  uint64_t n;
  std::vector<std::string> labels;
  int64_t value;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Works only for nodes with an int64 property "v": at() throws if it is absent, and std::get
// throws if it holds another type.
std::vector<Seen> seen(const WriterSession& s) {
  std::vector<Seen> out;
  for (const NodeRecord& r : committed_nodes(s)) {
    uint64_t n = 0;
    // Reverses node_n, which stores n big-endian in bytes 8 to 15: bytes 14 and 15 holding 1 and 2
    // give (1 << 8) | 2 = 258.
    for (int i = 8; i < 16; ++i) n = (n << 8) | r.id.bytes[i];
    out.push_back(Seen{n, {r.labels.begin(), r.labels.end()}, std::get<int64_t>(r.properties.at("v").v)});
  }
  return out;
}

class Reopen : public ::testing::TestWithParam<Backend> {
 protected:
  SessionStore store_{GetParam()};
};

// Each step stages some writes; `commit` says whether the batch is committed.
struct Step {
  std::vector<std::pair<uint64_t, int64_t>> upserts;  // node n, value v
  std::vector<uint64_t> tombstones;
  bool edge = false;
  bool commit = true;
};

TEST_P(Reopen, CommittedBatchesComeBackAndStagedOnesDoNot) {
  const std::vector<Step> steps = {
      {{{1, 10}, {2, 20}, {3, 30}}, {}, true, true},
      {{{2, 21}}, {3}, false, true},
      {{{4, 40}}, {}, true, true},
      {{{5, 50}, {1, 11}}, {4}, true, false},  // staged, never committed
  };
  uint64_t last_committed_lsn = 0;
  {
    // The session lives only in this block, so the last step's staged writes are still uncommitted
    // when it is destroyed and the store is reopened.
    auto s = store_.open();
    ASSERT_TRUE(s);
    for (const Step& step : steps) {
      for (auto [n, v] : step.upserts) {
        ASSERT_TRUE(s->upsert_node("P", node_n(n), node_record({{"v", v}})));
      }
      for (uint64_t n : step.tombstones) ASSERT_TRUE(s->tombstone_node(node_n(n)));
      if (step.edge) {
        ASSERT_TRUE(s->upsert_edge("E", node_n(1), node_n(2), edge_record({{"w", int64_t{1}}})));
      }
      if (step.commit) {
        auto r = s->commit_batch();
        ASSERT_TRUE(r) << r.error().to_string();
        last_committed_lsn = (*r)->last_lsn;
      }
    }
  }
  auto s = store_.open();
  ASSERT_TRUE(s);
  // Node 1 keeps 10 because the update to 11 was only staged, and node 4 survives because its
  // tombstone was too. Node 2 has its second committed value, node 3 was deleted by the second
  // batch, and node 5 never reached a commit.
  const std::vector<Seen> expected = {{1, {"P"}, 10}, {2, {"P"}, 21}, {4, {"P"}, 40}};
  EXPECT_EQ(seen(*s), expected);
  // LSNs handed to the staged writes are given out again, since nothing durable carries them.
  EXPECT_EQ(s->next_lsn(), last_committed_lsn + 1);
  // Three of the four steps committed, using segments 1 to 3.
  EXPECT_EQ(s->next_wal_seq(), 4u);
  auto edge = memtable::lookup_edge(s->memtable().map(), "E", node_n(1), node_n(2));
  ASSERT_TRUE(edge);
  EXPECT_TRUE(std::holds_alternative<LiveEdge>(*edge));
  EXPECT_EQ(s->label_dict().names(), (std::vector<std::string>{"P"}));

  // LSNs go on from there.
  auto lsn = s->upsert_node("P", node_n(9), node_record({{"v", int64_t{90}}}));
  EXPECT_EQ(*lsn, last_committed_lsn + 1);
}

TEST_P(Reopen, SnapshotObjectReplacesTheWal) {
  ::setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", "+1", 1);
  {
    // The variable is set only around open, yet the later commits still write snapshots: the
    // session keeps the setting it was opened with.
    auto s = store_.open();
    ::unsetenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY");
    ASSERT_TRUE(s);
    for (uint64_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(s->upsert_node("P", node_n(n), node_record({{"v", static_cast<int64_t>(n)}})));
      ASSERT_TRUE(s->commit_batch());
    }
  }
  // Every segment gone: only the snapshot can bring the rows back.
  for (uint64_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(store_.inner().del(store_.paths().wal_segment(seq)));
  auto s = store_.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(seen(*s), (std::vector<Seen>{{1, {"P"}, 1}, {2, {"P"}, 2}, {3, {"P"}, 3}}));
  // Three single-node commits used LSNs 1 to 3, so the snapshot must bring back the LSN position
  // as well as the rows.
  EXPECT_EQ(s->next_lsn(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Stores, Reopen, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

class Recovery : public ::testing::Test {
 protected:
  SessionStore store_{Backend::Memory};

  // Commits `batches` batches of one node each (values 1, 2, ...).
  void commit_batches(int batches, const char* every = "0") {
    ::setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", every, 1);
    auto s = store_.open();
    ::unsetenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY");
    // A failed ASSERT in this helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(s);
    for (int i = 1; i <= batches; ++i) {
      ASSERT_TRUE(s->upsert_node("P", node_n(i), node_record({{"v", int64_t{i}}})));
      ASSERT_TRUE(s->commit_batch());
    }
  }
  std::string snapshot_key() const { return store_.paths().object_path({"memtable_snapshot.bin"}); }
};

TEST_F(Recovery, NewNamespaceIsBootstrapped) {
  auto s = store_.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest_state().manifest.version, 0u);
  EXPECT_EQ(s->manifest_state().manifest.epoch, 0u);
  EXPECT_EQ(s->identity().epoch, 0u);
  // The session has a writer id of its own, different from the one recorded in the bootstrap
  // manifest.
  EXPECT_NE(s->identity().writer_id, s->manifest_state().manifest.writer_id);
  EXPECT_TRUE(s->manifest_state().manifest.wal_segments.empty());
  EXPECT_EQ(s->next_lsn(), 1u);
  EXPECT_EQ(s->next_wal_seq(), 1u);
  EXPECT_EQ(s->committed_wal_seq(), 1u);
  EXPECT_FALSE(s->poisoned());
}

// The first open, inside commit_batches, has epoch 0, so the second must publish and hold epoch 1.
TEST_F(Recovery, ReopeningRaisesTheEpoch) {
  commit_batches(1);
  auto s = store_.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->identity().epoch, 1u);
  EXPECT_EQ(s->manifest_state().manifest.epoch, 1u);
}

// Segment 9 exists in the store but not in the manifest. Its number must be passed over, because
// put_segment refuses a number already taken, so the next is 9 + 1 = 10. Its body is no valid
// segment, yet open succeeds with just the two committed nodes.
TEST_F(Recovery, UnlistedSegmentStillRaisesTheNextNumber) {
  commit_batches(2);
  ASSERT_TRUE(store_.inner().put(store_.paths().wal_segment(9), Bytes(std::string("orphan")),
                                 PutMode::create()));
  auto s = store_.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->next_wal_seq(), 10u);
  EXPECT_EQ(seen(*s).size(), 2u);
}

TEST_F(Recovery, StaleSnapshotIsIgnored) {
  commit_batches(3, "2");  // written at the 2nd commit only
  ASSERT_TRUE(store_.exists(snapshot_key()));
  auto s = store_.open();
  ASSERT_TRUE(s);
  // The snapshot holds nodes 1 and 2 only, so a count of 3 needs the third batch from its WAL
  // segment.
  EXPECT_EQ(seen(*s).size(), 3u);
}

TEST_F(Recovery, DamagedSnapshotIsIgnored) {
  commit_batches(2, "1");
  auto body = store_.inner().get(snapshot_key());
  ASSERT_TRUE(body);
  std::string bytes = body->to_string();
  // Flips a single bit in the middle of the body and keeps its length, so open has to notice
  // changed content. Both segments are still there to rebuild the rows.
  bytes[bytes.size() / 2] ^= 0x40;
  ASSERT_TRUE(store_.inner().put(snapshot_key(), Bytes(bytes), PutMode::overwrite()));
  auto s = store_.open();
  ASSERT_TRUE(s);
  EXPECT_EQ(seen(*s).size(), 2u);
}

// A segment the manifest lists holds committed rows, so open must report its absence by key rather
// than return fewer rows.
TEST_F(Recovery, MissingListedSegmentFailsOpen) {
  commit_batches(2);
  ASSERT_TRUE(store_.inner().del(store_.paths().wal_segment(1)));
  auto s = store_.try_open();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is_not_found()) << s.error().to_string();
  EXPECT_NE(s.error().to_string().find(store_.paths().wal_segment(1)), std::string::npos)
      << s.error().to_string();
}

TEST_F(Recovery, DamagedSegmentFailsOpenNamingIt) {
  commit_batches(2);
  const std::string key = store_.paths().wal_segment(2);
  std::string bytes = store_.inner().get(key)->to_string();
  bytes[bytes.size() / 2] ^= 0x01;
  ASSERT_TRUE(store_.inner().put(key, Bytes(bytes), PutMode::overwrite()));
  auto s = store_.try_open();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().to_string().starts_with("corrupted artefact at " + key + ": "))
      << s.error().to_string();
}

// A namespace whose current body is gone is damaged, not new: the open
// names the body and writes nothing.
TEST_F(Recovery, MissingCurrentBodyFailsOpenWithoutBootstrapping) {
  commit_batches(2);
  // Reopening also updates the manifest with a higher epoch, so the current version is read from
  // this session, not worked out from the two commits.
  const uint64_t v = store_.open()->manifest_state().manifest.version;
  const std::string body = store_.paths().manifest_body(v);
  ASSERT_TRUE(store_.inner().del(body));
  // Listed after the deletion, so an equal count at the end shows that the failed open added no
  // objects.
  auto before = store_.inner().list(store_.paths().root());
  auto s = store_.try_open();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is_not_found()) << s.error().to_string();
  EXPECT_NE(s.error().to_string().find(body), std::string::npos) << s.error().to_string();
  EXPECT_EQ(store_.inner().list(store_.paths().root())->size(), before->size());
}

// Rewrites segment 1 with records of our choosing.
void rewrite_segment(SessionStore& store, std::vector<wal::WalRecord> records) {
  // The segment is encoded afresh and is well formed, so open gets past the body format to the
  // checks on LSNs and entries. The manifest is not touched and still declares the original
  // last_lsn.
  ASSERT_TRUE(store.inner().put(store.paths().wal_segment(1), Bytes(wal::encode_segment(records)),
                                PutMode::overwrite()));
}

TEST_F(Recovery, SegmentEndingBelowItsDeclaredLsnFailsOpen) {
  commit_batches(1);
  auto seg = wal::read_segment(store_.inner_handle(), 1);
  ASSERT_TRUE(seg);
  const uint64_t lsn = seg->records[0].lsn;
  // The first LSN of a new namespace is 1, so this record carries 0 while the manifest declares 1.
  // The payload still holds the old entry LSN, which disagrees as well; the expected message shows
  // that the manifest check comes first.
  std::vector<wal::WalRecord> shorter = {{lsn - 1, seg->records[0].payload}};
  rewrite_segment(store_, shorter);
  auto s = store_.try_open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "corrupted artefact at " + store_.paths().wal_segment(1) + ": wal segment 1 declared last_lsn=" +
                std::to_string(lsn) + " in manifest but body carries last_lsn=" + std::to_string(lsn - 1));
}

TEST_F(Recovery, EntryLsnDifferingFromItsRecordFailsOpen) {
  commit_batches(1);
  auto seg = wal::read_segment(store_.inner_handle(), 1);
  ASSERT_TRUE(seg);
  const uint64_t lsn = seg->records[0].lsn;
  WalEntry entry = *decode_wal_entry(seg->records[0].payload);
  entry.lsn = lsn + 5;
  // The record keeps the LSN the manifest declares, so that check passes and only the entry inside
  // disagrees: 6 against 1.
  rewrite_segment(store_, {{lsn, Bytes(encode_wal_entry(entry))}});
  auto s = store_.try_open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "corrupted artefact at " + store_.paths().wal_segment(1) +
                                       ": wal segment 1: WalEntry.lsn=" + std::to_string(lsn + 5) +
                                       " differs from WalRecord.lsn=" + std::to_string(lsn));
}

TEST_F(Recovery, UndecodableEntryFailsOpen) {
  commit_batches(1);
  auto seg = wal::read_segment(store_.inner_handle(), 1);
  ASSERT_TRUE(seg);
  // The explicit length of 4 is needed because the payload contains zero bytes; without it the
  // string would end after the first byte.
  rewrite_segment(store_, {{seg->records[0].lsn, Bytes(std::string("\x07\x00\x00\x00", 4))}});
  auto s = store_.try_open();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().to_string().starts_with("invariant violation: failed to decode WalEntry: "))
      << s.error().to_string();
  EXPECT_TRUE(s.error().to_string().ends_with(" of " + store_.paths().wal_segment(1) + ")"))
      << s.error().to_string();
}

// The whole text must be a number: one leading plus and leading zeros are accepted, while a space,
// a minus sign or trailing letters give 0 rather than a partial value. 18446744073709551615 is the
// largest uint64_t; a larger number gives 0 and is neither wrapped nor clamped.
TEST(SnapshotEvery, ParsesADecimalCountOrGivesZero) {
  struct Case {
    std::optional<std::string_view> text;
    uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 0},    {"", 0},   {"5", 5},    {"+5", 5},  {"5x", 0},
      {"-5", 0},            {"+", 0},  {" 5", 0},   {"007", 7}, {"18446744073709551615", 18446744073709551615u},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recovery::parse_snapshot_every(c.text), c.want) << (c.text ? *c.text : "<unset>");
  }
}

TEST(WalObjects, ListingSkipsOtherNamesAndSortsBySequence) {
  SessionStore store{Backend::Memory};
  for (const char* name : {"00ff.wal", "notes.txt", "00ff.wal.tmp", "+1.wal", "0000000000000001.wal", "3.wal"}) {
    ASSERT_TRUE(store.inner().put(store.paths().object_path({"wal", name}), Bytes(std::string("x")),
                                  PutMode::create()));
  }
  auto listed = wal::list_segments(store.inner_handle());
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<uint64_t> seqs;
  for (const auto& o : *listed) seqs.push_back(o.seq);
  // Names are read as hexadecimal, so 00ff is 255. "+1" and the padded form both give 1, and both
  // stay in the list; the names that do not end in .wal are left out.
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 1, 3, 255}));
  EXPECT_EQ((*listed)[3].size, 1u);
}

// One bad .wal name fails the whole listing, so each gets its own store. The cases are a minus
// sign, non-hex letters, no digits, and 17 digits where 16 is the most allowed.
TEST(WalObjects, BadFileNamesFailTheListing) {
  for (const char* name : {"-1.wal", "xyz.wal", ".wal", "11112222333344445.wal"}) {
    SessionStore store{Backend::Memory};
    const std::string key = store.paths().object_path({"wal", name});
    ASSERT_TRUE(store.inner().put(key, Bytes(std::string("x")), PutMode::create()));
    auto listed = wal::list_segments(store.inner_handle());
    ASSERT_FALSE(listed) << name;
    EXPECT_EQ(listed.error().to_string(), "corrupted artefact at " + key + ": WAL filename '" +
                                              std::string(name) + "' is not a 16-hex-digit seq");
  }
}

TEST(WalObjects, PutReadAndTakenNumbers) {
  SessionStore store{Backend::Memory};
  EXPECT_TRUE(wal::list_segments(store.inner_handle())->empty());
  std::vector<wal::WalRecord> records = {{7, Bytes(std::string("abc"))}};
  ASSERT_TRUE(wal::put_segment(store.inner_handle(), 42, records));
  // The number alone decides: even an empty batch is refused for 42, and the read below shows that
  // the first writer's records are unchanged.
  auto again = wal::put_segment(store.inner_handle(), 42, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "precondition failed: WAL segment 42 already exists; another writer raced ahead");
  auto seg = wal::read_segment(store.inner_handle(), 42);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->records, records);
  auto missing = wal::read_segment(store.inner_handle(), 43);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace korvel
