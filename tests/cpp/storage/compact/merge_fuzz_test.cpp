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
#include "korvel/storage/sst/nodes/node_batch.h"
#include "korvel/storage/sst/nodes/reader.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/sst/nodes/writer.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::compact {
namespace {

// Builds small SSTs in memory, merges them whole or damaged, and compares the results with a
// model, with a direct decode or with a second way of merging; the last test does the same for
// spooled upload bodies. Each test seeds its own generator with a constant, so its rounds repeat
// from run to run. The ids all come from id_n, which stores the number big-endian in the last
// eight bytes under a fixed first byte. Byte order is therefore number order, and rows made by
// counting up are already sorted.
NodeId id_n(uint64_t n) {
  NodeId id;
  id.bytes[0] = 0x02;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// One version of an edge; w has a meaning only while tombstone is false, since edge_sst writes no
// properties for a tombstone.
struct Version {
  uint64_t lsn;
  bool tombstone;
  int64_t w;
};

// Turns a map of versions into the bytes of a forward edge SST. Walking the map yields the rows
// sorted by key and then partner, one per pair. A tombstone becomes a row without payload. No
// definition used here declares x, so each live row also carries an undeclared property.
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
      // n can be 0, so an input may be an SST without rows.
      const int n = static_cast<int>(rng() % 30);
      for (int e = 0; e < n; ++e) {
        // Up to 29 draws over 64 pairs and 20 LSNs make the same pair, and also equal LSNs, turn
        // up in several inputs.
        std::pair<uint64_t, uint64_t> k{rng() % 8, rng() % 8};
        Version v{1 + rng() % 20, rng() % 4 == 0, static_cast<int64_t>(rng() % 100)};
        // A pair drawn twice for one input keeps the later draw whatever its LSN, so the model is
        // filled only after the input is complete.
        data[i][k] = v;
      }
      for (const auto& [k, v] : data[i]) {
        auto it = model.find(k);
        // The strict comparison gives a tie to the earlier input: a pair at LSN 7 in inputs 0 and
        // 2 keeps the version of input 0.
        if (it == model.end() || v.lsn > it->second.first.lsn) model[k] = {v, i};
      }
    }
    std::vector<Bytes> bodies;
    for (const auto& d : data) bodies.push_back(edge_sst(d, &def));
    auto merged = merge_edges(bodies, "T", &def, false, drop);
    ASSERT_TRUE(merged) << merged.error().to_string();
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, Version>> expected;
    for (const auto& [k, wv] : model) {
      // Tombstones are dropped only after the winner is known. With a live version at LSN 3 and a
      // tombstone at LSN 9, the pair vanishes when drop is set and otherwise stays as the
      // tombstone; the older value never comes back.
      if (drop && wv.first.tombstone) continue;
      expected.push_back({k, wv.first});
    }
    // When all inputs are empty or each winner is a dropped tombstone, the merge succeeds without
    // an SST.
    if (expected.empty()) {
      EXPECT_FALSE(merged->has_value()) << round;
      continue;
    }
    ASSERT_TRUE(merged->has_value()) << round;
    auto reader = edges::EdgeSst::open(Bytes((*merged)->bytes)).value();
    auto rows = reader.partners().value();
    auto w = edges::EdgePropertyStream::decode(reader, "w").value();
    ASSERT_EQ(rows.size(), expected.size()) << round;
    // Both sides are sorted by key and partner, so they can be compared index by index.
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].key, id_n(expected[i].first.first));
      EXPECT_EQ(rows[i].partner, id_n(expected[i].first.second));
      EXPECT_EQ(rows[i].lsn, expected[i].second.lsn);
      EXPECT_EQ(rows[i].tombstone, expected[i].second.tombstone);
      if (!expected[i].second.tombstone) {
        // Checked for live rows only, so an output of nothing but tombstones need not have the
        // stream. Values come back as text, hence the comparison with to_string.
        ASSERT_TRUE(w && (*w)[i]);
        EXPECT_EQ(*(*w)[i], std::to_string(expected[i].second.w));
      }
    }
  }
}

