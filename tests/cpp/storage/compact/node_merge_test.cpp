// The node merge on hand-built inputs: ties, tombstones and the checks of
// what the manifest says about each input.
#include <gtest/gtest.h>

#include <random>

#include "korvel/storage/compact/node_merge.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/wal/write_record.h"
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

NodeMergeInput input(const std::vector<Row>& rows, const LabelDef& label = kLabel) {
  auto w = NodeSstWriter::create(label, NodeSstWriterOptions::standard(rows.size()), 16).value();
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
  auto out = std::move(w).finish().value();
  return NodeMergeInput{out.bytes, node_n(rows.empty() ? 0 : rows[0].id)};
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

// A merge that only gathers (the search-index rebuild of a group whose rows
// need no rewrite) must hand the builds exactly what the full merge does:
// the same documents and vectors in the same order, and the same filter
// postings, over random inputs with updates, tombstones, other labels,
// typed and overflow properties and values of the wrong kind.
TEST(NodeMerge, GatherOnlyGathersWhatTheFullMergeGathers) {
  const LabelDef label{"P", {PropertyDef{"name", DataType::of(DataType::Kind::Utf8), true, false, true},
                             PropertyDef{"tag", DataType::of(DataType::Kind::Utf8), true, false, false}}};
  const char* const words[] = {"alpha", "Beta", "γάμμα", "東京都", "", "x1", "ÉCOLE"};
  std::mt19937_64 rng(42);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const size_t input_count = 1 + rng() % 3;
    std::vector<NodeMergeInput> inputs, copies;
    for (size_t k = 0; k < input_count; ++k) {
      auto w = NodeSstWriter::create(label, NodeSstWriterOptions::standard(64), 8).value();
      std::optional<NodeId> first;
      for (uint64_t id = 1 + rng() % 3; id < 60; id += 1 + rng() % 4) {
        std::optional<Bytes> payload;
        if (rng() % 6 != 0) {
          NodeWriteRecord rec;
          const auto word = [&] { return std::string(words[rng() % std::size(words)]); };
          if (rng() % 4 != 0) rec.properties["name"] = PropertyValue(word() + " " + word());
          if (rng() % 3 == 0) rec.properties["tag"] = PropertyValue(word());
          switch (rng() % 4) {
            case 0: rec.properties["text"] = PropertyValue(word() + "," + word() + " " + word()); break;
            case 1: rec.properties["text"] = PropertyValue(int64_t(7)); break;
            default: break;
          }
          if (rng() % 3 != 0) {
            rec.properties["emb"] = PropertyValue(std::vector<float>{float(rng() % 9), 0.5f, float(id)});
          } else if (rng() % 2 == 0) {
            rec.properties["emb"] = PropertyValue(std::string("not a vector"));
          }
          rec.properties["other"] = PropertyValue(std::vector<float>(16, 0.25f));
          const uint64_t l = rng() % 4;
          if (l < 2) rec.labels = {static_cast<uint32_t>(l)};
          payload = rec.to_json();
        }
        if (!first) first = node_n(id);
        ASSERT_TRUE(w.append(NodeSstRow{payload, node_n(id), 1 + rng() % 20}));
      }
      if (!first) continue;
      auto out = std::move(w).finish().value();
      inputs.push_back(NodeMergeInput{out.bytes, *first});
    }
    if (inputs.empty()) continue;
    const auto make = [&](bool gather_only) {
      NodeMergeArgs a;
      a.inputs = inputs;
      a.label = label;
      a.index_defs = label.properties;
      a.drop_tombstones = true;
      a.schema.labels["P"] = label;
      a.label_dict = LabelDict::from_names({"P", "Q"});
      a.scope = "P";
      VectorIndexDescriptor v;
      v.name = "vi";
      v.label = "P";
      v.property = "emb";
      v.dim = 3;
      a.vector_indexes = {v};
      a.text_indexes = {TextIndexDescriptor{"ti", "P", {"name", "text"}},
                        TextIndexDescriptor{"tq", "Q", {"tag"}}};
      a.gather_only = gather_only;
      return a;
    };
    auto full = merge_node_chunk(make(false));
    auto gathered = merge_node_chunk(make(true));
    ASSERT_TRUE(full) << full.error().to_string();
    ASSERT_TRUE(gathered) << gathered.error().to_string();
    EXPECT_FALSE(gathered->sst);
    ASSERT_EQ(gathered->vector_indexes.size(), 1u);
    const auto& fv = full->vector_indexes[0];
    const auto& gv = gathered->vector_indexes[0];
    ASSERT_EQ(gv.vectors.size(), fv.vectors.size());
    for (size_t i = 0; i < fv.vectors.size(); ++i) {
      EXPECT_EQ(gv.vectors[i].id, fv.vectors[i].id);
      EXPECT_EQ(gv.vectors[i].vector, fv.vectors[i].vector);
    }
    EXPECT_EQ(gv.filters, fv.filters);
    EXPECT_FALSE(fv.filters.empty());
    ASSERT_EQ(gathered->text_indexes.size(), 2u);
    for (size_t t = 0; t < 2; ++t) {
      const auto& fd = full->text_indexes[t].documents;
      const auto& gd = gathered->text_indexes[t].documents;
      ASSERT_EQ(gd.size(), fd.size());
      for (size_t i = 0; i < fd.size(); ++i) {
        EXPECT_EQ(gd[i].node_id, fd[i].node_id);
        EXPECT_EQ(gd[i].text, fd[i].text);
      }
    }
  }
}

}  // namespace
}  // namespace korvel::compact
