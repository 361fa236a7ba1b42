// Edge reads against a model: random edge upserts and tombstones (self-loops
// included) of two edge types whose names share a prefix, commits, staged
// batches and flushes into edge SSTs (the engine's flush, and a test flush
// that forces blooms and edge-point indexes on or off); after each step every edge read agrees
// with the model, with the adjacency on and off, caches on and off, readers
// opened up front or not, and blooms and edge-point indexes present, absent
// or damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "korvel/core/parallel_parts.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/weigh.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/read/edges/adjacency.h"
#include "korvel/storage/read/edges/edge_ends.h"
#include "korvel/storage/read/edges/edge_partner_reads.h"
#include "korvel/storage/read/edges/edge_point.h"
#include "korvel/storage/sst/edges/reader.h"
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

struct ModelEdge {
  uint64_t lsn = 0;
  std::optional<PropertyMap> props;  // none: tombstone
};
using ModelKey = std::tuple<std::string, NodeId, NodeId>;
using Model = std::map<ModelKey, ModelEdge>;

const std::vector<std::string> kTypes = {"A", "AB"};

std::vector<EdgeView> model_edges(const Model& m, const std::string& type, const NodeId& node,
                                  EdgeDirection d) {
  std::map<NodeId, EdgeView> by_partner;
  for (const auto& [k, e] : m) {
    const auto& [t, src, dst] = k;
    if (t != type || !e.props) continue;
    if (d == EdgeDirection::Outgoing && src == node) by_partner[dst] = {t, src, dst, *e.props, e.lsn};
    if (d == EdgeDirection::Incoming && dst == node) by_partner[src] = {t, src, dst, *e.props, e.lsn};
  }
  std::vector<EdgeView> out;
  for (auto& [p, v] : by_partner) out.push_back(v);
  return out;
}

std::vector<EdgeView> model_scan(const Model& m, const std::string& type) {
  std::vector<EdgeView> out;
  for (const auto& [k, e] : m) {
    const auto& [t, src, dst] = k;
    if (t == type && e.props) out.push_back({t, src, dst, *e.props, e.lsn});
  }
  return out;
}

std::vector<NodeId> ids_of(const std::vector<EdgeView>& views, EdgeDirection d) {
  std::vector<NodeId> out;
  for (const auto& v : views) out.push_back(d == EdgeDirection::Outgoing ? v.dst : v.src);
  return out;
}

struct EdgeEnds {
  NodeId src;
  NodeId dst;
  std::optional<PropertyValue> value;
  friend bool operator==(const EdgeEnds&, const EdgeEnds&) = default;
};

std::vector<EdgeEnds> ends_of(const std::vector<EdgeView>& views,
                              std::optional<std::string_view> property) {
  std::vector<EdgeEnds> out;
  for (const EdgeView& v : views) {
    std::optional<PropertyValue> value;
    if (property) {
      if (auto it = v.properties.find(*property); it != v.properties.end()) value = it->second;
    }
    out.push_back({v.src, v.dst, std::move(value)});
  }
  return out;
}