TEST(EdgeMergeFuzz, DamagedInputsFailCleanly) {
  std::mt19937_64 rng(99);
  std::map<std::pair<uint64_t, uint64_t>, Version> edges;
  // The partner i makes each of the 40 pairs unique, while i % 7 gives each key several partners;
  // every fifth edge is a tombstone.
  for (uint64_t i = 0; i < 40; ++i) edges[{i % 7, i}] = Version{i + 1, i % 5 == 0, int64_t(i)};
  const std::string good = edge_sst(edges, nullptr).to_string();
  for (int round = 0; round < 400; ++round) {
    std::string bad = good;
    if (rng() % 4 == 0) {
      // The new length is below the old one, so at least one byte is lost, and the body may end up
      // empty.
      bad.resize(rng() % bad.size());
    } else {
      // The bound is drawn anew on each turn, giving one to four hits. The mask is 1 to 255, never
      // 0, so each hit changes its byte, though a later hit on the same byte can undo it.
      for (int f = 0; f < 1 + static_cast<int>(rng() % 4); ++f) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    // The intact copy holds the same pairs and LSNs, so rows that still read well from the damaged
    // input meet a tie.
    auto r = merge_edges({Bytes(bad), Bytes(good)}, "T", nullptr, rng() % 2, rng() % 2);
    (void)r;  // an error or a merge, never a crash
  }
}

// Makes an SST of ids 0 to rows - 1 with LSN i + 1, where rows 3, 12, 21 and so on are tombstones.
// The default label declares name but not other; with a bare label both are undeclared.
Bytes node_sst(int rows, const LabelDef& label = LabelDef{"P", {PropertyDef{"name", DataType::of(DataType::Kind::Utf8),
                                                                             true, false, true}}}) {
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
    // Each input is paired with the id of its first row, which is 0 for anything node_sst builds.
    args.inputs = {{Bytes(bad), id_n(0)}, {Bytes(good), id_n(0)}};
    args.label = label;
    args.index_defs = label.properties;
    args.drop_tombstones = rng() % 2;
    auto r = merge_node_chunk(std::move(args));
    (void)r;
  }
}

