// Projected node scans through the row-group cache against the uncached
// scan and the full scan cut down: over random node SSTs (declared and
// overflow properties, tombstones, newer versions in later SSTs and in the
// memtable), random projections and predicates, and row-group caches small
// enough that entries are evicted or refused, every scan returns the same
// records, and the cache never holds more than its budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/profile.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/read/nodes/node_columns.h"
#include "korvel/storage/read/nodes/node_decode.h"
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

using Kind = PropertyPredicate::Kind;

constexpr uint64_t kIds = 240;
const std::vector<std::string> kNames = {"b", "d", "f", "s", "v", "w", "zz"};

PropertyMap random_properties(std::mt19937& rng) {
  PropertyMap props;
  if (rng() % 4 != 0) props.emplace("v", int64_t(rng() % 1000));
  if (rng() % 3 != 0) props.emplace("w", std::string(rng() % 12, static_cast<char>('a' + rng() % 26)));
  if (rng() % 2 != 0) props.emplace("s", "text-" + std::to_string(rng() % 50));
  if (rng() % 2 != 0) {
    std::vector<float> f(16);
    for (float& x : f) x = static_cast<float>(rng() % 1000) / 7.0f;
    props.emplace("f", std::move(f));
  }
  if (rng() % 5 == 0) props.emplace("m", PropertyMap{{"k", int64_t(1)}, {"l", PropertyList{1, "x"}}});
  if (rng() % 7 == 0) props.emplace("v", 2.5);
  if (rng() % 3 == 0) props.emplace("b", rng() % 2 == 0);
  if (rng() % 3 != 0) props.emplace("d", static_cast<double>(rng() % 100) / 8.0);
  return props;
}

std::vector<PropertyPredicate> random_predicates(std::mt19937& rng) {
  std::vector<PropertyPredicate> out;
  const int n = static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 5) {
      case 0: out.push_back(PropertyPredicate::compare(Kind::Gt, "v", StatScalar::int64(rng() % 1000))); break;
      case 1: out.push_back(PropertyPredicate::compare(Kind::Le, "v", StatScalar::int64(rng() % 1000))); break;
      case 2:
        out.push_back(PropertyPredicate::compare(Kind::Eq, "s", StatScalar::utf8("text-" + std::to_string(rng() % 50))));
        break;
      case 3: out.push_back(PropertyPredicate::is_not_null("w")); break;
      default: out.push_back(PropertyPredicate::is_null("s")); break;
    }
  }
  return out;
}

std::vector<NodeRecord> cut(std::vector<NodeRecord> records, const std::vector<std::string>& keep) {
  for (NodeRecord& r : records) {
    std::erase_if(r.properties, [&](const auto& e) {
      return std::find(keep.begin(), keep.end(), e.first) == keep.end();
    });
  }
  return records;
}

std::shared_ptr<CacheSet> caches_of(uint64_t row_group_budget, uint64_t metadata_budget) {
  CacheSetBudgets b;
  b.sst_bytes = 1 << 20;
  b.decoded_node_rg = row_group_budget;
  b.sst_metadata = metadata_budget;
  return std::make_shared<CacheSet>(b, CacheSet::KeyTracking::Untracked);
}

void write_batch(WriterSession& s, std::mt19937& rng, uint64_t first, uint64_t span, int writes, bool labels) {
  for (int k = 0; k < writes; ++k) {
    const uint64_t n = first + rng() % span;
    if (rng() % 8 == 0) {
      ASSERT_TRUE(s.tombstone_node(node_n(n)));
    } else {
      const char* label = labels && rng() % 3 == 0 ? "Q" : "P";
      ASSERT_TRUE(s.upsert_node(label, node_n(n), node_record(random_properties(rng))));
    }
  }
  ASSERT_TRUE(s.commit_batch());
}