class EdgeReadModel : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { unsetenv("KORVEL_ADJACENCY"); }
  void TearDown() override { unsetenv("KORVEL_ADJACENCY"); }

  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();

  // Declares the property "w" on type A, so A's SSTs carry a declared
  // stream beside the overflow stream.
  void declare_schema() {
    auto r = s_->flush<EdgeFlushReport>([&](const Memtable&, WriterSession&, const WriterIdentity& id,
                                           const ManifestState& base)
                                           -> Result<std::pair<ManifestState, EdgeFlushReport>,
                                                     StorageError> {
      Manifest next = base.manifest.successor(id.writer_id);
      next.schema.edge_types["A"] =
          EdgeTypeDef{"A", "", "", {PropertyDef{"w", DataType::of(DataType::Kind::Int64), true}}};
      auto state = ManifestStore(store_.handle()).commit(std::move(next), id, base);
      if (!state) return unexpected(std::move(state).error());
      return std::pair{std::move(*state), EdgeFlushReport{}};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // Overwrites or removes the sidecars of every listed edge SST.
  void damage_sidecars(std::mt19937& rng) {
    for (const SstDescriptor& d : s_->manifest_state().manifest.ssts) {
      const int what = static_cast<int>(rng() % 3);
      if (d.bloom && what == 1) {
        ASSERT_TRUE(store_.inner().put(store_.paths().resolve_descriptor_path(d.bloom->path),
                                       Bytes::copy_of(std::string_view("garbage")), PutMode::overwrite()));
      }
      if (auto ep = sst_file::edge_point_index(d.path); ep && what != 0) {
        const std::string key = store_.paths().resolve_descriptor_path(*ep);
        if (what == 1) {
          (void)store_.inner().del(key);
        } else {
          auto body = store_.inner().get(key);
          if (body) {
            std::string bytes(body->view());
            bytes[bytes.size() - 1] ^= 0x5A;  // a value's payload: its CRC no longer matches
            ASSERT_TRUE(store_.inner().put(key, Bytes(std::move(bytes)), PutMode::overwrite()));
          }
        }
      }
    }
  }

  void check(const Snapshot& snap, const Model& m, const std::vector<NodeId>& nodes,
             const std::string& where) {
    SCOPED_TRACE(where);
    for (const std::string& type : kTypes) {
      auto scanned = snap.scan_edge_type(type);
      ASSERT_TRUE(scanned) << scanned.error().to_string();
      EXPECT_EQ(*scanned, model_scan(m, type));
      auto counted = snap.count_edges_of_type(type);
      ASSERT_TRUE(counted) << counted.error().to_string();
      EXPECT_EQ(*counted, scanned->size());
      // The ends-only scan: the same edges, each with one property or none.
      for (std::optional<std::string_view> property :
           {std::optional<std::string_view>(), std::optional<std::string_view>("w"),
            std::optional<std::string_view>("tag")}) {
        std::vector<EdgeEnds> ends;
        auto r = read::scan_edge_ends(snap, type, property, nullptr,
                                      [&](const NodeId& src, const NodeId& dst, const PropertyValue* v) {
                                        ends.push_back({src, dst, v ? std::optional(*v) : std::nullopt});
                                      });
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(ends, ends_of(*scanned, property));
      }
      std::vector<EdgePointKey> keys;
      std::vector<std::optional<EdgeView>> expect_points;
      for (const NodeId& n : nodes) {
        for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
          const std::vector<EdgeView> want = model_edges(m, type, n, d);
          auto via_csr = snap.edge_lookup_via_csr(type, n, d);
          ASSERT_TRUE(via_csr) << via_csr.error().to_string();
          EXPECT_EQ(*via_csr, want);
          auto via_sst = snap.edge_lookup_via_sst(type, n, d);
          ASSERT_TRUE(via_sst) << via_sst.error().to_string();
          EXPECT_EQ(*via_sst, want);
          std::vector<NodeId> partners;
          auto lean = snap.edge_partners_via_csr(type, n, d, partners);
          ASSERT_TRUE(lean) << lean.error().to_string();
          EXPECT_EQ(partners, ids_of(want, d));
          auto join = snap.sorted_partners_for_join(type, n, d);
          ASSERT_TRUE(join) << join.error().to_string();
          EXPECT_EQ(*join, ids_of(want, d));
          auto outer = snap.sorted_partners_outer(type, n, d);
          ASSERT_TRUE(outer) << outer.error().to_string();
          ASSERT_EQ(outer->size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((*outer)[i].src, want[i].src);
            EXPECT_EQ((*outer)[i].dst, want[i].dst);
            EXPECT_TRUE((*outer)[i].properties.empty());
            EXPECT_EQ((*outer)[i].lsn, 0u);
          }
        }
        for (const NodeId& dst : nodes) {
          keys.push_back(EdgePointKey::of(n, dst));
          auto it = m.find({type, n, dst});
          std::optional<EdgeView> want;
          if (it != m.end() && it->second.props)
            want = EdgeView{type, n, dst, *it->second.props, it->second.lsn};
          expect_points.push_back(want);
        }
      }
      // Many nodes through one kept read state, ascending and then not,
      // with a window of a few keys, windows growing from a few keys to a
      // large one (and shrinking where the nodes thin out), and the default.
      const std::pair<uint64_t, uint64_t> windows[] = {
          {1, 1}, {1, uint64_t{1} << 20}, {EdgePartnerReads{}.first_window_bytes, uint64_t{1} << 20}};
      for (const auto& [first_window, window] : windows) {
        for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
          EdgePartnerReads reads;
          reads.first_window_bytes = first_window;
          reads.window_bytes = window;
          std::vector<NodeId> order = nodes;
          std::sort(order.begin(), order.end());
          order.insert(order.end(), nodes.rbegin(), nodes.rend());
          for (const NodeId& n : order) {
            std::vector<NodeId> partners;
            auto bulk = snap.edge_partners_bulk(nullptr, type, n, d, reads, partners);
            ASSERT_TRUE(bulk) << bulk.error().to_string();
            EXPECT_EQ(partners, ids_of(model_edges(m, type, n, d), d));
          }
        }
      }
      // Duplicates are answered at each of their positions.
      keys.push_back(keys.front());
      expect_points.push_back(expect_points.front());
      auto points = snap.batch_edge_point_lookup_via_sst(type, keys, true);
      ASSERT_TRUE(points) << points.error().to_string();
      EXPECT_EQ(*points, expect_points);
      auto bare = snap.batch_edge_point_lookup_via_sst(type, keys, false);
      ASSERT_TRUE(bare) << bare.error().to_string();
      for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ((*bare)[i].has_value(), expect_points[i].has_value());
        if ((*bare)[i]) {
          EXPECT_TRUE((*bare)[i]->properties.empty());
        }
      }
    }
  }

  // Every read under each switch: adjacency env on/off, caches on/off, a
  // roomy and a tiny adjacency cache.
  void check_all(const Model& m, const std::vector<NodeId>& nodes, bool staged) {
    for (int variant = 0; variant < 4; ++variant) {
      Snapshot snap = staged ? s_->snapshot_with_staged() : s_->snapshot();
      if (variant & 1) snap.set_cache_set(nullptr);
      snap.set_adjacency_cache(std::make_shared<AdjacencyCache>(variant & 2 ? 1 : uint64_t{1} << 30));
      check(snap, m, nodes, "variant " + std::to_string(variant) + (staged ? " staged" : ""));
    }
    // Readers open before the first read: forward reads take the SSTs, not
    // their edge-point indexes (which a snapshot without caches always takes).
    {
      Snapshot snap = staged ? s_->snapshot_with_staged() : s_->snapshot();
      snap.set_cache_set(std::make_shared<CacheSet>(CacheSetBudgets{}, CacheSet::KeyTracking::Untracked));
      for (const SstDescriptor& d : snap.manifest().ssts)
        if (d.kind == SstKind::EdgesFwd) ASSERT_TRUE(snap.fetch_edge_reader(d.path));
      check(snap, m, nodes, std::string("readers open") + (staged ? " staged" : ""));
    }
    setenv("KORVEL_ADJACENCY", "0", 1);
    check(staged ? s_->snapshot_with_staged() : s_->snapshot(), m, nodes, "adjacency off");
    // A reader budget below most SSTs' whole weight but above what open
    // parses: those readers drop the object's bytes and read ranges.
    for (int cached = 0; cached < 2; ++cached) {
      Snapshot snap = staged ? s_->snapshot_with_staged() : s_->snapshot();
      CacheSetBudgets b;
      b.edge_reader = cached ? 5700 : 5400;
      b.edge_stream = cached ? uint64_t{1} << 20 : 0;
      snap.set_cache_set(std::make_shared<CacheSet>(b, CacheSet::KeyTracking::Untracked));
      check(snap, m, nodes, std::string("ranged readers") + (staged ? " staged" : ""));
      for (const SstDescriptor& d : snap.manifest().ssts) {
        if (d.kind != SstKind::EdgesFwd && d.kind != SstKind::EdgesInv) continue;
        auto reader = snap.fetch_edge_reader(d.path);
        if (reader && !(*reader)->holds_bytes()) ++ranged_readers_;
      }
    }
    unsetenv("KORVEL_ADJACENCY");
  }

  uint64_t ranged_readers_ = 0;
};

