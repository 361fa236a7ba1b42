// Large batches over an empty memtable commit as level-0 SSTs instead of a
// WAL segment: what readers, a reopened session and a failed attempt see
// must be what the segment path gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <tuple>

#include "korvel/core/parallel_parts.h"
#include "korvel/storage/flush/flush_memtable.h"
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
using Fault = FaultInjectingStore::PutFault;

constexpr uint64_t kThreshold = 4;

std::vector<int64_t> values_of(const std::vector<NodeRecord>& nodes) {
  std::vector<int64_t> out;
  for (const NodeRecord& r : nodes) out.push_back(std::get<int64_t>(r.properties.at("i").v));
  return out;
}

class Level0Commit : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<WriterSession> open() {
    ::setenv("KORVEL_LEVEL0_COMMIT_ENTRIES", "4", 1);
    auto s = store_.open();
    ::unsetenv("KORVEL_LEVEL0_COMMIT_ENTRIES");
    return s;
  }
  // Nodes first..first+count-1 with i = n * 10 + round.
  void stage(WriterSession& s, uint64_t first, uint64_t count, int64_t round = 0) {
    for (uint64_t n = first; n < first + count; ++n) {
      ASSERT_TRUE(s.upsert_node("P", node_n(n), node_record({{"i", static_cast<int64_t>(n) * 10 + round}})));
    }
  }
  size_t objects(const std::string& prefix) {
    auto listed = store_.inner().list(prefix);
    EXPECT_TRUE(listed);
    return listed ? listed->size() : 0;
  }
  size_t ssts() { return objects(store_.paths().object_path({"sst"})); }

  SessionStore store_{GetParam()};
  std::unique_ptr<WriterSession> s_ = open();
};

TEST_P(Level0Commit, ALargeBatchLandsInSstsAndSurvivesAReopen) {
  ASSERT_EQ(s_->level0_commit_entries(), kThreshold);
  stage(*s_, 1, 4);
  stage(*s_, 2, 1, 7);  // a key changed twice: its last change counts
  ASSERT_TRUE(s_->tombstone_node(node_n(3)));
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(4), edge_record({{"w", int64_t{5}}})));
  const uint64_t last = s_->next_lsn() - 1;
  auto r = s_->commit_batch();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->seq, 0u);
  EXPECT_EQ((*r)->last_lsn, last);
  EXPECT_EQ((*r)->entries, 7u);
  const Manifest& m = s_->manifest_state().manifest;
  EXPECT_EQ((*r)->manifest_version, m.version);
  EXPECT_TRUE(m.wal_segments.empty());
  EXPECT_EQ(objects(store_.paths().object_path({"wal"})), 0u);
  ASSERT_FALSE(m.ssts.empty());
  for (const SstDescriptor& d : m.ssts) EXPECT_EQ(d.level, 0u);
  EXPECT_TRUE(m.label_dict.id_of("P").has_value());
  EXPECT_EQ(s_->memtable().len(), 0u);
  EXPECT_TRUE(s_->staged_entries().empty());
  EXPECT_FALSE(s_->in_batch());

  auto check = [&](const WriterSession& s) {
    EXPECT_EQ(values_of(committed_nodes(s)), (std::vector<int64_t>{10, 27, 40}));
    auto out = s.snapshot().out_edges("E", node_n(1));
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].dst, node_n(4));
  };
  check(*s_);
  s_.reset();
  s_ = open();
  check(*s_);
  // The LSNs go on past the batch, though no segment holds it.
  EXPECT_EQ(s_->next_lsn(), last + 1);

  // Over committed SSTs the next large batch lands above them.
  stage(*s_, 1, 4, 1);
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(values_of(committed_nodes(*s_)), (std::vector<int64_t>{11, 21, 31, 41}));
}

