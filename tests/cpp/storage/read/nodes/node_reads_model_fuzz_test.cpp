// Randomised model test of the node reads: random upserts, relabels,
// tombstones, commits and flushes; after each step every lookup, batch
// lookup, limited scan and metadata count agrees with a plain model, with
// caches on and off, whole and ranged reads, and sidecars present, absent or
// damaged.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "korvel/core/profile.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/read/nodes/live_node_ids.h"
#include "storage/read/flush_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::FixtureSidecars;
using testing::flush_to_sst;
using testing::FlushReport;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

// Random operations run against a session and against ordered maps, and reads through a snapshot
// are compared with the maps. Writes first go to a staged map and reach the committed one only at
// a commit; check_against sees the committed one alone, so a snapshot that shows an open batch
// fails. The later tests aim at limited scans: one compares them with a list of ids kept while
// writing, the other with the full scan of the same snapshot. Operations and checks draw from one
// generator, so a seed fixes the whole run.
struct ModelNode {
  LabelSet labels;
  int64_t v = 0;
};
using Model = std::map<NodeId, ModelNode>;

const char* const kLabels[] = {"A", "B", "C"};

class NodeReadsModel : public ::testing::TestWithParam<uint32_t> {};

// A failed ASSERT leaves only this function, not the test that called it, so the caller has to
// look for a failure after each call.
void check_against(const Snapshot& snap, const Model& model, std::mt19937& rng, uint64_t pool) {
  auto pick = [&] { return node_n(rng() % pool); };
  for (int k = 0; k < 6; ++k) {
    const NodeId id = pick();
    const char* label = kLabels[rng() % 3];
    auto got = snap.lookup_node(label, id);
    ASSERT_TRUE(got) << got.error().to_string();
    auto it = model.find(id);
    // A node that exists without this label must not be found here, while the lookup by id further
    // down must still find it, since that one depends on presence alone.
    const bool want = it != model.end() && it->second.labels.contains(label);
    ASSERT_EQ(got->has_value(), want) << label;
    if (want) {
      EXPECT_EQ(std::get<int64_t>((*got)->properties.at("v").v), it->second.v);
      EXPECT_EQ((*got)->labels, it->second.labels);
    }
    auto by_id = snap.lookup_node_by_id(id);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->has_value(), it != model.end());
  }
  std::vector<NodeId> ids;
  for (int k = 0; k < 12; ++k) ids.push_back(pick());
  ids.push_back(ids.front());  // a duplicate
  for (std::string_view label : {std::string_view(), std::string_view("B")}) {
    auto got = snap.batch_lookup_nodes(label, ids);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = model.find(ids[i]);
      // Without a label, presence in the model is enough. With B, a node that lacks B must leave
      // its own slot empty, so that slot i keeps answering for ids[i].
      const bool want = it != model.end() && (label.empty() || it->second.labels.contains(label));
      ASSERT_EQ((*got)[i].has_value(), want) << i;
      if (want) {
        EXPECT_EQ(std::get<int64_t>((*got)[i]->properties.at("v").v), it->second.v);
      }
    }
  }
  const char* label = kLabels[rng() % 3];
  const uint64_t limit = rng() % 6;
  std::vector<NodeId> expect;
  // The map iterates in ascending id order, so the first matches are the rows the scan must give.
  // If ids 4, 9 and 12 carry the label and the limit is 2, the answer is 4 and 9; a limit of 0
  // expects no rows.
  for (const auto& [id, n] : model) {
    if (n.labels.contains(label) && expect.size() < limit) expect.push_back(id);
  }
  auto limited = snap.scan_nodes_limited(label, std::vector<std::string>{"v"}, {}, limit);
  ASSERT_TRUE(limited) << limited.error().to_string();
  std::vector<NodeId> got;
  for (const NodeRecord& r : *limited) got.push_back(r.id);
  EXPECT_EQ(got, expect);

  auto liveness = read::node_liveness(snap);
  ASSERT_TRUE(liveness) << liveness.error().to_string();
  std::vector<NodeId> live;
  for (const auto& entry : model) live.push_back(entry.first);
  EXPECT_EQ(liveness->live, live);
  // The deleted list is only required to hold no live node. It is not compared with a full list of
  // tombstones, as the model keeps no trace of erased ids.
  for (const NodeId& id : liveness->deleted) EXPECT_FALSE(model.contains(id));

  // The metadata may be unable to give a total, and that passes. When a number is given it must be
  // exact.
  if (std::optional<uint64_t> total = snap.count_nodes_from_metadata(std::nullopt)) {
    EXPECT_EQ(*total, model.size());
  }
}

