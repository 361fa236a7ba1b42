// The node merge on hand-built inputs: ties, tombstones and the checks of
// what the manifest says about each input.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include "korvel/storage/compact/node_merge.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/core/zstd_codec.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "korvel/storage/sst/property_stats.h"
#include "korvel/storage/wal/write_record.h"
#include "storage/scoped_env.h"
#include "storage/session/session_fixture.h"

namespace korvel::compact {
namespace {

using testing::node_n;

struct Row {
  uint64_t id;
  uint64_t lsn;
  std::optional<int64_t> v;  // none: a tombstone
};

const LabelDef kLabel{"P", {PropertyDef{"name", DataType::of(DataType::Kind::Utf8), true, false, true}}};

// The node SST a writer sized for `expected` rows and given `rows` in
// batches of `batch` makes.
NodeSstOutput written(const std::vector<Row>& rows, uint64_t expected, uint64_t batch,
                      const LabelDef& label = kLabel) {
  auto w = NodeSstWriter::create(label, NodeSstWriterOptions::standard(expected), batch).value();
  for (const Row& r : rows) {
    std::optional<Bytes> payload;
    if (r.v) {
      NodeWriteRecord rec;
      rec.properties["v"] = PropertyValue(*r.v);
      rec.properties["name"] = PropertyValue("n" + std::to_string(r.id));
      rec.labels = {0};
      payload = rec.to_json();
    }
    EXPECT_TRUE(w.append(NodeSstRow{payload, node_n(r.id), r.lsn}));
  }
  return std::move(w).finish().value();
}

NodeMergeInput input(const std::vector<Row>& rows, const LabelDef& label = kLabel) {
  return NodeMergeInput{written(rows, rows.size(), 16, label).bytes, node_n(rows.empty() ? 0 : rows[0].id)};
}

NodeMergeArgs args_of(std::vector<NodeMergeInput> inputs, bool drop) {
  NodeMergeArgs a;
  a.inputs = std::move(inputs);
  a.label = kLabel;
  a.index_defs = kLabel.properties;
  a.drop_tombstones = drop;
  a.label_dict = LabelDict::from_names({"P"});
  a.scope = "P";
  return a;
}

// The value the merged SST holds for node n (none for a tombstone or a
// missing node), and the version's LSN.
std::pair<std::optional<int64_t>, uint64_t> version_of(const NodeMergeOutput& out, uint64_t n) {
  std::vector<std::string> dict = {"P"};
  auto r = NodeSstReader::read_node(out.sst->bytes, kLabel.properties, node_n(n), dict, "P").value();
  if (const auto* rec = std::get_if<NodeRecord>(&r)) {
    return {std::get<int64_t>(rec->properties.at("v").v), rec->lsn};
  }
  if (const auto* t = std::get_if<NodeTombstone>(&r)) return {std::nullopt, t->lsn};
  return {std::nullopt, 0};
}

TEST(NodeMerge, NewestVersionWinsAndEarlierInputWinsATie) {
  auto out = merge_node_chunk(args_of({input({{1, 5, 10}, {2, 7, 20}, {3, 9, 30}}),
                                       input({{1, 9, 11}, {2, 7, 21}, {3, 4, 31}})},
                                      false));
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(out->sst);
  EXPECT_EQ(out->sst->row_count, 3u);
  EXPECT_EQ(out->sst->min_lsn, 7u);
  EXPECT_EQ(out->sst->max_lsn, 9u);
  // The equality sidecar input holds one id per name: every node once.
  ASSERT_EQ(out->equality.size(), 1u);
  EXPECT_EQ(out->equality[0].second.size(), 3u);
  EXPECT_EQ(out->locator.entry_count, 3u);
  EXPECT_EQ(version_of(*out, 1), std::pair(std::optional<int64_t>(11), uint64_t{9}));
  EXPECT_EQ(version_of(*out, 2), std::pair(std::optional<int64_t>(20), uint64_t{7}));  // tie: first input
  EXPECT_EQ(version_of(*out, 3), std::pair(std::optional<int64_t>(30), uint64_t{9}));
}

// The merge hands its rows to the SST writer in batches written on another
// thread while it reads on; the file must be the one a writer given the
// merge's rows one by one, at the same batch size, makes.
TEST(NodeMerge, BatchesWrittenBesideTheMergeGiveTheRowByRowFile) {
  std::mt19937_64 rng(7);
  for (const char* chunk : {"1", "3", "64", "100000"}) {
    SCOPED_TRACE(chunk);
    testing::ScopedEnv env("KORVEL_COMPACTION_MERGE_CHUNK_ROWS", chunk);
    std::vector<std::vector<Row>> inputs(3);
    std::map<uint64_t, Row> newest;  // the merge rule: greatest LSN, then the earlier input
    uint64_t total = 0;
    for (auto& rows : inputs) {
      for (uint64_t id = 1 + rng() % 3; id < 400; id += 1 + rng() % 3) {
        const Row r{id, 1 + rng() % 50, rng() % 7 == 0 ? std::nullopt : std::optional<int64_t>(rng() % 1000)};
        rows.push_back(r);
        auto [it, fresh] = newest.try_emplace(id, r);
        if (!fresh && r.lsn > it->second.lsn) it->second = r;
      }
      total += rows.size();
    }
    std::vector<NodeMergeInput> in;
    for (const auto& rows : inputs) in.push_back(input(rows));
    auto out = merge_node_chunk(args_of(in, false));
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_TRUE(out->sst);

    std::vector<Row> merged;
    for (const auto& [id, r] : newest) merged.push_back(r);
    const NodeSstOutput want = written(merged, total, std::stoull(chunk));
    EXPECT_EQ(out->sst->row_count, newest.size());
    EXPECT_EQ(out->locator.entry_count, newest.size());
    EXPECT_TRUE(out->sst->bytes == want.bytes);
  }
}

// Random maps of every kind a row of a label with nothing declared holds:
// scalars, infinite floats, float vectors, nested lists and maps, and
// sometimes none at all.
PropertyMap random_undeclared_map(std::mt19937_64& rng) {
  PropertyMap m;
  if (rng() % 6 == 0) return m;
  if (rng() % 4 != 0) m["name"] = PropertyValue("n" + std::to_string(rng() % 5));
  if (rng() % 2) m["age"] = PropertyValue(static_cast<int64_t>(rng() % 200) - 50);
  if (rng() % 2) {
    // NaN is left out: statistics holding it never compare equal.
    const double pick[] = {0.1, -0.0, 1e300, 3.0, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
    m["score"] = PropertyValue(pick[rng() % 6]);
  }
  if (rng() % 3 != 0) {
    std::vector<float> v(4);
    for (float& f : v) f = static_cast<float>(static_cast<int64_t>(rng() % 2001) - 1000) / 7.0f;
    m["embedding"] = PropertyValue(std::move(v));
  }
  if (rng() % 4 == 0) {
    PropertyList list{PropertyValue(int64_t{1}), PropertyValue(std::string("x\"y"))};
    PropertyMap inner;
    inner["k"] = PropertyValue(list);
    m["nested"] = PropertyValue(std::move(inner));
  }
  if (rng() % 5 == 0) m["text"] = PropertyValue(std::string("caf\xC3\xA9 \\ tab\t"));
  return m;
}

struct RowVersion {
  uint64_t lsn;
  std::optional<NodeWriteRecord> record;  // none: a tombstone
};

std::string node_locator_bytes(const NodeLocatorParts& parts) {
  std::string out;
  for (const Bytes& b : parts.parts) out += b.view();
  if (parts.spool) {
    std::string spooled(parts.spool_len, '\0');
    size_t got = 0;
    while (got < spooled.size()) {
      auto r = parts.spool->read_at(parts.spool_offset + got,
                                    std::span<uint8_t>(reinterpret_cast<uint8_t*>(spooled.data()) + got,
                                                       spooled.size() - got));
      EXPECT_TRUE(r && *r > 0);
      if (!r || *r == 0) break;
      got += *r;
    }
    out += spooled;
  }
  return out;
}

// Several level-0 inputs of a label with nothing declared, their keys
// overlapping, against a model of the merge rule: the SST, the node
// locator and exact records are the bytes that writing the newest versions
// one by one from their records gives; the equality and label inputs, the
// statistics and the vectors gathered agree with the model, whether the
// merge decodes the vectors (an index wants them) or not.
TEST(NodeMerge, RowsOfUndeclaredLabelsMergeToTheFileOfTheNewestRecords) {
  const LabelDef bare{"", {}};
  const PropertyDefRepr name_index{"name", DataType::of(DataType::Kind::Utf8), true, false, true};
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    const std::string chunk = std::to_string(seed % 3 == 0 ? 1 + rng() % 5 : 64 + rng() % 200);
    testing::ScopedEnv env("KORVEL_COMPACTION_MERGE_CHUNK_ROWS", chunk.c_str());
    const size_t n_inputs = 2 + rng() % 3;
    std::vector<NodeMergeInput> inputs;
    std::map<uint64_t, RowVersion> newest;
    for (size_t k = 0; k < n_inputs; ++k) {
      auto w = NodeSstWriter::create(bare, NodeSstWriterOptions::level_zero(64), 1 + rng() % 40).value();
      std::optional<uint64_t> first;
      for (uint64_t id = 1 + rng() % 4; id < 300; id += 1 + rng() % 4) {
        RowVersion v{1 + rng() % 40, std::nullopt};
        if (rng() % 8 != 0) {
          NodeWriteRecord r;
          r.properties = random_undeclared_map(rng);
          r.schema_version = rng() % 3;
          for (uint32_t l : {0u, 1u}) {
            if (rng() % 2) r.labels.push_back(l);
          }
          v.record = std::move(r);
        }
        std::optional<Bytes> payload;
        if (v.record) payload = v.record->to_json();
        ASSERT_TRUE(w.append(NodeSstRow{payload, node_n(id), v.lsn}));
        if (!first) first = id;
        auto [it, fresh] = newest.try_emplace(id, v);
        if (!fresh && v.lsn > it->second.lsn) it->second = v;
      }
      inputs.push_back(NodeMergeInput{std::move(w).finish().value().bytes, node_n(*first)});
    }
    const std::map<std::string, LabelDef> schema_labels = {{"A", LabelDef{"A", {}}}};
    for (bool vectors : {false, true}) {
      SCOPED_TRACE(vectors);
      NodeMergeArgs a;
      a.inputs = inputs;
      a.label = bare;
      a.index_defs = {name_index};
      a.label_dict = LabelDict::from_names({"A", "B"});
      a.schema.labels = schema_labels;
      if (vectors) a.vector_indexes = {VectorIndexDescriptor{"v", "A", "embedding", 4}};
      auto out = merge_node_chunk(std::move(a));
      ASSERT_TRUE(out) << out.error().to_string();
      ASSERT_TRUE(out->sst);

      auto want_sst = NodeSstWriter::create(bare, NodeSstWriterOptions::standard(0), std::stoull(chunk)).value();
      PagedIndexBuilder locator(PagedIndexKind::NodeLocator);
      PagedIndexBuilder exact(PagedIndexKind::NodeRecord);
      zstd::Compressor compressor;
      uint64_t ordinal = 0;
      std::map<std::string, std::vector<NodeId>> names;
      std::map<uint32_t, std::vector<NodeId>> labels;
      std::vector<std::pair<NodeId, std::vector<float>>> vectors_of_a;
      hll::PropertyStatsAccumulator stats;
      for (const auto& [id, v] : newest) {
        std::optional<Bytes> payload;
        if (v.record) {
          payload = v.record->to_json();
          const PropertyMap& p = v.record->properties;
          if (auto it = p.find("name"); it != p.end()) names[std::get<std::string>(it->second.v)].push_back(node_n(id));
          for (uint32_t l : v.record->labels) labels[l].push_back(node_n(id));
          hll::property_stats_insert(stats, *v.record);
          const bool in_a = std::find(v.record->labels.begin(), v.record->labels.end(), 0u) != v.record->labels.end();
          if (auto it = p.find("embedding"); in_a && it != p.end()) {
            vectors_of_a.emplace_back(node_n(id), std::get<std::vector<float>>(it->second.v));
          }
        }
        std::optional<std::span<const uint8_t>> span;
        if (payload) span = payload->span();
        ASSERT_TRUE(paged_index::push_node_row(locator, exact, span, node_n(id), v.lsn, compressor, ordinal));
        ASSERT_TRUE(want_sst.append(NodeSstRow{payload, node_n(id), v.lsn}));
      }
      const NodeSstOutput want = std::move(want_sst).finish().value();
      EXPECT_TRUE(out->sst->bytes == want.bytes);
      const NodeLocatorParts want_locator =
          paged_index::finish_node_locator(std::move(locator), std::move(exact), ordinal).value();
      EXPECT_EQ(node_locator_bytes(out->locator), node_locator_bytes(want_locator));

      ASSERT_EQ(out->equality.size(), 1u);
      std::map<std::string, std::vector<NodeId>> got_names(out->equality[0].second.begin(), out->equality[0].second.end());
      EXPECT_EQ(got_names, names);
      EXPECT_EQ(out->labels, labels);
      if (vectors) {
        ASSERT_EQ(out->vector_indexes.size(), 1u);
        std::vector<std::pair<NodeId, std::vector<float>>> got;
        for (const VectorEntry& e : out->vector_indexes[0].vectors) got.emplace_back(e.id, e.vector);
        EXPECT_EQ(got, vectors_of_a);
      }
      EXPECT_EQ(out->per_label_property_stats,
                hll::fold_property_stats(std::move(stats), schema_labels, std::vector<std::string>{"A", "B"}));
    }
  }
}

// A pick cut into key ranges merged apart: every range's output holds the
// rows one merge of the whole pick gives for its keys, whether the cuts come
// from node_merge_split_keys or fall anywhere, with inputs of row groups
// small enough that a range leaves whole groups out.
TEST(NodeMerge, KeyRangesMergedApartGiveTheRowsOfOneMerge) {
  testing::ScopedEnv groups("KORVEL_NODE_SST_ROW_GROUP_ROWS", "7");
  // Fewer rows than ranges, or none, give no cut.
  EXPECT_TRUE(node_merge_split_keys(kLabel, input({}), 3).empty());
  EXPECT_TRUE(node_merge_split_keys(kLabel, input({{1, 1, 1}, {2, 1, 1}}), 3).empty());
  EXPECT_EQ(node_merge_split_keys(kLabel, input({{1, 1, 1}, {2, 1, 1}, {3, 1, 1}}), 3),
            (std::vector<NodeId>{node_n(2), node_n(3)}));
  std::mt19937_64 rng(11);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const bool drop = round % 3 == 0;
    std::vector<NodeMergeInput> in;
    const size_t inputs = 1 + rng() % 4;
    for (size_t k = 0; k < inputs; ++k) {
      // Some inputs span every key, some only a stretch of them.
      const uint64_t lo = 1 + (k % 2 == 0 ? 0 : rng() % 200);
      const uint64_t hi = lo + 1 + rng() % 300;
      std::vector<Row> rows;
      for (uint64_t id = lo + rng() % 3; id < hi; id += 1 + rng() % 4) {
        rows.push_back({id, 1 + rng() % 50, rng() % 6 == 0 ? std::nullopt : std::optional<int64_t>(rng() % 1000)});
      }
      if (rows.empty()) rows.push_back({lo, 1, 1});
      in.push_back(input(rows));
    }
    auto whole = merge_node_chunk(args_of(in, drop));
    ASSERT_TRUE(whole) << whole.error().to_string();

    std::vector<NodeId> splits;
    if (round % 2 == 0) {
      const auto largest = std::max_element(in.begin(), in.end(), [](const NodeMergeInput& a, const NodeMergeInput& b) {
        return a.data.size() < b.data.size();
      });
      splits = node_merge_split_keys(kLabel, *largest, 2 + round % 3);
    } else {
      std::vector<uint64_t> cuts;
      for (size_t k = 0; k < 1 + rng() % 3; ++k) cuts.push_back(1 + rng() % 520);
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      for (uint64_t c : cuts) splits.push_back(node_n(c));
    }
    std::vector<NodeMergeOutput> parts;
    for (size_t r = 0; r <= splits.size(); ++r) {
      NodeMergeArgs a = args_of(in, drop);
      if (r > 0) a.from = splits[r - 1];
      if (r < splits.size()) a.until = splits[r];
      a.ranges = splits.size() + 1;
      auto part = merge_node_chunk(std::move(a));
      ASSERT_TRUE(part) << part.error().to_string();
      parts.push_back(std::move(*part));
    }
    uint64_t rows = 0, entries = 0;
    for (const NodeMergeOutput& p : parts) {
      if (p.sst) rows += p.sst->row_count;
      entries += p.locator.entry_count;
    }
    EXPECT_EQ(rows, whole->sst ? whole->sst->row_count : 0u);
    EXPECT_EQ(entries, whole->locator.entry_count);
    for (uint64_t id = 0; id < 530; ++id) {
      size_t r = 0;
      while (r < splits.size() && !(node_n(id) < splits[r])) ++r;
      const auto want = whole->sst ? version_of(*whole, id) : std::pair<std::optional<int64_t>, uint64_t>{};
      const auto got = parts[r].sst ? version_of(parts[r], id) : std::pair<std::optional<int64_t>, uint64_t>{};
      EXPECT_EQ(got, want) << "node " << id << " range " << r;
    }
  }
}

TEST(NodeMerge, TombstonesAreDroppedOnlyWhenAllowed) {
  for (bool drop : {false, true}) {
    auto out = merge_node_chunk(args_of({input({{1, 5, 10}, {2, 6, 20}}), input({{2, 8, std::nullopt}})}, drop));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->sst->row_count, drop ? 1u : 2u);
    EXPECT_EQ(out->sst->tombstone_count, drop ? 0u : 1u);
    EXPECT_EQ(out->locator.entry_count, drop ? 1u : 2u);
  }
  auto gone = merge_node_chunk(args_of({input({{1, 5, std::nullopt}})}, true));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->sst);  // nothing written: no SST to install
}