TEST_P(EdgeReadModel, AgreesWithTheModelAcrossCommitsAndFlushes) {
  std::mt19937 rng(GetParam());
  declare_schema();
  std::vector<NodeId> nodes;
  for (uint64_t i = 1; i <= 6; ++i) nodes.push_back(node_n(i * 37));
  Model committed;
  Model pending;
  for (int step = 0; step < 60; ++step) {
    const int op = static_cast<int>(rng() % 10);
    const std::string& type = kTypes[rng() % kTypes.size()];
    const NodeId src = nodes[rng() % nodes.size()];
    const NodeId dst = rng() % 5 == 0 ? src : nodes[rng() % nodes.size()];
    if (op < 5) {
      PropertyMap props{{"w", PropertyValue(int64_t(rng() % 100))}};
      if (rng() % 2) props.emplace("tag", PropertyValue(std::string("t") + std::to_string(step)));
      auto lsn = s_->upsert_edge(type, src, dst, edge_record(props));
      ASSERT_TRUE(lsn) << lsn.error().to_string();
      pending[{type, src, dst}] = {*lsn, props};
    } else if (op < 7) {
      auto lsn = s_->tombstone_edge(type, src, dst);
      ASSERT_TRUE(lsn) << lsn.error().to_string();
      pending[{type, src, dst}] = {*lsn, std::nullopt};
    } else if (op < 9) {
      ASSERT_TRUE(s_->commit_batch());
      for (auto& [k, e] : pending) committed[k] = e;
      pending.clear();
    } else if (rng() % 2) {
      // The engine's own flush: blooms only on large SSTs, edge-point
      // indexes on forward SSTs.
      auto r = flush::flush_session(*s_);
      ASSERT_TRUE(r) << r.error().to_string();
      for (auto& [k, e] : pending) committed[k] = e;
      pending.clear();
    } else {
      EdgeFlushOptions opt;
      opt.bloom = rng() % 2;
      opt.edge_point = rng() % 2;
      if (rng() % 2) opt.split_limit = 1;
      auto r = s_->flush<EdgeFlushReport>(flush_edges(store_, opt));
      ASSERT_TRUE(r) << r.error().to_string();
      for (auto& [k, e] : pending) committed[k] = e;
      pending.clear();
      if (rng() % 3 == 0) damage_sidecars(rng);
    }
    if (step % 3 == 0 || op >= 7) {
      ASSERT_NO_FATAL_FAILURE(check_all(committed, nodes, false));
      if (!pending.empty()) {
        Model merged = committed;
        for (auto& [k, e] : pending) merged[k] = e;
        ASSERT_NO_FATAL_FAILURE(check_all(merged, nodes, true));
      }
    }
  }
  // Past a deadline, reads over edge SSTs stop.
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  const Snapshot last = s_->snapshot();
  for (const std::string& type : kTypes) {
    if (read::edge_sst_positions(last, type, EdgeDirection::Outgoing).empty()) continue;
    auto counted = last.count_edges_of_type(type, &past);
    ASSERT_FALSE(counted);
    EXPECT_TRUE(counted.error().is<StorageError::Timeout>());
    auto ends = read::scan_edge_ends(last, type, std::nullopt, &past,
                                     [](const NodeId&, const NodeId&, const PropertyValue*) {});
    ASSERT_FALSE(ends);
    EXPECT_TRUE(ends.error().is<StorageError::Timeout>());
  }
  // The run reached the SST paths, not only the memtable.
  size_t edge_ssts = 0;
  for (const SstDescriptor& d : s_->manifest_state().manifest.ssts) {
    if (d.kind == SstKind::EdgesFwd) ++edge_ssts;
  }
  EXPECT_GT(edge_ssts, 0u);
  EXPECT_GT(ranged_readers_, 0u);
}