TEST_P(NodeReadsModel, RandomWritesAndFlushesAgreeWithModel) {
  std::mt19937 rng(GetParam());
  SessionStore store(Backend::Memory);
  auto s = store.open();
  Model committed;
  Model staged;
  // Holds the last operation on each id in the open batch: true for an upsert, false for a
  // tombstone. An upsert followed by a tombstone ends as false, so the commit erases the id.
  std::map<NodeId, bool> staged_touched;
  const uint64_t pool = 40;
  int flushes = 0;

  for (int step = 0; step < 120; ++step) {
    // Of the ten values, 0 to 4 upsert, 5 and 6 tombstone, and 7 to 9 commit. Only 9 also flushes,
    // at most six times in a run.
    const int op = static_cast<int>(rng() % 10);
    const NodeId id = node_n(rng() % pool);
    if (op < 5) {
      LabelSet labels;
      for (const char* l : kLabels) {
        if (rng() % 2) labels.insert(l);
      }
      if (labels.empty()) labels.insert("A");
      std::vector<std::string> names(labels.begin(), labels.end());
      ASSERT_TRUE(s->upsert_node_with_labels(names, id, node_record({{"v", int64_t(step)}})));
      // The step number is the stored value, so two writes of one id never carry the same v and a
      // stale version shows up in the comparison.
      staged[id] = ModelNode{labels, step};
      staged_touched[id] = true;
    } else if (op < 7) {
      // The id may never have been written. The tombstone must succeed all the same, and erasing
      // it from the model then does nothing.
      ASSERT_TRUE(s->tombstone_node(id));
      staged.erase(id);
      staged_touched[id] = false;
    } else {
      ASSERT_TRUE(s->commit_batch());
      for (const auto& [n, live] : staged_touched) {
        if (live) {
          // A true flag means that the last operation was an upsert, so staged is sure to hold the
          // id and the index cannot create an empty entry.
          committed[n] = staged[n];
        } else {
          committed.erase(n);
        }
      }
      staged_touched.clear();
      staged = committed;
      if (op == 9 && flushes < 6) {
        // Initialisers in braces are evaluated from left to right, so the three draws keep a fixed
        // order and a seed gives the same sidecars each time.
        FixtureSidecars sidecars{rng() % 2 == 0, rng() % 2 == 0, 1 + rng() % 16};
        auto r = s->flush<FlushReport>(flush_to_sst(store, "", sidecars));
        ASSERT_TRUE(r) << r.error().to_string();
        ++flushes;
        if (rng() % 4 == 0) {  // damage a sidecar of the new SST
          const SstDescriptor& d = s->manifest_state().manifest.ssts.back();
          // Each sidecar was chosen at random for this flush, so either may be absent. The damage
          // is not undone, and all later steps read with it in place.
          if (d.bloom) {
            ASSERT_TRUE(store.inner().put(store.paths().resolve_descriptor_path(d.bloom->path),
                                          Bytes::copy_of(std::string(40, 'z')), PutMode::overwrite()));
          }
          if (d.node_locator) {
            ASSERT_TRUE(store.inner().put(store.paths().resolve_descriptor_path(d.node_locator->path),
                                          Bytes::copy_of(std::string(100, 'z')), PutMode::overwrite()));
          }
        }
      }
    }
    // Bit 0 turns the caches off and bit 1 turns ranged reads on. Mode 2, for example, reads in
    // ranges with a 1 MiB cache set.
    const int mode = static_cast<int>(rng() % 4);
    Snapshot snap = s->snapshot();
    if (mode & 1) {
      snap.set_cache_set(nullptr);
      snap.set_node_cache(nullptr);
    } else {
      snap.set_cache_set(CacheSet::from_env(1 << 20));
    }
    snap.set_ranged_reads(mode & 2 ? Snapshot::RangedReads::On : Snapshot::RangedReads::Off);
    SCOPED_TRACE("step " + std::to_string(step));
    check_against(snap, committed, rng, pool);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NodeReadsModel, ::testing::Values(1u, 2u, 3u, 4u));

// A ranged limited scan reads flushed rows through the page index in runs
// that grow from a few hundred rows; the rows it gives are still the first
// of the label in id order, whichever runs and row groups they lie in.
TEST(NodeReadsLimited, RangedScansTakeTheFirstRowsAcrossPageRuns) {
  std::mt19937 rng(5);
  SessionStore store(Backend::Memory);
  auto s = store.open();
  std::vector<NodeId> a_ids;
  for (uint64_t i = 0; i < 3000; ++i) {
    // Label A grows rarer along the file, so later limits need later runs.
    const bool a = rng() % (2 + i / 500) == 0;
    const std::vector<std::string> labels{a ? "A" : "B"};
    PropertyMap p{{"v", int64_t(i)}};
    // About one row in three carries t, with 0 to 499 bytes. The scans below project only v, so t
    // must not appear in their records.
    if (rng() % 3 == 0) p["t"] = std::string(rng() % 500, 'q');
    ASSERT_TRUE(s->upsert_node_with_labels(labels, node_n(i), node_record(std::move(p))));
    if (a) a_ids.push_back(node_n(i));
  }
  ASSERT_TRUE(s->commit_batch());
  FixtureSidecars sidecars{false, false, 1000};
  ASSERT_TRUE(s->flush<FlushReport>(flush_to_sst(store, "", sidecars)));
  std::sort(a_ids.begin(), a_ids.end());
  Snapshot snap = s->snapshot();
  snap.set_cache_set(nullptr);
  snap.set_node_cache(nullptr);
  snap.set_ranged_reads(Snapshot::RangedReads::On);
  // The odds of A fall from 1/2 in the first 500 ids to 1/7 in the last 500, which makes about 800
  // rows in all, so a limit of 700 is met only well into the later ids. The last limit cannot be
  // met and must give every A row.
  for (uint64_t limit : {1ul, 100ul, 255ul, 257ul, 400ul, 700ul, a_ids.size() - 1, a_ids.size() + 5}) {
    auto got = snap.scan_nodes_limited("A", std::vector<std::string>{"v"}, {}, limit);
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<NodeId> ids;
    for (const NodeRecord& r : *got) {
      ids.push_back(r.id);
      EXPECT_FALSE(r.properties.contains("t"));  // only the projected property
    }
    const std::vector<NodeId> want(a_ids.begin(), a_ids.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(limit, a_ids.size())));
    EXPECT_EQ(ids, want) << "limit " << limit;
  }
  // A predicate that passes only late rows takes every run up to them.
  const std::vector<PropertyPredicate> late = {
      PropertyPredicate::compare(PropertyPredicate::Kind::Ge, "v", StatScalar::int64(2900))};
  std::vector<NodeId> want;
  for (const NodeId& id : a_ids) {
    // The value v equals the number the id was made from, so this id bound picks the same rows as
    // the predicate v >= 2900.
    if (id >= node_n(2900)) want.push_back(id);
  }
  ASSERT_FALSE(want.empty());
  // One more than the number of matches, so the limit is never reached and the scan has to go on
  // to the end of the rows.
  auto got = snap.scan_nodes_limited("A", std::vector<std::string>{"v"}, late, want.size() + 1);
  ASSERT_TRUE(got) << got.error().to_string();
  std::vector<NodeId> ids;
  for (const NodeRecord& r : *got) ids.push_back(r.id);
  EXPECT_EQ(ids, want);
}