// The merge of a label with nothing declared carries each kept row's
// stored property text into its output: damaged texts (checksums intact)
// fail the merge or read back as the full decode of the text reads them,
// and a failure means some kept text does not decode.
TEST(NodeMergeFuzz, DamagedPropertyTextsFailOrReadBackAsTheyDecode) {
  std::mt19937_64 rng(11);
  const LabelDef bare{"", {}};
  const std::shared_ptr<arrow::Schema> schema = nodes::node_sst_schema({});
  // Characters that carry meaning in JSON, so an edited text often stays close to a valid one.
  const std::string marks = "{}[]\":,-.0123456789eE\\ tnfu$";
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    std::vector<NodeSstRow> rows;
    std::vector<std::optional<NodeWriteRecord>> records;
    std::vector<std::string> texts;
    for (uint64_t i = 0; i < 12; ++i) {
      PropertyMap m;
      m["name"] = PropertyValue("n" + std::to_string(i));
      m["v"] = PropertyValue(std::vector<float>{0.5f, -1.25f, static_cast<float>(i)});
      if (i % 3 == 0) m["x"] = PropertyValue(PropertyList{PropertyValue(int64_t{1}), PropertyValue(2.5)});
      std::string text;
      value_json::write_property_map(m, text);
      // The text is edited before the SST is written, so the damage lies under valid checksums and
      // only decoding the text can find it.
      if (rng() % 3 == 0) {
        const int edits = 1 + static_cast<int>(rng() % 3);
        // An erase can empty the text, and taking a remainder by size 0 would be undefined.
        for (int e = 0; e < edits && !text.empty(); ++e) {
          const size_t at = rng() % text.size();
          switch (rng() % 4) {
            case 0: text[at] = marks[rng() % marks.size()]; break;
            case 1: text.erase(at, 1 + rng() % 4); break;
            case 2: text.insert(at, std::string(1, marks[rng() % marks.size()])); break;
            // Inserts a number beyond the range of a double or a list of mixed kinds.
            default: text.insert(at, rng() % 2 ? "1e999," : "[1,\"a\"]"); break;
          }
        }
      }
      NodeWriteRecord r;
      r.labels = {0};
      // The payload marks the row as live, while its properties come from the text passed beside
      // it. LSN 100 is above the 1 to 20 of the other input, so these twelve rows win.
      rows.push_back(NodeSstRow{Bytes(std::string("{}")), id_n(i), 100});
      records.push_back(std::move(r));
      texts.push_back(std::move(text));
    }
    // The views point into texts, which must stay unchanged until the batch is built.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto w = NodeSstWriter::create(bare, NodeSstWriterOptions::level_zero(12), 64).value();
    auto batch = flush::build_node_batch_decoded(schema, {}, rows, records, views);
    ASSERT_TRUE(batch) << batch.error().to_string();
    ASSERT_TRUE(w.write_arrow_batch(**batch));
    const Bytes damaged = std::move(w).finish().value().bytes;

    NodeMergeArgs args;
    // The second input has ids 0 to 19. Ids 0 to 11 lose to the damaged rows, even id 3, which is
    // a tombstone there at LSN 4.
    args.inputs = {{damaged, id_n(0)}, {node_sst(20, bare), id_n(0)}};
    args.label = bare;
    args.label_dict = LabelDict::from_names({"P"});
    // In half of the rounds the merge must also gather the vectors of v, whose three elements
    // match the dimension.
    if (rng() % 2) args.vector_indexes = {VectorIndexDescriptor{"v", "P", "v", 3}};
    auto out = merge_node_chunk(std::move(args));
    bool all_decode = true;
    for (const std::string& t : texts) all_decode = all_decode && value_json::property_map_from_slice(t).has_value();
    if (!out) {
      // A merge may fail only if at least one text does not decode.
      EXPECT_FALSE(all_decode) << out.error().to_string();
      continue;
    }
    ASSERT_TRUE(out->sst);
    const std::vector<std::string> dict = {"P"};
    for (uint64_t i = 0; i < texts.size(); ++i) {
      auto want = value_json::property_map_from_slice(texts[i]);
      // A text that does not decode has no expected value, even if the merge succeeded. One that
      // still decodes, such as 0.5 edited to 0.9, must read back with the edited value.
      if (!want) continue;
      auto got = NodeSstReader::read_node(out->sst->bytes, {}, id_n(i), dict, "");
      ASSERT_TRUE(got) << got.error().to_string();
      const auto* rec = std::get_if<NodeRecord>(&*got);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->properties, *want) << texts[i];
    }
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
    // The full merge runs first, so when both succeed documents[0] is its result and documents[1]
    // that of the gather.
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
    // If either run failed there is nothing to compare, and the round only shows that no crash
    // occurred.
    if (documents.size() < 2) continue;
    ASSERT_EQ(documents[0].size(), documents[1].size());
    for (size_t i = 0; i < documents[0].size(); ++i) {
      EXPECT_EQ(documents[0][i].node_id, documents[1][i].node_id);
      EXPECT_EQ(documents[0][i].text, documents[1][i].text);
    }
  }
}

