/*
 * Commits one node and one edge, then damages either the WAL segment or the memtable snapshot with
 * random edits and opens the namespace again. Each round starts from a new in-memory store, so
 * damage does not build up between rounds. A failed open is accepted; a successful one must not
 * hold more rows than were written.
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
using testing::edge_record;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// Damaged segment and snapshot objects: open fails with an error or
// succeeds, and never crashes or allocates what the bytes claim.
TEST(RecoveryRandom, DamagedObjectsNeverCrashOpen) {
  // The fixed seed gives the same sequence of random numbers on every run, so a failing round can
  // be repeated.
  std::mt19937_64 rng(0x5eed);
  for (int round = 0; round < 60; ++round) {
    SessionStore store{Backend::Memory};
    {
      ::setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", "1", 1);
      auto s = store.open();
      ::unsetenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY");
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->upsert_node("P", node_n(1), node_record({{"v", int64_t{1}}, {"s", "text"}})));
      ASSERT_TRUE(s->upsert_edge("E", node_n(1), node_n(2), edge_record({})));
      ASSERT_TRUE(s->commit_batch());
    }
    const std::string key = round % 2 == 0 ? store.paths().wal_segment(1)
                                           : store.paths().object_path({"memtable_snapshot.bin"});
    std::string bytes = store.inner().get(key)->to_string();
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        case 1: bytes.resize(at); break;
        default: bytes.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
      }
      // A resize to 0 empties the string, and the next edit would then take a remainder by zero.
      if (bytes.empty()) bytes = "x";
    }
    ASSERT_TRUE(store.inner().put(key, Bytes(bytes), PutMode::overwrite()));
    auto s = store.try_open();
    if (s) {
      EXPECT_LE((*s)->memtable().len(), 2u);
    }
  }
}

}  // namespace
}  // namespace korvel