// Scans with random requests: cached (twice) against uncached, and against
// the full scan cut to the projection.
void compare_scans(WriterSession& s, std::mt19937& rng, const std::vector<std::shared_ptr<CacheSet>>& sets,
                   int iterations) {
  for (int iter = 0; iter < iterations; ++iter) {
    std::vector<std::string> keep;
    for (const std::string& name : kNames) {
      if (rng() % 2) keep.push_back(name);
    }
    std::shuffle(keep.begin(), keep.end(), rng);
    const std::vector<PropertyPredicate> predicates = random_predicates(rng);
    const std::optional<std::string_view> labels[] = {std::nullopt, "P", "Q"};
    const std::optional<std::string_view> label = labels[rng() % 3];

    Snapshot reference = s.snapshot();
    reference.set_cache_set(nullptr);
    auto plain = reference.scan_nodes(label, keep, predicates);
    ASSERT_TRUE(plain) << plain.error().to_string();
    auto full = reference.scan_nodes(label, std::nullopt, predicates);
    ASSERT_TRUE(full) << full.error().to_string();
    ASSERT_EQ(*plain, cut(*full, keep)) << "iteration " << iter;

    const std::shared_ptr<CacheSet>& caches = sets[rng() % sets.size()];
    Snapshot snap = s.snapshot();
    snap.set_cache_set(caches);
    for (int round = 0; round < 2; ++round) {
      auto cached = snap.scan_nodes(label, keep, predicates);
      ASSERT_TRUE(cached) << cached.error().to_string();
      ASSERT_EQ(*cached, *plain) << "iteration " << iter << " round " << round;
      ASSERT_LE(caches->usage(CacheKind::NodeRowGroup), caches->budgets().decoded_node_rg);
    }
  }
}

TEST(ProjectedScanFuzz, RandomScansEqualTheUncachedAndTheCutFullScan) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  std::mt19937 rng(2323);
  // Disjoint SSTs first (the reader may then drop row groups by statistics);
  // the first declares `s` as a text column.
  const FixtureSidecars sidecars[] = {
      {false, false, 16, {}, {}, {}, {{"P", "s"}}},
      {false, false, 8},
      {true, true, 32},
  };
  for (size_t k = 0; k < std::size(sidecars); ++k) {
    write_batch(*s, rng, k * 80, 80, 90, false);
    auto flushed = s->flush<FlushReport>(flush_to_sst(store, "P", sidecars[k]));
    ASSERT_TRUE(flushed) << flushed.error().to_string();
  }
  const std::vector<std::shared_ptr<CacheSet>> sets = {
      caches_of(64ull << 20, 1 << 20), caches_of(6000, 1 << 20), caches_of(900, 0), caches_of(20000, 0)};
  compare_scans(*s, rng, sets, 20);

  // Newer versions and tombstones across the ranges, in an SST and then in
  // the memtable.
  write_batch(*s, rng, 0, kIds, 120, true);
  auto flushed = s->flush<FlushReport>(flush_to_sst(store, "P", {false, false, 16}));
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  compare_scans(*s, rng, sets, 20);
  write_batch(*s, rng, 0, kIds + 10, 40, true);
  compare_scans(*s, rng, sets, 20);
}

// A scan wider than the cache keeps the row groups that fit and leaves the
// rest uncached: the next scan finds what the first one kept.
TEST(ProjectedScanFuzz, RandomWideScanKeepsWhatFitsAcrossScans) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  std::mt19937 rng(77);
  write_batch(*s, rng, 0, kIds, 400, false);
  auto flushed = s->flush<FlushReport>(flush_to_sst(store, "P", {false, false, 8}));
  ASSERT_TRUE(flushed) << flushed.error().to_string();

  const std::shared_ptr<CacheSet> caches = caches_of(4000, 1 << 20);
  Snapshot snap = s->snapshot();
  snap.set_cache_set(caches);
  const std::vector<std::string> keep = {"v", "w"};
  ASSERT_TRUE(snap.scan_nodes("P", keep, {}));
  const uint64_t held = caches->usage(CacheKind::NodeRowGroup);
  const size_t entries = caches->entry_count(CacheKind::NodeRowGroup);
  EXPECT_GT(entries, 0u);
  EXPECT_LE(held, 4000u);
  const uint64_t hits = CacheStats::read(caches->stats().decoded_node_rg.hits);
  ASSERT_TRUE(snap.scan_nodes("P", keep, {}));
  EXPECT_EQ(CacheStats::read(caches->stats().decoded_node_rg.hits) - hits, entries);
  EXPECT_EQ(caches->entry_count(CacheKind::NodeRowGroup), entries);
}

