// The SST build of a flush runs its independent outputs on several threads;
// the objects it hands to the uploads must not depend on how many, and a
// failure is the one a single thread would have met first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "korvel/storage/flush/build_ssts.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "korvel/storage/wal/write_record.h"
#include "storage/session/session_fixture.h"

namespace korvel::flush {
namespace {

NodeId id_of(uint32_t v) {
  NodeId id;
  id.bytes[12] = static_cast<uint8_t>(v >> 24);
  id.bytes[13] = static_cast<uint8_t>(v >> 16);
  id.bytes[14] = static_cast<uint8_t>(v >> 8);
  id.bytes[15] = static_cast<uint8_t>(v);
  return id;
}

// Several node batches and decoder slices, two edge types, tombstones of
// both kinds, and properties of several kinds.
BuildInput sample_input(size_t threads) {
  BuildInput in;
  in.paths = NamespacePaths{"", "ns"};
  (void)in.label_dict.intern("Person");
  (void)in.label_dict.intern("City");
  in.threads = threads;
  constexpr uint32_t kNodes = 24000;
  for (uint32_t i = 0; i < kNodes; ++i) {
    std::optional<Bytes> payload;
    if (i % 101 != 7) {
      PropertyMap props;
      props.insert_or_assign("age", PropertyValue(static_cast<int64_t>(i % 90)));
      props.insert_or_assign("name", PropertyValue("person-" + std::to_string(i * 7919 % 100003)));
      if (i % 3 == 0) props.insert_or_assign("score", PropertyValue(static_cast<double>(i) / 7.0));
      if (i % 5 == 0) props.insert_or_assign("emb", PropertyValue(std::vector<float>{0.5f * i, -1.25f, 3.0f}));
      payload = NodeWriteRecord{std::move(props), 1, {i % 4 == 0 ? 1u : 0u}}.to_json();
    }
    in.node_rows.push_back(FlushNodeRow{id_of(i), i + 1, payload});
  }
  for (const auto& [type, count] : {std::pair<std::string, uint32_t>{"KNOWS", 72000}, {"LIVES_IN", 500}}) {
    std::vector<FlushEdgeRow>& rows = in.edge_groups[type];
    // (src, dst) order, with dst running against src so the inverse differs.
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t src = i / 9;
      const uint32_t dst = (kNodes - 1 - i % kNodes) ^ (i % 9);
      std::optional<Bytes> payload;
      if (i % 53 != 11) {
        PropertyMap props;
        props.insert_or_assign("since", PropertyValue(static_cast<int64_t>(1990 + i % 30)));
        payload = EdgeWriteRecord{std::move(props), 1}.to_json();
      }
      rows.push_back(FlushEdgeRow{id_of(src), id_of(dst), kNodes + i + 1, payload});
    }
    std::sort(rows.begin(), rows.end(), [](const FlushEdgeRow& a, const FlushEdgeRow& b) {
      return std::tie(a.src.bytes, a.dst.bytes) < std::tie(b.src.bytes, b.dst.bytes);
    });
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const FlushEdgeRow& a, const FlushEdgeRow& b) {
                             return a.src == b.src && a.dst == b.dst;
                           }),
               rows.end());
  }
  return in;
}

std::string bytes_of(UploadBody body) {
  std::string out;
  if (auto* whole = std::get_if<PutPayload>(&body.v)) {
    for (const Bytes& b : whole->chunks) out += b.view();
    return out;
  }
  SpooledBodyReader reader(std::move(std::get<SpooledBody>(body.v)));
  for (;;) {
    auto part = reader.next_part(kUploadPartBytes);
    EXPECT_TRUE(part) << part.error().to_string();
    if (!part || !*part) return out;
    for (const Bytes& b : (*part)->chunks) out += b.view();
  }
}

// Everything of one built SST that does not name its fresh id: the bodies
// of the SST and of each sidecar, and the descriptor's figures.
struct Objects {
  std::vector<std::string> bodies;
  std::vector<std::string> figures;
  std::vector<SstDescriptor> stats;  // the statistics fields alone
};

// A node-locator sidecar's two indexes are marked with its name, which
// holds the SST's fresh id: checked, then cleared, so that builds compare.
std::string unmarked(std::string body, const std::string& key) {
  if (!key.ends_with(".nloc2")) return body;
  uint64_t base = 0;
  for (PagedIndexKind kind : {PagedIndexKind::NodeLocator, PagedIndexKind::NodeRecord}) {
    auto* at = reinterpret_cast<uint8_t*>(body.data() + base);
    auto header = PagedIndexHeader::parse({at, paged_index::kHeaderSize}, kind);
    EXPECT_TRUE(header) << header.error().to_string();
    if (!header) return body;
    EXPECT_TRUE(header->owner == paged_index::owner_of(key)) << key;
    header->owner = {};
    const std::string cleared = header->encode();
    std::copy(cleared.begin(), cleared.end(), at);
    base += header->values_offset;
  }
  return body;
}