// The first forward reads after open answer from the edge-point indexes
// without opening the SSTs, and agree with the same reads through the open
// SSTs: an edge overwritten and one removed in a newer SST, a memtable
// edge over both, a declared property beside overflow ones of mixed types,
// and nulls.
TEST_F(EdgeReadModel, FirstForwardReadsComeFromTheIndexAndAgreeWithTheSsts) {
  declare_schema();
  const NodeId a = node_n(1);
  auto upsert = [&](const NodeId& dst, PropertyMap props) {
    ASSERT_TRUE(s_->upsert_edge("A", a, dst, edge_record(std::move(props))));
  };
  upsert(node_n(2), {{"w", PropertyValue(int64_t(1))}, {"tag", PropertyValue(std::string("x"))}});
  upsert(node_n(3), {{"w", PropertyValue(std::monostate{})}, {"f", PropertyValue(2.5)}});
  upsert(node_n(4), {{"b", PropertyValue(true)}});
  upsert(node_n(6), {});
  ASSERT_TRUE(s_->upsert_edge("A", node_n(2), a, edge_record({{"w", PropertyValue(int64_t(9))}})));
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_TRUE(s_->flush<EdgeFlushReport>(flush_edges(store_, {})));
  upsert(node_n(2), {{"w", PropertyValue(int64_t(7))}, {"l", PropertyValue(std::string("y"))}});
  ASSERT_TRUE(s_->tombstone_edge("A", a, node_n(4)));
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_TRUE(s_->flush<EdgeFlushReport>(flush_edges(store_, {})));
  upsert(node_n(5), {{"w", PropertyValue(int64_t(5))}});
  ASSERT_TRUE(s_->commit_batch());

  auto fresh = [&](bool open_readers) {
    Snapshot snap = s_->snapshot();
    snap.set_cache_set(std::make_shared<CacheSet>(CacheSetBudgets{}, CacheSet::KeyTracking::Untracked));
    snap.set_adjacency_cache(std::make_shared<AdjacencyCache>(uint64_t{1} << 30));
    if (open_readers) {
      for (const SstDescriptor& d : snap.manifest().ssts)
        if (d.kind == SstKind::EdgesFwd) EXPECT_TRUE(snap.fetch_edge_reader(d.path));
    }
    return snap;
  };
  Snapshot first = fresh(false);
  Snapshot opened = fresh(true);
  for (const NodeId& n : {a, node_n(2), node_n(7)}) {
    auto via_index = first.out_edges("A", n);
    auto via_sst = opened.out_edges("A", n);
    ASSERT_TRUE(via_index) << via_index.error().to_string();
    ASSERT_TRUE(via_sst) << via_sst.error().to_string();
    EXPECT_EQ(*via_index, *via_sst);
  }
  for (const Snapshot* snap : {&first, &opened}) {
    EdgePartnerReads reads;
    std::vector<NodeId> partners;
    ASSERT_TRUE(snap->edge_partners_bulk(nullptr, "A", a, EdgeDirection::Outgoing, reads, partners));
    EXPECT_EQ(partners, (std::vector<NodeId>{node_n(2), node_n(3), node_n(5), node_n(6)}));
  }
  auto views = opened.out_edges("A", a);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 4u);
  EXPECT_EQ((*views)[0].properties,
            (PropertyMap{{"w", PropertyValue(int64_t(7))}, {"l", PropertyValue(std::string("y"))}}));
  EXPECT_EQ((*views)[1].properties,
            (PropertyMap{{"w", PropertyValue(std::monostate{})}, {"f", PropertyValue(2.5)}}));
  size_t unopened = 0;
  for (const SstDescriptor& d : first.manifest().ssts) {
    if (d.kind != SstKind::EdgesFwd) continue;
    EXPECT_TRUE(d.path.ends_with(read::kEdgePointSuffix)) << d.path;
    if (!first.cache_set()->contains(CacheKind::EdgeReader, first.cache_root().object_key(d.path))) ++unopened;
  }
  EXPECT_EQ(unopened, 2u);
}

