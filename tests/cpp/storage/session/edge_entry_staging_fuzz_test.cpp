// A node or edge entry encoded ahead of staging (as the bulk loader does on
// its conversion threads) must stage exactly as upsert_node and upsert_edge
// do: the same LSNs,
// errors, entry bytes, staged changes, overlay, WAL segment and memtable,
// whether each entry has a block of its own or shares one with others.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "session_fixture.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::SessionStore;
using testing::node_n;

std::string outcome(const Result<uint64_t, StorageError>& r) {
  return r ? "lsn " + std::to_string(*r) : r.error().to_string();
}

void expect_same_staging(const WriterSession& a, const WriterSession& b) {
  ASSERT_EQ(a.staged_entries().size(), b.staged_entries().size());
  for (size_t i = 0; i < a.staged_entries().size(); ++i) {
    ASSERT_EQ(a.staged_entries()[i].lsn, b.staged_entries()[i].lsn) << i;
    ASSERT_EQ(a.staged_entries()[i].payload.view(), b.staged_entries()[i].payload.view()) << i;
  }
  ASSERT_EQ(a.staged_changes().size(), b.staged_changes().size());
  for (size_t i = 0; i < a.staged_changes().size(); ++i) {
    const StagedChange& x = a.staged_changes()[i];
    const StagedChange& y = b.staged_changes()[i];
    ASSERT_EQ(x.key, y.key) << i;
    ASSERT_EQ(x.lsn, y.lsn) << i;
    ASSERT_EQ(x.payload, y.payload) << i;
  }
}

void expect_same_map(const Memtable& a, const Memtable& b) {
  ASSERT_EQ(a.len(), b.len());
  ASSERT_EQ(a.approx_bytes(), b.approx_bytes());
  auto y = b.map().begin();
  for (auto x = a.map().begin(); x != a.map().end(); ++x, ++y) {
    ASSERT_EQ(x.key(), y.key());
    ASSERT_EQ(x.value(), y.value());
  }
}

TEST(EdgeEntryStaging, RandomBatchesStageAndCommitAlike) {
  testing::RandomValues gen(20261214);
  // Invalid UTF-8 and an empty type among them: refused alike.
  const std::string types[] = {"KNOWS", "", "T", "\xc3\xa9t\xc3\xa9", "\xff", "a type name longer than sso"};
  for (int round = 0; round < 12; ++round) {
    SessionStore store_a(Backend::Memory);
    SessionStore store_b(Backend::Memory);
    auto a = store_a.open();
    auto b = store_b.open();
    ASSERT_TRUE(a && b);
    const uint64_t space = 2 + gen.below(round % 2 == 0 ? 6 : 200);
    const size_t ops = 50 + gen.below(400);
    // Odd rounds encode into shared blocks of random room, a new one now
    // and then, as the loader's slices do, staging each entry before the next
    // is encoded: entries that do not fit get their own block, and a refused
    // entry leaves the block as it was.
    const bool shared = round % 2 == 1;
    std::shared_ptr<std::string> block;
    for (size_t op = 0; op < ops; ++op) {
      const std::string& type = types[gen.below(std::size(types))];
      const NodeId src = node_n(gen.below(space));
      const NodeId dst = node_n(gen.below(space));
      Result<uint64_t, StorageError> ra = 0;
      Result<uint64_t, StorageError> rb = 0;
      switch (gen.below(6)) {
        case 0: {  // a node: upsert_node against its entry encoded ahead
          NodeWriteRecord record;
          record.properties = gen.map(1);
          if (gen.below(25) == 0) {
            record.properties.insert_or_assign("bad", std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
          }
          ra = a->upsert_node("Person", src, record);
          // "Person" is the first label interned: id 0.
          record.labels = {0};
          if (shared && (block == nullptr || gen.below(20) == 0)) {
            block = std::make_shared<std::string>();
            block->reserve(gen.below(4000));
          }
          auto entry = WriterSession::encode_node_entry(src, record, block);
          rb = b->upsert_encoded_node("Person", src, std::move(record), std::move(entry));
          break;
        }
        case 1:
          ra = a->tombstone_edge(type, src, dst);
          rb = b->tombstone_edge(type, src, dst);
          break;
        case 2:
          ra = a->tombstone_node(src);
          rb = b->tombstone_node(src);
          break;
        default: {
          EdgeWriteRecord record;
          record.properties = gen.map(2);
          // A value the WAL cannot hold fails the encoding step.
          if (gen.below(25) == 0) {
            record.properties.insert_or_assign("bad", std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
          }
          ra = a->upsert_edge(type, src, dst, record);
          if (shared && (block == nullptr || gen.below(20) == 0)) {
            block = std::make_shared<std::string>();
            block->reserve(gen.below(2000));
          }
          rb = b->upsert_encoded_edge_entry(type, src, dst,
                                            WriterSession::encode_edge_entry(type, src, dst, record, block));
          break;
        }
      }
      ASSERT_EQ(outcome(ra), outcome(rb)) << "round " << round << " op " << op;
      ASSERT_EQ(a->next_lsn(), b->next_lsn());
    }
    expect_same_staging(*a, *b);
    expect_same_map(a->staged_overlay(), b->staged_overlay());

    auto ca = a->commit_batch();
    auto cb = b->commit_batch();
    ASSERT_TRUE(ca && cb);
    ASSERT_EQ(ca->has_value(), cb->has_value());
    if (!ca->has_value()) continue;
    const std::string key = store_a.paths().wal_segment((*ca)->seq);
    ASSERT_EQ(key, store_b.paths().wal_segment((*cb)->seq));
    auto sa = store_a.inner().get(key);
    auto sb = store_b.inner().get(key);
    ASSERT_TRUE(sa && sb);
    ASSERT_EQ(sa->view(), sb->view());
    expect_same_map(a->memtable(), b->memtable());
  }
}

}  // namespace
}  // namespace korvel