// The first scan of an SST with many row groups decodes the missed groups
// on several threads, from the whole object or by ranges: records and
// column cells as the uncached scan gives them, before and after the groups
// are cached, and a damaged SST fails as the uncached scan does. A local
// store's file is mapped instead of read by ranges.
class FirstScanOfManyGroups : public ::testing::TestWithParam<Backend> {};

TEST_P(FirstScanOfManyGroups, RandomScansEqualTheUncached) {
  SessionStore store(GetParam());
  auto s = store.open();
  std::mt19937 rng(515);
  for (int b = 0; b < 3; ++b) write_batch(*s, rng, 0, 12000, 4000, true);
  ASSERT_TRUE(s->flush<FlushReport>(flush_to_sst(store, "P", {false, false, 128})));
  const SstDescriptor d = s->manifest_state().manifest.ssts[0];
  ASSERT_GT(d.row_count, 6000u);  // several threads decode the first scan

  const auto random_keep = [&] {
    std::vector<std::string> keep;
    for (const std::string& name : kNames) {
      if (rng() % 2) keep.push_back(name);
    }
    return keep;
  };
  const auto filled_in_parts = [] {
    const auto spans = profile_snapshot();
    const auto it = spans.find("read::scan_node_columns.parts");
    return it == spans.end() ? uint64_t{0} : it->second.count;
  };
  const uint64_t parts_before = filled_in_parts();
  for (int iter = 0; iter < 8; ++iter) {
    const std::vector<std::string> keep = random_keep();
    const std::vector<PropertyPredicate> predicates = random_predicates(rng);
    const std::vector<std::string> labels = {iter % 2 ? "Q" : "P"};
    Snapshot reference = s->snapshot();
    reference.set_cache_set(nullptr);
    auto plain = reference.scan_nodes(labels.front(), keep, predicates);
    ASSERT_TRUE(plain) << plain.error().to_string();

    Snapshot snap = s->snapshot();
    snap.set_cache_set(caches_of(iter % 3 == 0 ? 200000 : 256ull << 20, 1 << 20));
    // Large objects are read by ranges, each group's column chunks apart.
    if (iter % 2 == 0) snap.set_ranged_reads(Snapshot::RangedReads::On);
    // The third round fills the column scan from its cached groups in
    // parts on several threads.
    for (int round = 0; round < 3; ++round) {
      set_parts_for_testing(round == 2 ? 5 : 0);
      auto columns = snap.scan_node_columns(labels, keep, predicates);
      set_parts_for_testing(0);
      ASSERT_TRUE(columns) << columns.error().to_string();
      ASSERT_EQ(columns->size(), plain->size()) << "iteration " << iter << " round " << round;
      for (size_t r = 0; r < plain->size(); ++r) {
        ASSERT_EQ(columns->ids[r], (*plain)[r].id);
        for (size_t k = 0; k < keep.size(); ++k) {
          const auto it = (*plain)[r].properties.find(keep[k]);
          const PropertyValue want = it == (*plain)[r].properties.end() ? PropertyValue() : it->second;
          ASSERT_EQ((*columns->column(keep[k]))[r].to_property(), want) << keep[k] << " row " << r;
        }
      }
      auto records = snap.scan_nodes(labels.front(), keep, predicates);
      ASSERT_TRUE(records) << records.error().to_string();
      ASSERT_EQ(*records, *plain) << "iteration " << iter << " round " << round;
    }
  }

  EXPECT_EQ(filled_in_parts() - parts_before, 8u);

  const std::string key = store.paths().resolve_descriptor_path(d.path);
  const Bytes original = *store.inner().get(key);
  int failed = 0;
  for (int iter = 0; iter < 24; ++iter) {
    std::string body(reinterpret_cast<const char*>(original.data()), original.size());
    for (int f = 0; f < 3; ++f) body[rng() % body.size()] ^= static_cast<char>(1 + rng() % 255);
    ASSERT_TRUE(store.inner().put(key, Bytes::copy_of(body), PutMode::overwrite()));
    const std::vector<std::string> keep = random_keep();
    Snapshot plain_snap = s->snapshot();
    plain_snap.set_cache_set(nullptr);
    auto plain = plain_snap.scan_nodes("P", keep, {});
    failed += plain ? 0 : 1;
    Snapshot cached_snap = s->snapshot();
    cached_snap.set_cache_set(caches_of(256ull << 20, 1 << 20));
    if (iter % 2 == 0) cached_snap.set_ranged_reads(Snapshot::RangedReads::On);
    auto cached = cached_snap.scan_nodes("P", keep, {});
    ASSERT_EQ(cached.has_value(), plain.has_value())
        << "iteration " << iter << ": " << (cached ? plain.error() : cached.error()).to_string();
    if (plain) {
      ASSERT_EQ(*cached, *plain) << "iteration " << iter;
    } else {
      ASSERT_EQ(cached.error().index(), plain.error().index())
          << cached.error().to_string() << " / " << plain.error().to_string();
    }
  }
  EXPECT_GT(failed, 3);
}