// Overlapping SSTs and a memtable: the limited scan takes each SST's first
// rows and the newest versions of those ids, not the whole merge, and still
// gives the merged scan's first rows, relabelled, deleted and rewritten
// nodes included.
TEST(NodeReadsLimited, RandomOverlappingSourcesGiveTheMergedScansFirstRows) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    SessionStore store(Backend::Memory);
    auto s = store.open();
    const uint64_t pool = 3000;
    auto write = [&](uint64_t count) {
      for (uint64_t k = 0; k < count; ++k) {
        const NodeId id = node_n(rng() % pool);
        if (rng() % 8 == 0) {
          ASSERT_TRUE(s->tombstone_node(id));
          continue;
        }
        std::vector<std::string> labels;
        for (const char* l : kLabels)
          if (rng() % 2) labels.push_back(l);
        if (labels.empty()) labels.push_back("C");
        ASSERT_TRUE(s->upsert_node_with_labels(labels, id, node_record({{"v", int64_t(rng() % 10)}})));
      }
      ASSERT_TRUE(s->commit_batch());
    };
    // Three layers over the same 3000 ids: two flushed SSTs, then 150 writes that are committed
    // but not flushed. An id drawn again in a later layer hides its older version there.
    write(2500);
    ASSERT_TRUE(s->flush<FlushReport>(flush_to_sst(store, "", FixtureSidecars{false, false, 1 + rng() % 300})));
    write(400);
    ASSERT_TRUE(s->flush<FlushReport>(flush_to_sst(store, "", FixtureSidecars{false, false, 1 + rng() % 300})));
    write(150);
    Snapshot snap = s->snapshot();
    // Odd seeds force ranged reads; even seeds keep the mode the snapshot starts with.
    if (seed % 2) snap.set_ranged_reads(Snapshot::RangedReads::On);
    const std::vector<PropertyPredicate> high = {
        PropertyPredicate::compare(PropertyPredicate::Kind::Ge, "v", StatScalar::int64(7))};
    const auto before = profile_snapshot()["read::scan_nodes_limited.merged_prefix"].count;
    for (std::optional<std::string_view> label : {std::optional<std::string_view>(), std::optional<std::string_view>("A"),
                                                  std::optional<std::string_view>("B")}) {
      for (bool filtered : {false, true}) {
        const std::span<const PropertyPredicate> predicates =
            filtered ? std::span<const PropertyPredicate>(high) : std::span<const PropertyPredicate>();
        // The full scan is the reference: each limited scan must equal its first rows in id,
        // labels and properties.
        auto all = snap.scan_nodes(label, std::vector<std::string>{"v"}, predicates);
        ASSERT_TRUE(all) << all.error().to_string();
        for (uint64_t limit : {1ul, 9ul, 63ul, 65ul, 400ul, 1000ul, all->size() + 3}) {
          auto got = snap.scan_nodes_limited(label, std::vector<std::string>{"v"}, predicates, limit);
          ASSERT_TRUE(got) << got.error().to_string();
          ASSERT_EQ(got->size(), std::min<uint64_t>(limit, all->size())) << limit;
          for (size_t i = 0; i < got->size(); ++i) {
            ASSERT_EQ((*got)[i].id, (*all)[i].id) << limit << " at " << i;
            ASSERT_EQ((*got)[i].labels, (*all)[i].labels);
            ASSERT_EQ((*got)[i].properties, (*all)[i].properties);
          }
        }
      }
    }
    // Three labels, two filters and seven limits make 42 limited scans per seed, and the counter
    // must rise by at least 30 over them. Without this check the test would also pass if each scan
    // merged everything.
    EXPECT_GE(profile_snapshot()["read::scan_nodes_limited.merged_prefix"].count - before, 30u);
  }
}

}  // namespace
}  // namespace korvel
