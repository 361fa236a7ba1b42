// Randomised checks of the compaction merges: random edge inputs against a
// model of the merge rule, damaged edge and node inputs that must fail
// cleanly, and spooled bodies read back through random chunkings.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "korvel/storage/compact/edge_merge.h"
#include "korvel/storage/compact/node_merge.h"
#include "korvel/storage/flush/edge_build.h"
#include "korvel/storage/flush/upload.h"
#include "korvel/storage/sst/nodes/writer.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::compact {
namespace {

NodeId id_n(uint64_t n) {
  NodeId id;
  id.bytes[0] = 0x02;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

struct Version {
  uint64_t lsn;
  bool tombstone;
  int64_t w;
};

Bytes edge_sst(const std::map<std::pair<uint64_t, uint64_t>, Version>& edges, const EdgeTypeDef* def) {
  std::vector<flush::FlushEdgeRow> rows;
  for (const auto& [k, v] : edges) {
    flush::FlushEdgeRow r{id_n(k.first), id_n(k.second), v.lsn, std::nullopt};
    if (!v.tombstone) {
      EdgeWriteRecord rec;
      rec.properties["w"] = PropertyValue(v.w);
      rec.properties["x"] = PropertyValue(std::string("extra"));
      r.payload = rec.to_json();
    }
    rows.push_back(std::move(r));
  }
  auto records = flush::edge_records(rows, def).value();
  auto built = flush::write_edge_sst("T", def, std::move(records), false).value();
  return Bytes(std::move(built.bytes));
}

TEST(EdgeMergeFuzz, RandomInputsFollowTheMergeRule) {
  std::mt19937_64 rng(1234);
  EdgeTypeDef def{"T", "A", "B", {PropertyDef{"w", DataType::of(DataType::Kind::Int64), true, false, false}}};
  for (int round = 0; round < 40; ++round) {
    const int inputs = 1 + static_cast<int>(rng() % 4);
    const bool drop = rng() % 2;
    std::vector<std::map<std::pair<uint64_t, uint64_t>, Version>> data(inputs);
    // model: per pair, the winner by LSN desc then input asc
    std::map<std::pair<uint64_t, uint64_t>, std::pair<Version, int>> model;
    for (int i = 0; i < inputs; ++i) {
      const int n = static_cast<int>(rng() % 30);
      for (int e = 0; e < n; ++e) {
        std::pair<uint64_t, uint64_t> k{rng() % 8, rng() % 8};
        Version v{1 + rng() % 20, rng() % 4 == 0, static_cast<int64_t>(rng() % 100)};
        data[i][k] = v;
      }
      for (const auto& [k, v] : data[i]) {
        auto it = model.find(k);
        if (it == model.end() || v.lsn > it->second.first.lsn) model[k] = {v, i};
      }
    }
    std::vector<Bytes> bodies;
    for (const auto& d : data) bodies.push_back(edge_sst(d, &def));
    auto merged = merge_edges(bodies, "T", &def, false, drop);
    ASSERT_TRUE(merged) << merged.error().to_string();
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, Version>> expected;
    for (const auto& [k, wv] : model) {
      if (drop && wv.first.tombstone) continue;
      expected.push_back({k, wv.first});
    }
    if (expected.empty()) {
      EXPECT_FALSE(merged->has_value()) << round;
      continue;
    }
    ASSERT_TRUE(merged->has_value()) << round;
    auto reader = edges::EdgeSst::open(Bytes((*merged)->bytes)).value();
    auto rows = reader.partners().value();
    auto w = edges::EdgePropertyStream::decode(reader, "w").value();
    ASSERT_EQ(rows.size(), expected.size()) << round;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].key, id_n(expected[i].first.first));
      EXPECT_EQ(rows[i].partner, id_n(expected[i].first.second));
      EXPECT_EQ(rows[i].lsn, expected[i].second.lsn);
      EXPECT_EQ(rows[i].tombstone, expected[i].second.tombstone);
      if (!expected[i].second.tombstone) {
        ASSERT_TRUE(w && (*w)[i]);
        EXPECT_EQ(*(*w)[i], std::to_string(expected[i].second.w));
      }
    }
  }
}