INSTANTIATE_TEST_SUITE_P(ProjectedScanFuzz, FirstScanOfManyGroups, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

// A first scan with more threads than missed row groups cuts each group
// into runs of whole overflow pages decoded on threads of their own: the
// same records and column cells as the uncached scan (declared columns
// among them), before and after the groups are cached; cells that cannot be
// typed send their group down the whole-group route, and a damaged SST
// fails as the uncached scan does.
class FirstScanInPieces : public ::testing::TestWithParam<Backend> {};

TEST_P(FirstScanInPieces, RandomScansEqualTheUncached) {
  SessionStore store(GetParam());
  auto s = store.open();
  std::mt19937 rng(8080);
  for (int b = 0; b < 5; ++b) write_batch(*s, rng, 0, 30000, 5000, true);
  // `s` declared as a text column: pieces read declared columns too.
  FixtureSidecars sidecars{false, false, 8192, {}, {}, {}, {{"P", "s"}}};
  sidecars.page_bytes = 2048;  // many overflow pages per group
  ASSERT_TRUE(s->flush<FlushReport>(flush_to_sst(store, "P", sidecars)));
  const SstDescriptor d = s->manifest_state().manifest.ssts[0];
  ASSERT_GT(d.row_count, 12000u);  // two groups, each cut in pieces

  const auto random_keep = [&] {
    std::vector<std::string> keep;
    for (const std::string& name : kNames) {
      if (rng() % 2) keep.push_back(name);
    }
    return keep;
  };
  const auto pieced_groups = [] {
    const auto spans = profile_snapshot();
    const auto it = spans.find("read::projected_misses.pieced_groups");
    return it == spans.end() ? uint64_t{0} : it->second.count;
  };
  const uint64_t pieced_before = pieced_groups();
  // Scalars of one type in every row: these groups are typed in pieces.
  const std::vector<std::vector<std::string>> keeps = {{"s", "w"}, {"b", "d"}, {"d", "s", "w"}};
  for (int iter = 0; iter < 10; ++iter) {
    const std::vector<std::string> keep = iter < 3 ? keeps[static_cast<size_t>(iter)] : random_keep();
    const std::vector<PropertyPredicate> predicates = iter < 3 ? std::vector<PropertyPredicate>{}
                                                               : random_predicates(rng);
    const std::vector<std::string> labels = {iter % 2 ? "Q" : "P"};
    Snapshot reference = s->snapshot();
    reference.set_cache_set(nullptr);
    auto plain = reference.scan_nodes(labels.front(), keep, predicates);
    ASSERT_TRUE(plain) << plain.error().to_string();

    Snapshot snap = s->snapshot();
    const std::shared_ptr<CacheSet> caches = caches_of(256ull << 20, 1 << 20);
    snap.set_cache_set(caches);
    if (iter % 3 == 1) snap.set_ranged_reads(Snapshot::RangedReads::On);
    for (int round = 0; round < 2; ++round) {
      // The groups put together from pieces are held (and weighed) as
      // whole decoded groups are: the second round reads every one of them.
      const uint64_t hits = CacheStats::read(caches->stats().decoded_node_rg.hits);
      set_parts_for_testing(8);
      auto columns = snap.scan_node_columns(labels, keep, predicates);
      set_parts_for_testing(0);
      ASSERT_TRUE(columns) << columns.error().to_string();
      ASSERT_EQ(columns->size(), plain->size()) << "iteration " << iter << " round " << round;
      for (size_t r = 0; r < plain->size(); ++r) {
        ASSERT_EQ(columns->ids[r], (*plain)[r].id);
        for (size_t k = 0; k < keep.size(); ++k) {
          const auto it = (*plain)[r].properties.find(keep[k]);
          const PropertyValue want = it == (*plain)[r].properties.end() ? PropertyValue() : it->second;
          ASSERT_EQ((*columns->column(keep[k]))[r].to_property(), want) << keep[k] << " row " << r;
        }
      }
      if (round == 1) {
        EXPECT_EQ(CacheStats::read(caches->stats().decoded_node_rg.hits) - hits,
                  caches->entry_count(CacheKind::NodeRowGroup))
            << "iteration " << iter;
      }
      auto records = snap.scan_nodes(labels.front(), keep, predicates);
      ASSERT_TRUE(records) << records.error().to_string();
      ASSERT_EQ(*records, *plain) << "iteration " << iter << " round " << round;
    }
    if (iter < 3) {
      // Pieces hold their own rows only: the cache weighs the groups about
      // as it weighs them decoded whole.
      Snapshot whole = s->snapshot();
      const std::shared_ptr<CacheSet> whole_caches = caches_of(256ull << 20, 1 << 20);
      whole.set_cache_set(whole_caches);
      set_parts_for_testing(1);
      ASSERT_TRUE(whole.scan_node_columns(labels, keep, predicates));
      set_parts_for_testing(0);
      const uint64_t held = whole_caches->usage(CacheKind::NodeRowGroup);
      EXPECT_LE(caches->usage(CacheKind::NodeRowGroup), held + held / 10) << "iteration " << iter;
    }
    if (iter == 2) {
      EXPECT_GE(pieced_groups() - pieced_before, 6u);
    }
  }

  const std::string key = store.paths().resolve_descriptor_path(d.path);
  const Bytes original = *store.inner().get(key);
  int failed = 0;
  for (int iter = 0; iter < 24; ++iter) {
    std::string body(reinterpret_cast<const char*>(original.data()), original.size());
    for (int f = 0; f < 3; ++f) body[rng() % body.size()] ^= static_cast<char>(1 + rng() % 255);
    ASSERT_TRUE(store.inner().put(key, Bytes::copy_of(body), PutMode::overwrite()));
    const std::vector<std::string> keep = iter % 2 ? keeps[static_cast<size_t>(iter) % keeps.size()] : random_keep();
    Snapshot plain_snap = s->snapshot();
    plain_snap.set_cache_set(nullptr);
    auto plain = plain_snap.scan_nodes("P", keep, {});
    failed += plain ? 0 : 1;
    Snapshot cached_snap = s->snapshot();
    cached_snap.set_cache_set(caches_of(256ull << 20, 1 << 20));
    if (iter % 3 == 0) cached_snap.set_ranged_reads(Snapshot::RangedReads::On);
    set_parts_for_testing(8);
    auto cached = cached_snap.scan_nodes("P", keep, {});
    set_parts_for_testing(0);
    ASSERT_EQ(cached.has_value(), plain.has_value())
        << "iteration " << iter << ": " << (cached ? plain.error() : cached.error()).to_string();
    if (plain) {
      ASSERT_EQ(*cached, *plain) << "iteration " << iter;
    } else {
      ASSERT_EQ(cached.error().index(), plain.error().index())
          << cached.error().to_string() << " / " << plain.error().to_string();
    }
  }
  EXPECT_GT(failed, 3);
}

INSTANTIATE_TEST_SUITE_P(ProjectedScanFuzz, FirstScanInPieces, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

// A damaged node SST fails (or reads) the same with and without the
// row-group cache: the same records, or an error of the same kind.
TEST(ProjectedScanFuzz, RandomDamagedSstScansAlikeCachedAndUncached) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  std::mt19937 rng(19);
  write_batch(*s, rng, 0, kIds, 200, false);
  ASSERT_TRUE(s->flush<FlushReport>(flush_to_sst(store, "P", {false, false, 16})));
  const SstDescriptor d = s->manifest_state().manifest.ssts[0];
  const std::string key = store.paths().resolve_descriptor_path(d.path);
  const Bytes original = *store.inner().get(key);

  int failed = 0;
  for (int iter = 0; iter < 150; ++iter) {
    std::string body(reinterpret_cast<const char*>(original.data()), original.size());
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) body[rng() % body.size()] ^= static_cast<char>(1 + rng() % 255);
    ASSERT_TRUE(store.inner().put(key, Bytes::copy_of(body), PutMode::overwrite()));
    std::vector<std::string> keep;
    for (const std::string& name : kNames) {
      if (rng() % 2) keep.push_back(name);
    }

    Snapshot plain_snap = s->snapshot();
    plain_snap.set_cache_set(nullptr);
    auto plain = plain_snap.scan_nodes("P", keep, {});
    failed += plain ? 0 : 1;
    Snapshot cached_snap = s->snapshot();
    cached_snap.set_cache_set(caches_of(64ull << 20, 1 << 20));
    for (int round = 0; round < 2; ++round) {
      auto cached = cached_snap.scan_nodes("P", keep, {});
      ASSERT_EQ(cached.has_value(), plain.has_value())
          << "iteration " << iter << ": " << (cached ? plain.error() : cached.error()).to_string();
      if (plain) {
        ASSERT_EQ(*cached, *plain) << "iteration " << iter;
      } else {
        ASSERT_EQ(cached.error().index(), plain.error().index())
            << cached.error().to_string() << " / " << plain.error().to_string();
      }
    }
  }
  EXPECT_GT(failed, 20);
}