// A merge that only gathers (the search-index rebuild of a group whose rows
// need no rewrite) must hand the builds exactly what the full merge does:
// the same documents and vectors in the same order, and the same filter
// postings, over random inputs with updates, tombstones, other labels,
// typed and overflow properties and values of the wrong kind.
TEST(NodeMergeFuzz, RandomInputsGatherOnlyWhatTheFullMergeGathers) {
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
      // Ids rise from 1, 2 or 3 in steps of 1 to 4, which keeps the appends sorted and makes the
      // inputs overlap in part. The random LSNs let any input win a shared id.
      for (uint64_t id = 1 + rng() % 3; id < 60; id += 1 + rng() % 4) {
        std::optional<Bytes> payload;
        if (rng() % 6 != 0) {
          NodeWriteRecord rec;
          const auto word = [&] { return std::string(words[rng() % std::size(words)]); };
          if (rng() % 4 != 0) rec.properties["name"] = PropertyValue(word() + " " + word());
          if (rng() % 3 == 0) rec.properties["tag"] = PropertyValue(word());
          switch (rng() % 4) {
            case 0: rec.properties["text"] = PropertyValue(word() + "," + word() + " " + word()); break;
            // An integer where the text index expects a string; both ways of merging must treat it
            // alike.
            case 1: rec.properties["text"] = PropertyValue(int64_t(7)); break;
            default: break;
          }
          if (rng() % 3 != 0) {
            // The id is the third element, so a vector attached to the wrong node shows up in the
            // comparison.
            rec.properties["emb"] = PropertyValue(std::vector<float>{float(rng() % 9), 0.5f, float(id)});
          } else if (rng() % 2 == 0) {
            rec.properties["emb"] = PropertyValue(std::string("not a vector"));
          }
          rec.properties["other"] = PropertyValue(std::vector<float>(16, 0.25f));
          const uint64_t l = rng() % 4;
          // Label 0 is P and 1 is Q in the dictionary below; the other half of the live rows have
          // no label set.
          if (l < 2) rec.labels = {static_cast<uint32_t>(l)};
          payload = rec.to_json();
        }
        if (!first) first = id_n(id);
        ASSERT_TRUE(w.append(NodeSstRow{payload, id_n(id), 1 + rng() % 20}));
      }
      if (!first) continue;
      auto out = std::move(w).finish().value();
      inputs.push_back(NodeMergeInput{out.bytes, *first});
    }
    if (inputs.empty()) continue;
    // Builds fresh arguments for each run, since merge_node_chunk takes them by move; inputs is
    // copied and so serves both.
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
      // The first index joins a declared property with an undeclared one, and the second belongs
      // to Q although the scope is P.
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
    // Two empty sets of postings would also be equal, so this keeps the comparison above from
    // passing for nothing.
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

TEST(UploadFuzz, RandomChunkingsReadBackWhole) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::string whole;
    flush::SpooledBody body;
    const int chunks = static_cast<int>(rng() % 5);
    for (int c = 0; c < chunks; ++c) {
      // Each chunk has its own letter and the file is all z, so swapped or lost pieces change the
      // result. Chunks and file may be empty.
      std::string s(rng() % 300, static_cast<char>('a' + c));
      whole += s;
      body.chunks.push_back(Bytes(s));
    }
    std::string file(rng() % 500, 'z');
    auto f = SpoolFile::create().value();
    ASSERT_TRUE(f.write_all({reinterpret_cast<const uint8_t*>(file.data()), file.size()}));
    // Writing leaves the position at the end of the file; reading has to start at its first byte.
    ASSERT_TRUE(f.rewind());
    body.spool_file = std::move(f);
    body.spool_len = file.size();
    // The file's bytes follow those of all the chunks in the expected body.
    whole += file;
    flush::SpooledBodyReader reader(std::move(body));
    std::string got;
    for (;;) {
      // The part size is 1 to 200, so pieces are split and joined at random places; it is never 0,
      // which would ask for no progress.
      auto part = reader.next_part(1 + rng() % 200);
      ASSERT_TRUE(part);
      if (!*part) break;
      // Takes only the first chunk of a part, so a part that spread its bytes over several would
      // leave got too short and fail the test.
      got += (**part).chunks[0].view();
    }
    EXPECT_EQ(got, whole);
  }
}

}  // namespace
}  // namespace korvel::compact