Objects objects_of(std::vector<BuiltSst> built) {
  Objects o;
  for (BuiltSst& sst : built) {
    o.bodies.push_back(sst.body.to_string());
    if (sst.bloom_body) o.bodies.push_back(sst.bloom_body->to_string());
    for (PendingSidecar& side : sst.sidecars) o.bodies.push_back(unmarked(bytes_of(std::move(side.body)), side.object_path));
    const SstDescriptor& d = sst.descriptor;
    o.figures.push_back(std::to_string(static_cast<int>(d.kind)) + " " + d.scope + " " +
                        std::to_string(d.size_bytes) + " " + std::to_string(d.row_count) + " " +
                        std::to_string(d.min_lsn) + "-" + std::to_string(d.max_lsn));
    SstDescriptor stats;
    stats.property_stats = d.property_stats;
    stats.per_label_property_stats = d.per_label_property_stats;
    stats.kind_specific = d.kind_specific;
    stats.min_key = d.min_key;
    stats.max_key = d.max_key;
    o.stats.push_back(std::move(stats));
  }
  return o;
}

TEST(FlushBuildThreads, OneThreadAndManyBuildTheSameObjects) {
  auto one = build_ssts(sample_input(1));
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 5u);  // nodes, then forward and inverse per edge type
  const Objects want = objects_of(std::move(*one));
  for (size_t threads : {2u, 8u}) {
    auto many = build_ssts(sample_input(threads));
    ASSERT_TRUE(many) << many.error().to_string();
    const Objects got = objects_of(std::move(*many));
    EXPECT_EQ(got.figures, want.figures) << threads << " threads";
    EXPECT_TRUE(got.stats == want.stats) << threads << " threads";
    ASSERT_EQ(got.bodies.size(), want.bodies.size()) << threads << " threads";
    for (size_t i = 0; i < want.bodies.size(); ++i) {
      EXPECT_TRUE(got.bodies[i] == want.bodies[i]) << "object " << i << " differs at " << threads << " threads";
    }
  }
}

// The node locator is encoded a batch ahead of the batch being pushed; it
// must be the sidecar that pushing the rows one by one (at level 0's zstd
// level) makes, at any thread count and with a last batch short or full.
TEST(FlushBuildThreads, NodeLocatorIsTheOneRowByRowPushingMakes) {
  for (size_t threads : {1u, 4u}) {
    for (size_t rows : {1u, 16384u, 16385u, 24000u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(rows) + " rows");
      BuildInput in = sample_input(threads);
      in.node_rows.resize(rows);
      in.edge_groups.clear();
      PagedIndexBuilder locator(PagedIndexKind::NodeLocator);
      PagedIndexBuilder exact(PagedIndexKind::NodeRecord);
      zstd::Compressor compressor;
      uint64_t ordinal = 0;
      for (const FlushNodeRow& row : in.node_rows) {
        std::optional<std::span<const uint8_t>> payload;
        if (row.payload) payload = row.payload->span();
        ASSERT_TRUE(paged_index::push_node_row(locator, exact, payload, row.id, row.lsn, compressor, ordinal,
                                               ExactNodeRecord::kLevelZeroZstdLevel));
      }
      auto built = build_ssts(std::move(in));
      ASSERT_TRUE(built) << built.error().to_string();
      ASSERT_EQ(built->size(), 1u);

      auto parts = paged_index::finish_node_locator(std::move(locator), std::move(exact), ordinal,
                                                    sst_file::node_locator(built->front().descriptor.id));
      ASSERT_TRUE(parts) << parts.error().to_string();
      SpooledBody want;
      want.chunks = std::move(parts->parts);
      want.spool_file = std::move(parts->spool);
      want.spool_len = parts->spool_len;
      want.len = parts->total_size;
      const std::string want_bytes = bytes_of(UploadBody{std::move(want)});
      std::optional<std::string> got;
      for (PendingSidecar& side : built->front().sidecars) {
        if (side.object_path.ends_with(".nloc2")) got = bytes_of(std::move(side.body));
      }
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), want_bytes.size());
      EXPECT_TRUE(*got == want_bytes);
    }
  }
}