// Compactions between the steps: forward outputs cut so that each keeps its
// edge-point index under a small SST limit, outputs without indexes (the
// index off, as older compactions left large outputs), and lone flushed
// SSTs whose index the limit dropped, rewritten by a later pass.
TEST_P(EdgeReadModel, AgreesWithTheModelAcrossCompactions) {
  std::mt19937 rng(GetParam() + 100);
  declare_schema();
  std::vector<NodeId> nodes;
  for (uint64_t i = 1; i <= 7; ++i) nodes.push_back(node_n(i * 41));
  TicketMutex writer, compaction;
  // "5200" leaves room for two or three entries per output; "0" turns the
  // index off.
  const char* limits[] = {"5200", "5200", "0", nullptr};
  auto set_limit = [&] {
    const char* v = limits[rng() % 4];
    if (v) setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", v, 1);
    else unsetenv("KORVEL_EDGE_POINT_MAX_SST_BYTES");
  };
  Model committed;
  size_t cut_passes = 0;
  for (int step = 0; step < 60; ++step) {
    const int op = static_cast<int>(rng() % 12);
    const std::string& type = kTypes[rng() % kTypes.size()];
    const NodeId src = nodes[rng() % nodes.size()];
    const NodeId dst = nodes[rng() % nodes.size()];
    if (op < 7) {
      PropertyMap props{{"w", PropertyValue(int64_t(rng() % 100))}};
      if (rng() % 2) props.emplace("tag", PropertyValue(std::string("t") + std::to_string(step)));
      auto lsn = s_->upsert_edge(type, src, dst, edge_record(props));
      ASSERT_TRUE(lsn) << lsn.error().to_string();
      committed[{type, src, dst}] = {*lsn, props};
    } else if (op < 8) {
      auto lsn = s_->tombstone_edge(type, src, dst);
      ASSERT_TRUE(lsn) << lsn.error().to_string();
      committed[{type, src, dst}] = {*lsn, std::nullopt};
    } else if (op < 10) {
      set_limit();
      auto r = flush::flush_session(*s_);
      ASSERT_TRUE(r) << r.error().to_string();
    } else {
      set_limit();
      ASSERT_TRUE(s_->commit_batch());
      // Merges cut into key ranges, as large ones are, read the same.
      set_parts_for_testing(1 + rng() % 3);
      auto r = compact::run_pass(s_->runtime(), compaction, writer, *s_);
      set_parts_for_testing(0);
      ASSERT_TRUE(r) << r.error().to_string();
      // Below level 0 the edge SSTs of one type, direction and level hold
      // disjoint keys, however the merge was cut.
      std::map<std::tuple<SstKind, std::string, uint32_t>, std::vector<const SstDescriptor*>> levels;
      for (const SstDescriptor& d : s_->manifest_state().manifest.ssts) {
        if (d.kind != SstKind::Nodes && d.level > 0) levels[{d.kind, d.scope, d.level}].push_back(&d);
      }
      for (auto& [where, ssts] : levels) {
        std::sort(ssts.begin(), ssts.end(), [](auto* a, auto* b) { return a->min_key < b->min_key; });
        for (size_t i = 1; i < ssts.size(); ++i) EXPECT_LT(ssts[i - 1]->max_key, ssts[i]->min_key) << std::get<1>(where);
      }
      // Two forward SSTs of one type in one level below 0 come from a cut.
      std::set<std::pair<std::string, uint32_t>> runs;
      for (const SstDescriptor& d : s_->manifest_state().manifest.ssts) {
        if (d.kind != SstKind::EdgesFwd || d.level == 0) continue;
        if (!runs.insert({d.scope, d.level}).second) {
          ++cut_passes;
          break;
        }
      }
    }
    unsetenv("KORVEL_EDGE_POINT_MAX_SST_BYTES");
    if (op >= 8) {
      ASSERT_TRUE(s_->commit_batch());
      ASSERT_NO_FATAL_FAILURE(check_all(committed, nodes, false));
    }
  }
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_NO_FATAL_FAILURE(check_all(committed, nodes, false));
  EXPECT_GT(cut_passes, 0u);
}