// A batch of edges alone is sorted without building a map: each key's last
// change counts, whatever the staging order, across types.
TEST_P(Level0Commit, AnEdgeBatchKeepsEachKeysLastChange) {
  auto w = [](int64_t v) { return edge_record({{"w", v}}); };
  ASSERT_TRUE(s_->upsert_edge("F", node_n(2), node_n(1), w(1)));
  ASSERT_TRUE(s_->upsert_edge("E", node_n(3), node_n(1), w(2)));
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(2), w(3)));
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(3), w(4)));
  ASSERT_TRUE(s_->upsert_edge("E", node_n(1), node_n(2), w(5)));
  ASSERT_TRUE(s_->tombstone_edge("E", node_n(1), node_n(3)));
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_TRUE(s_->manifest_state().manifest.wal_segments.empty());
  auto weights = [&](const char* type, uint64_t src) {
    std::vector<std::pair<NodeId, int64_t>> out;
    auto edges = s_->snapshot().out_edges(type, node_n(src));
    EXPECT_TRUE(edges) << edges.error().to_string();
    if (edges) {
      for (const EdgeView& e : *edges) out.emplace_back(e.dst, std::get<int64_t>(e.properties.at("w").v));
    }
    return out;
  };
  using Out = std::vector<std::pair<NodeId, int64_t>>;
  EXPECT_EQ(weights("E", 1), (Out{{node_n(2), 5}}));
  EXPECT_EQ(weights("E", 3), (Out{{node_n(1), 2}}));
  EXPECT_EQ(weights("F", 2), (Out{{node_n(1), 1}}));
}

// The same over a random batch of three types whose gathering, sorting and
// writing are cut in several parts however small: both directions of every
// type hold each key's last change, as a model of the batch says.
TEST_P(Level0Commit, AnEdgeBatchCutInPartsKeepsEachKeysLastChange) {
  set_parts_for_testing(3);
  std::mt19937_64 rng(GetParam() == Backend::Memory ? 7 : 8);
  const char* types[] = {"A", "B", "C"};
  std::map<std::tuple<std::string, uint64_t, uint64_t>, std::optional<int64_t>> model;
  for (int i = 0; i < 1500; ++i) {
    const std::string type = types[rng() % 3];
    const uint64_t src = 1 + rng() % 40, dst = 1 + rng() % 40;
    if (rng() % 8 == 0) {
      ASSERT_TRUE(s_->tombstone_edge(type, node_n(src), node_n(dst)));
      model[{type, src, dst}] = std::nullopt;
    } else {
      ASSERT_TRUE(s_->upsert_edge(type, node_n(src), node_n(dst), edge_record({{"w", int64_t{i}}})));
      model[{type, src, dst}] = i;
    }
  }
  auto committed = s_->commit_batch();
  set_parts_for_testing(0);
  ASSERT_TRUE(committed) << committed.error().to_string();
  ASSERT_TRUE(s_->manifest_state().manifest.wal_segments.empty());
  using Seen = std::vector<std::tuple<uint64_t, uint64_t, int64_t>>;
  for (const char* type : types) {
    for (uint64_t n = 1; n <= 40; ++n) {
      Seen want_out, want_in, got_out, got_in;
      for (const auto& [key, w] : model) {
        const auto& [t, src, dst] = key;
        if (t != type || !w) continue;
        if (src == n) want_out.emplace_back(src, dst, *w);
        if (dst == n) want_in.emplace_back(src, dst, *w);
      }
      auto out = s_->snapshot().out_edges(type, node_n(n));
      auto in = s_->snapshot().in_edges(type, node_n(n));
      ASSERT_TRUE(out && in);
      auto number = [](const NodeId& id) {
        for (uint64_t k = 1; k <= 40; ++k) {
          if (node_n(k) == id) return k;
        }
        return uint64_t{0};
      };
      for (const EdgeView& e : *out) got_out.emplace_back(number(e.src), number(e.dst), std::get<int64_t>(e.properties.at("w").v));
      for (const EdgeView& e : *in) got_in.emplace_back(number(e.src), number(e.dst), std::get<int64_t>(e.properties.at("w").v));
      std::sort(got_out.begin(), got_out.end());
      std::sort(got_in.begin(), got_in.end());
      std::sort(want_in.begin(), want_in.end());
      EXPECT_EQ(got_out, want_out) << type << " out of " << n;
      EXPECT_EQ(got_in, want_in) << type << " into " << n;
    }
  }
}

