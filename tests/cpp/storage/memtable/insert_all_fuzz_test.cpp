#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvel/core/parallel_parts.h"
#include "korvel/storage/memtable/memtable.h"

namespace korvel {
namespace {

struct Change {
  MemKey key;
  uint64_t lsn = 0;
  std::optional<Bytes> payload;
};

NodeId small_id(std::mt19937& rng, uint32_t space) {
  NodeId id;
  const uint32_t v = rng() % space;
  id.bytes[0] = static_cast<uint8_t>(v >> 8);
  id.bytes[15] = static_cast<uint8_t>(v);
  // Ids that differ only in the low half order by it.
  if (rng() % 4 == 0) id.bytes[9] = static_cast<uint8_t>(rng());
  return id;
}

MemKey random_key(std::mt19937& rng, uint32_t space) {
  static const char* kTypes[] = {"KNOWS", "", "A", "AB", "\xc3\xa9t\xc3\xa9", "a long edge type name past sso"};
  if (rng() % 3 == 0) return MemKey::node(small_id(rng, space));
  return MemKey::edge(kTypes[rng() % 6], small_id(rng, space), small_id(rng, space));
}

std::vector<Change> random_changes(std::mt19937& rng, size_t n, uint32_t space, uint64_t& lsn) {
  std::vector<Change> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::optional<Bytes> payload;
    if (rng() % 5 != 0) payload = Bytes(std::string(rng() % 40, 'p'));
    out.push_back(Change{random_key(rng, space), ++lsn, std::move(payload)});
  }
  // Loaders often stage in key order: sometimes the run comes sorted.
  if (rng() % 4 == 0) {
    std::stable_sort(out.begin(), out.end(), [](const Change& a, const Change& b) { return a.key < b.key; });
  }
  return out;
}

// A table holding `n` random changes, inserted one at a time.
Memtable random_table(std::mt19937& rng, size_t n, uint32_t space, uint64_t& lsn) {
  Memtable table;
  for (Change& c : random_changes(rng, n, space, lsn)) {
    memtable::insert(table, std::move(c.key), c.lsn, std::move(c.payload));
  }
  return table;
}

// What `changes` inserted one at a time into `table` leave.
Memtable inserted_one_at_a_time(Memtable table, const std::vector<Change>& changes) {
  for (const Change& c : changes) memtable::insert(table, c.key, c.lsn, c.payload);
  return table;
}

std::vector<MemChange> refs_of(const std::vector<Change>& changes) {
  std::vector<MemChange> refs;
  for (const Change& c : changes) refs.push_back(MemChange{&c.key, c.lsn, &c.payload});
  return refs;
}

void expect_same_table(const Memtable& got, const Memtable& want) {
  ASSERT_TRUE(got.map().structure_is_valid());
  ASSERT_EQ(got.len(), want.len());
  ASSERT_EQ(got.approx_bytes(), want.approx_bytes());
  ASSERT_EQ(got.map().size(), want.map().size());
  auto a = got.map().begin();
  for (auto b = want.map().begin(); b != want.map().end(); ++b, ++a) {
    ASSERT_EQ(a.key(), b.key());
    ASSERT_EQ(a.value(), b.value());
  }
}

// insert_all leaves what the same inserts one at a time leave, whichever way
// it takes (one by one for few changes, a sorted rebuild for many), into an
// empty table or one that holds entries and is shared with a snapshot.
TEST(MemtableInsertAll, RandomBatchesMatchOneAtATimeInserts) {
  std::mt19937 rng(20261213);
  for (int round = 0; round < 150; ++round) {
    uint64_t lsn = 0;
    const uint32_t space = 1 + rng() % (round % 3 == 0 ? 8 : 2000);
    const size_t existing = round % 4 == 0 ? 0 : rng() % 3000;
    const Memtable base = random_table(rng, existing, space, lsn);
    const size_t n = round % 5 == 0 ? rng() % 70 : rng() % 4000;
    const std::vector<Change> changes = random_changes(rng, n, space, lsn);
    const Memtable want = inserted_one_at_a_time(base, changes);

    Memtable got = base;
    const Memtable snapshot = got;
    memtable::insert_all(got, refs_of(changes));
    expect_same_table(got, want);
    expect_same_table(snapshot, base);
  }
}

// Batches the size of a bulk load's commit are sorted in runs on several
// threads and merged; repeated keys (nodes and edges updated within the
// batch, tombstones among them) still keep the last change.
TEST(MemtableInsertAll, RandomLargeBatchesMatchOneAtATimeInserts) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 3; ++round) {
    uint64_t lsn = 0;
    const uint32_t space = round == 0 ? 300 : 60000;
    const Memtable base = round == 2 ? random_table(rng, 5000, space, lsn) : Memtable();
    const std::vector<Change> changes = random_changes(rng, 150000 + rng() % 1000, space, lsn);
    const Memtable want = inserted_one_at_a_time(base, changes);
    Memtable got = base;
    memtable::insert_all(got, refs_of(changes));
    expect_same_table(got, want);
  }
}

// The passes of a bulk insert are cut in parts; wherever the cuts fall (in
// the middle of a run of one key's changes, of one edge type, a run longer
// than a part) the table is the one a single pass leaves.
TEST(MemtableInsertAll, CutsInPartsMatchOneAtATimeInserts) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 60; ++round) {
    uint64_t lsn = 0;
    const uint32_t space = 1 + rng() % (round % 3 == 0 ? 3 : 500);
    const Memtable base = round % 2 == 1 ? random_table(rng, rng() % 200, space, lsn) : Memtable();
    const std::vector<Change> changes = random_changes(rng, 64 + rng() % 3000, space, lsn);
    const Memtable want = inserted_one_at_a_time(base, changes);
    const std::vector<MemChange> refs = refs_of(changes);
    for (size_t parts : {2, 3, 7, 16}) {
      set_parts_for_testing(parts);
      Memtable got = base;
      memtable::insert_all(got, refs);
      set_parts_for_testing(0);
      expect_same_table(got, want);
    }
  }
}

}  // namespace
}  // namespace korvel