// A lone flushed forward SST whose edge-point index the SST limit dropped is
// rewritten by the next pass into outputs that each carry their index; the
// first reads after open answer from those indexes without opening an SST,
// agree with the reads through the opened SSTs, and a further pass leaves
// the outputs as they are.
TEST_F(EdgeReadModel, CompactedForwardSstsAnswerFirstReadsFromTheirIndexes) {
  declare_schema();
  setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", "6000", 1);
  Model model;
  std::vector<NodeId> nodes;
  for (uint64_t i = 1; i <= 8; ++i) nodes.push_back(node_n(i));
  for (const NodeId& src : nodes) {
    for (uint64_t j = 1; j <= 4; ++j) {
      const NodeId dst = node_n(10 + (j * 7 + src.bytes[15]) % 9);
      PropertyMap props{{"w", PropertyValue(int64_t(j))}, {"note", PropertyValue(std::string("n") + std::to_string(j))}};
      auto lsn = s_->upsert_edge("A", src, dst, edge_record(props));
      ASSERT_TRUE(lsn);
      model[{"A", src, dst}] = {*lsn, props};
    }
  }
  ASSERT_TRUE(flush::flush_session(*s_));
  auto fwd = [&] {
    std::vector<SstDescriptor> out;
    for (const SstDescriptor& d : s_->manifest_state().manifest.ssts)
      if (d.kind == SstKind::EdgesFwd && d.scope == "A") out.push_back(d);
    return out;
  };
  ASSERT_EQ(fwd().size(), 1u);
  EXPECT_FALSE(fwd()[0].path.ends_with(read::kEdgePointSuffix));
  TicketMutex writer, compaction;
  auto pass = compact::run_pass(s_->runtime(), compaction, writer, *s_);
  ASSERT_TRUE(pass) << pass.error().to_string();
  EXPECT_TRUE(pass->applied);
  const std::vector<SstDescriptor> outputs = fwd();
  ASSERT_GE(outputs.size(), 3u);
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_TRUE(outputs[i].path.ends_with(read::kEdgePointSuffix)) << outputs[i].path;
    EXPECT_EQ(outputs[i].level, 1u);
    auto ep = sst_file::edge_point_index(outputs[i].path);
    ASSERT_TRUE(ep);
    EXPECT_TRUE(store_.inner().head(store_.paths().resolve_descriptor_path(*ep))) << *ep;
    if (i > 0) EXPECT_LT(outputs[i - 1].max_key, outputs[i].min_key);
  }
  // A memtable version over one of them.
  PropertyMap newer{{"w", PropertyValue(int64_t(99))}};
  const ModelKey over = model.begin()->first;
  auto lsn = s_->upsert_edge("A", std::get<1>(over), std::get<2>(over), edge_record(newer));
  ASSERT_TRUE(lsn);
  model[over] = {*lsn, newer};
  ASSERT_TRUE(s_->commit_batch());

  auto fresh = [&](bool open_readers) {
    Snapshot snap = s_->snapshot();
    snap.set_cache_set(std::make_shared<CacheSet>(CacheSetBudgets{}, CacheSet::KeyTracking::Untracked));
    snap.set_adjacency_cache(std::make_shared<AdjacencyCache>(uint64_t{1} << 30));
    if (open_readers) {
      for (const SstDescriptor& d : snap.manifest().ssts)
        if (d.kind == SstKind::EdgesFwd) EXPECT_TRUE(snap.fetch_edge_reader(d.path));
    }
    return snap;
  };
  Snapshot first = fresh(false);
  Snapshot opened = fresh(true);
  for (const NodeId& n : nodes) {
    auto via_index = first.out_edges("A", n);
    auto via_sst = opened.out_edges("A", n);
    ASSERT_TRUE(via_index) << via_index.error().to_string();
    ASSERT_TRUE(via_sst) << via_sst.error().to_string();
    EXPECT_EQ(*via_index, *via_sst);
    EXPECT_EQ(*via_index, model_edges(model, "A", n, EdgeDirection::Outgoing));
  }
  for (const SstDescriptor& d : outputs)
    EXPECT_FALSE(first.cache_set()->contains(CacheKind::EdgeReader, first.cache_root().object_key(d.path)))
        << d.path;
  auto again = compact::run_pass(s_->runtime(), compaction, writer, *s_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(again->applied);
  EXPECT_EQ(fwd().size(), outputs.size());
  unsetenv("KORVEL_EDGE_POINT_MAX_SST_BYTES");
}