TEST(EdgeMergeFuzz, DamagedInputsFailCleanly) {
  std::mt19937_64 rng(99);
  std::map<std::pair<uint64_t, uint64_t>, Version> edges;
  for (uint64_t i = 0; i < 40; ++i) edges[{i % 7, i}] = Version{i + 1, i % 5 == 0, int64_t(i)};
  const std::string good = edge_sst(edges, nullptr).to_string();
  for (int round = 0; round < 400; ++round) {
    std::string bad = good;
    if (rng() % 4 == 0) {
      bad.resize(rng() % bad.size());
    } else {
      for (int f = 0; f < 1 + static_cast<int>(rng() % 4); ++f) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    auto r = merge_edges({Bytes(bad), Bytes(good)}, "T", nullptr, rng() % 2, rng() % 2);
    (void)r;  // an error or a merge, never a crash
  }
}

Bytes node_sst(int rows) {
  LabelDef label{"P", {PropertyDef{"name", DataType::of(DataType::Kind::Utf8), true, false, true}}};
  auto w = NodeSstWriter::create(label, NodeSstWriterOptions::standard(rows), 64).value();
  for (int i = 0; i < rows; ++i) {
    NodeWriteRecord r;
    r.properties["name"] = PropertyValue(std::string("n") + std::to_string(i));
    r.properties["other"] = PropertyValue(int64_t{i});
    std::optional<Bytes> payload;
    if (i % 9 != 3) payload = r.to_json();
    EXPECT_TRUE(w.append(NodeSstRow{payload, id_n(i), uint64_t(i + 1)}));
  }
  return std::move(w).finish().value().bytes;
}

TEST(NodeMergeFuzz, DamagedInputsFailCleanly) {
  std::mt19937_64 rng(7);
  const std::string good = node_sst(50).to_string();
  LabelDef label{"P", {PropertyDef{"name", DataType::of(DataType::Kind::Utf8), true, false, true}}};
  for (int round = 0; round < 150; ++round) {
    std::string bad = good;
    if (rng() % 4 == 0) {
      bad.resize(rng() % bad.size());
    } else {
      for (int f = 0; f < 1 + static_cast<int>(rng() % 3); ++f) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    NodeMergeArgs args;
    args.inputs = {{Bytes(bad), id_n(0)}, {Bytes(good), id_n(0)}};
    args.label = label;
    args.index_defs = label.properties;
    args.drop_tombstones = rng() % 2;
    auto r = merge_node_chunk(std::move(args));
    (void)r;
  }
}

// A damaged lone input read only for the search-index gathers (row groups
// decoded on several threads): an error or the documents the full merge
// gathers, never a crash.
TEST(NodeMergeFuzz, DamagedLoneInputGathersAsTheMergeOrFails) {
  LabelDef label{"P", {PropertyDef{"name", DataType::of(DataType::Kind::Utf8), true, false, true}}};
  auto w = NodeSstWriter::create(label, NodeSstWriterOptions::standard(80), 8).value();
  for (int i = 0; i < 80; ++i) {
    NodeWriteRecord r;
    r.properties["name"] = PropertyValue(std::string("n") + std::to_string(i));
    r.properties["text"] = PropertyValue(std::string("word") + std::to_string(i % 7) + " more");
    std::optional<Bytes> payload;
    if (i % 9 != 3) payload = r.to_json();
    ASSERT_TRUE(w.append(NodeSstRow{payload, id_n(i), uint64_t(i + 1)}));
  }
  const std::string good = std::move(w).finish().value().bytes.to_string();
  std::mt19937_64 rng(17);
  for (int round = 0; round < 300; ++round) {
    std::string bad = good;
    if (rng() % 4 == 0) {
      bad.resize(rng() % bad.size());
    } else {
      for (int f = 0; f < 1 + static_cast<int>(rng() % 3); ++f) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    std::vector<std::vector<TextDocument>> documents;
    for (bool gather_only : {false, true}) {
      NodeMergeArgs args;
      args.inputs = {{Bytes(bad), id_n(0)}};
      args.label = label;
      args.index_defs = label.properties;
      args.drop_tombstones = true;
      args.label_dict = LabelDict::from_names({"P"});
      args.scope = "P";
      args.text_indexes = {TextIndexDescriptor{"ti", "P", {"name", "text"}}};
      args.gather_only = gather_only;
      auto r = merge_node_chunk(std::move(args));
      if (r) documents.push_back(std::move(r->text_indexes.at(0).documents));
    }
    if (documents.size() < 2) continue;
    ASSERT_EQ(documents[0].size(), documents[1].size());
    for (size_t i = 0; i < documents[0].size(); ++i) {
      EXPECT_EQ(documents[0][i].node_id, documents[1][i].node_id);
      EXPECT_EQ(documents[0][i].text, documents[1][i].text);
    }
  }
}

TEST(UploadFuzz, RandomChunkingsReadBackWhole) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::string whole;
    flush::SpooledBody body;
    const int chunks = static_cast<int>(rng() % 5);
    for (int c = 0; c < chunks; ++c) {
      std::string s(rng() % 300, static_cast<char>('a' + c));
      whole += s;
      body.chunks.push_back(Bytes(s));
    }
    std::string file(rng() % 500, 'z');
    auto f = SpoolFile::create().value();
    ASSERT_TRUE(f.write_all({reinterpret_cast<const uint8_t*>(file.data()), file.size()}));
    ASSERT_TRUE(f.rewind());
    body.spool_file = std::move(f);
    body.spool_len = file.size();
    whole += file;
    flush::SpooledBodyReader reader(std::move(body));
    std::string got;
    for (;;) {
      auto part = reader.next_part(1 + rng() % 200);
      ASSERT_TRUE(part);
      if (!*part) break;
      got += (**part).chunks[0].view();
    }
    EXPECT_EQ(got, whole);
  }
}

}  // namespace
}  // namespace korvel::compact