// Merging the runs of a scan's sources against folding every version into
// the keep-newer map: random ids (colliding often), LSNs (tying often),
// tombstones, runs in and out of id order.
TEST(ProjectedScanFuzz, RandomRunMergeEqualsTheKeepNewerFold) {
  std::mt19937 rng(41);
  for (int iter = 0; iter < 2000; ++iter) {
    const uint64_t id_space = 1 + rng() % (iter % 2 ? 40 : 400);
    std::vector<read::NodeVersionRun> runs(rng() % 5);
    uint64_t marker = 0;
    read::NodeVersionMap folded;
    for (read::NodeVersionRun& run : runs) {
      const size_t n = rng() % 30;
      std::vector<uint64_t> ids;
      for (size_t i = 0; i < n; ++i) ids.push_back(rng() % id_space);
      if (rng() % 2) std::sort(ids.begin(), ids.end());
      if (rng() % 2) ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      for (uint64_t n_id : ids) {
        const NodeId id = node_n(n_id);
        const uint64_t lsn = rng() % 6;
        std::optional<NodeRecord> record;
        if (rng() % 5 != 0) {
          record.emplace();
          record->id = id;
          record->lsn = lsn;
          record->schema_version = ++marker;  // tells versions apart
        }
        run.push_back(read::RunVersion{id, read::NodeVersion{lsn, record}});
        read::merge_node_version(folded, id, lsn, std::move(record));
      }
    }
    const read::NodeVersionRun merged = read::merge_version_runs(std::move(runs));
    ASSERT_EQ(merged.size(), folded.size()) << "iteration " << iter;
    size_t i = 0;
    for (const auto& [id, version] : folded) {
      ASSERT_EQ(merged[i].id, id) << "iteration " << iter;
      ASSERT_EQ(merged[i].version.lsn, version.lsn) << "iteration " << iter;
      ASSERT_EQ(merged[i].version.record, version.record) << "iteration " << iter;
      ++i;
    }
  }
}

}  // namespace
}  // namespace korvel