INSTANTIATE_TEST_SUITE_P(Seeds, EdgeReadModel, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// Readers of several edge SSTs that each fit the reader budget but not all
// together: a local file is mapped and charged what open parsed, so every
// reader stays cached; a copy larger than an eighth of the budget reads
// ranges instead of evicting the others. Either way the answers agree with
// a snapshot without caches.
class EdgeReaderCache : public ::testing::TestWithParam<Backend> {};

TEST_P(EdgeReaderCache, LargeReadersStayCachedWithoutEvictingEachOther) {
  unsetenv("KORVEL_ADJACENCY");
  SessionStore store(GetParam());
  std::unique_ptr<WriterSession> s = store.open();
  std::vector<NodeId> nodes;
  for (uint64_t i = 1; i <= 400; ++i) nodes.push_back(node_n(i));
  for (uint64_t part = 0; part < 3; ++part) {
    for (uint64_t i = 0; i < nodes.size(); ++i) {
      for (uint64_t j = 0; j < 12; ++j) {
        const NodeId& dst = nodes[(i * 7 + j * 3 + part) % nodes.size()];
        PropertyMap props{{"w", PropertyValue(int64_t(part * 100 + j))}};
        ASSERT_TRUE(s->upsert_edge("A", nodes[i], dst, edge_record(props)));
      }
    }
    ASSERT_TRUE(s->commit_batch());
    auto flushed = flush::flush_session(*s);
    ASSERT_TRUE(flushed) << flushed.error().to_string();
  }
  Snapshot plain = s->snapshot();
  plain.set_cache_set(nullptr);
  std::vector<const SstDescriptor*> edge_ssts;
  uint64_t largest = 0;
  for (const SstDescriptor& d : plain.manifest().ssts) {
    if (d.kind != SstKind::EdgesFwd && d.kind != SstKind::EdgesInv) continue;
    edge_ssts.push_back(&d);
    auto r = plain.fetch_edge_reader(d.path);
    ASSERT_TRUE(r) << r.error().to_string();
    uint64_t end = 0;
    for (const auto& sec : (*r)->sections()) end = std::max(end, sec.offset + sec.length);
    largest = std::max(largest, cache::weigh_edge_reader(64, end, (*r)->key_count(), (*r)->sections().size()));
  }
  ASSERT_EQ(edge_ssts.size(), 6u);

  Snapshot snap = s->snapshot();
  CacheSetBudgets b;
  b.edge_reader = 2 * largest;
  snap.set_cache_set(std::make_shared<CacheSet>(b, CacheSet::KeyTracking::Untracked));
  std::vector<std::shared_ptr<const edges::EdgeSstReader>> first;
  for (const SstDescriptor* d : edge_ssts) {
    auto r = snap.fetch_edge_reader(d->path);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->holds_bytes(), GetParam() == Backend::Local) << d->path;
    first.push_back(*r);
  }
  for (size_t i = 0; i < edge_ssts.size(); ++i) {
    auto again = snap.fetch_edge_reader(edge_ssts[i]->path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, first[i]) << "reader " << i << " was opened again";
  }
  for (const NodeId& n : nodes) {
    for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      auto want = plain.edge_lookup_via_sst("A", n, d);
      auto got = snap.edge_lookup_via_sst("A", n, d);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(*got, *want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, EdgeReaderCache, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

}  // namespace
}  // namespace korvel