TEST_P(Level0Commit, SmallBatchesAndRowsWaitingInTheMemtableTakeTheSegmentPath) {
  stage(*s_, 1, kThreshold - 1);
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(s_->manifest_state().manifest.wal_segments.size(), 1u);
  // Its SSTs would rank below the memtable's older rows.
  stage(*s_, 1, kThreshold, 1);
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(s_->manifest_state().manifest.wal_segments.size(), 2u);
  EXPECT_EQ(s_->memtable().len(), kThreshold);
  EXPECT_TRUE(s_->manifest_state().manifest.ssts.empty());
  ASSERT_TRUE(flush::flush_session(*s_));
  stage(*s_, 1, kThreshold, 2);
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_TRUE(s_->manifest_state().manifest.wal_segments.empty());
  EXPECT_EQ(values_of(committed_nodes(*s_)), (std::vector<int64_t>{12, 22, 32, 42}));
}

// A failed attempt leaves the batch staged and nothing listed or left over;
// the next commit lands it.
struct FailureCase {
  const char* name;
  Fault fault;
  const char* key;
  bool committed;  // the attempt succeeded after all (its pointer landed)
};

TEST_P(Level0Commit, AFailedAttemptKeepsTheBatchStaged) {
  const FailureCase cases[] = {
      {"sst upload", Fault::FailBefore, "sst/", false},
      {"manifest body", Fault::FailBefore, "manifest/v", false},
      {"pointer refused", Fault::FailBefore, "manifest/pointer/", false},
      {"pointer landed", Fault::FailAfter, "manifest/pointer/", true},
  };
  uint64_t round = 0;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const size_t ssts_before = ssts();
    const uint64_t version = s_->manifest_state().manifest.version;
    stage(*s_, 1, kThreshold, static_cast<int64_t>(round));
    store_.faults().fail_put(c.fault, 1, c.key);
    auto r = s_->commit_batch();
    store_.faults().clear_faults();
    EXPECT_FALSE(s_->poisoned());
    if (c.committed) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(s_->staged_entries().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(s_->staged_entries().size(), kThreshold);
      EXPECT_EQ(s_->manifest_state().manifest.version, version);
      EXPECT_EQ(ssts(), ssts_before);
      ASSERT_TRUE(s_->commit_batch());
    }
    const int64_t v = static_cast<int64_t>(round);
    EXPECT_EQ(values_of(committed_nodes(*s_)), (std::vector<int64_t>{10 + v, 20 + v, 30 + v, 40 + v}));
  }
  s_.reset();
  s_ = open();
  EXPECT_EQ(values_of(committed_nodes(*s_)), (std::vector<int64_t>{14, 24, 34, 44}));
}

// A failed attempt of a node batch leaves its changes in the overlay alone;
// reads of the staged batch, stagings after it and the next attempt keep them.
TEST_P(Level0Commit, StagingAfterAFailedAttemptKeepsTheEarlierChanges) {
  stage(*s_, 1, kThreshold);
  store_.faults().fail_put(Fault::FailBefore, 1, "manifest/v");
  ASSERT_FALSE(s_->commit_batch());
  store_.faults().clear_faults();
  stage(*s_, 2, 1, 5);
  ASSERT_TRUE(s_->tombstone_node(node_n(4)));
  const std::vector<int64_t> want{10, 25, 30};
  auto staged = s_->snapshot_with_staged().scan_all_nodes_filtered(std::nullopt, {});
  ASSERT_TRUE(staged);
  EXPECT_EQ(values_of(*staged), want);
  ASSERT_TRUE(s_->commit_batch());
  EXPECT_EQ(values_of(committed_nodes(*s_)), want);
  s_.reset();
  s_ = open();
  EXPECT_EQ(values_of(committed_nodes(*s_)), want);
}

// When the attempt cannot take its body back, the batch may yet be
// published: the session gives up, and an opening writer adopts the body
// with every SST it lists.
TEST_P(Level0Commit, ABodyLeftBehindPoisonsTheSessionAndIsAdoptedWhole) {
  stage(*s_, 1, kThreshold);
  store_.faults().fail_put(Fault::FailBefore, 1, "manifest/pointer/");
  store_.faults().fail_delete(1, "manifest/v", true);
  auto r = s_->commit_batch();
  store_.faults().clear_faults();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("commit outcome unknown"), std::string::npos) << r.error().to_string();
  EXPECT_TRUE(s_->poisoned());
  s_.reset();
  s_ = open();
  EXPECT_EQ(values_of(committed_nodes(*s_)), (std::vector<int64_t>{10, 20, 30, 40}));
}

INSTANTIATE_TEST_SUITE_P(Backends, Level0Commit, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

}  // namespace
}  // namespace korvel