// Objects handed on as soon as each is built, with the edge rows gathered
// late, are the very objects the list would hold, each handed on once.
TEST(FlushBuildThreads, HandedOnObjectsAreTheListedOnes) {
  auto listed = build_ssts(sample_input(1));
  ASSERT_TRUE(listed) << listed.error().to_string();
  const Objects want = objects_of(std::move(*listed));
  std::vector<std::string> want_bodies = want.bodies;
  std::sort(want_bodies.begin(), want_bodies.end());
  for (size_t threads : {1u, 8u}) {
    BuildInput in = sample_input(threads);
    FlushEdgeGroups late = std::move(in.edge_groups);
    in.edge_groups.clear();
    in.edge_source = [&late] { return std::move(late); };
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> handed;
    in.sink = [&](std::string key, UploadBody body) {
      std::string bytes = unmarked(bytes_of(std::move(body)), key);
      std::lock_guard lk(mu);
      handed.emplace_back(std::move(key), std::move(bytes));
    };
    auto built = build_ssts(std::move(in));
    ASSERT_TRUE(built) << built.error().to_string();
    ASSERT_EQ(built->size(), 5u);
    std::set<std::string> keys;
    std::vector<std::string> bodies;
    for (auto& [key, bytes] : handed) {
      EXPECT_TRUE(keys.insert(key).second) << key << " handed on twice";
      bodies.push_back(bytes);
    }
    for (const BuiltSst& sst : *built) {
      EXPECT_TRUE(keys.contains(sst.body_key)) << sst.body_key;
      EXPECT_TRUE(sst.body.empty() && sst.sidecars.empty() && !sst.bloom_body);
      if (sst.bloom_key) {
        EXPECT_TRUE(keys.contains(*sst.bloom_key));
      }
    }
    std::sort(bodies.begin(), bodies.end());
    EXPECT_TRUE(bodies == want_bodies) << threads << " threads";
    Objects figures = objects_of(std::move(*built));
    EXPECT_EQ(figures.figures, want.figures);
    EXPECT_TRUE(figures.stats == want.stats);
  }
}

TEST(FlushBuildThreads, FailureIsTheFirstOutputsFirstBadRow) {
  const Bytes bad_node(std::string("{\"properties\":"));
  const Bytes bad_edge(std::string("not json"));
  const std::string node_error =
      StorageError(NodeWriteRecord::from_json(bad_node).error()).to_string();
  const std::string edge_error =
      StorageError(EdgeWriteRecord::from_json(bad_edge).error()).to_string();
  struct Case {
    const char* name;
    bool node;
    bool edge;
    std::string want;
  };
  // The node SST comes first whichever output fails first in time.
  const Case cases[] = {{"node only", true, false, node_error},
                        {"edge only", false, true, edge_error},
                        {"both", true, true, node_error}};
  for (const Case& c : cases) {
    for (size_t threads : {1u, 8u}) {
      BuildInput in = sample_input(threads);
      if (c.node) {
        in.node_rows[23000].payload = Bytes(std::string("[]"));
        in.node_rows[17000].payload = bad_node;
      }
      if (c.edge) {
        std::vector<FlushEdgeRow>& rows = in.edge_groups["KNOWS"];
        rows[rows.size() - 5].payload = Bytes(std::string("{"));
        rows[rows.size() / 2].payload = bad_edge;
      }
      auto r = build_ssts(std::move(in));
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.want) << c.name << ", " << threads << " threads";
    }
  }
}

TEST(FlushBuildThreads, FailedOutputPublishesNothing) {
  using testing::node_n;
  using testing::node_record;
  testing::SessionStore store{testing::Backend::Memory};
  std::unique_ptr<WriterSession> s = store.open();
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(s->upsert_node("P", node_n(i), node_record({})));
  // An edge payload that does not decode fails the edge SSTs only, while the
  // node SST builds beside them.
  ASSERT_TRUE(s->upsert_encoded_edge("E", node_n(1), node_n(2), Bytes(std::string("not json"))));
  ASSERT_TRUE(s->commit_batch());
  const uint64_t version = s->manifest_state().manifest.version;
  auto r = flush_session(*s);
  ASSERT_FALSE(r);
  EXPECT_EQ(s->manifest_state().manifest.version, version);
  EXPECT_EQ(s->memtable().len(), 41u);
  auto listed = store.inner().list(store.paths().sst_object(0, ""));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << listed->size() << " objects, first " << listed->front().location;
}

}  // namespace
}  // namespace korvel::flush