TEST(NodeMerge, AStopRequestEndsTheMerge) {
  std::stop_source stop;
  stop.request_stop();
  NodeMergeArgs args = args_of({input({{1, 5, 10}}), input({{2, 6, 20}})}, false);
  args.stop = stop.get_token();
  auto out = merge_node_chunk(std::move(args));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), std::string("invariant violation: ") + kPassCancelled);
}

TEST(NodeMerge, InputsThatDisagreeWithTheManifestFail) {
  struct Case {
    const char* name;
    NodeMergeInput in;
    const char* message;
  };
  NodeMergeInput wrong_key = input({{2, 1, 1}});
  wrong_key.min_key = node_n(1);
  LabelDef other{"P", {}};
  std::vector<Case> cases = {
      {"first key", wrong_key,
       "corrupted artefact at <compaction-input>: node SST first key disagrees with manifest min_key"},
      {"empty", input({}), "invariant violation: manifest references an empty node compaction input"},
      {"schema", input({{1, 1, 1}}, other),
       "corrupted artefact at <compaction-input>: node SST schema does not match the declared node schema"},
  };
  // A merge that only gathers reads a lone input its own way, with the
  // same checks.
  for (bool gather_only : {false, true}) {
    for (const Case& c : cases) {
      NodeMergeArgs args = args_of({c.in}, false);
      args.gather_only = gather_only;
      auto out = merge_node_chunk(std::move(args));
      ASSERT_FALSE(out) << c.name << gather_only;
      EXPECT_EQ(out.error().to_string(), c.message) << c.name << gather_only;
    }
  }
}

}  // namespace
}  // namespace korvel::compact
