// Random node row groups and overflow documents: the search by halves over a
// cached group whose ids ascend gives the same answer (or the same error) as
// the first-match linear search, and a projected overflow parse gives the
// requested members of the full parse.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/sst/nodes/decode.h"
#include "korvel/storage/wal/value_json.h"
#include "storage/sst/nodes/node_sst_testing.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using K = DataType::Kind;

// Two shortcuts are each held to a slower counterpart. For row lookups, RowSpec rows become Arrow
// batches split at random points; the linear decoder reads the batches directly, the cached one
// reads the group built from them, and describe turns both results into text so that errors are
// compared too. For overflow documents, the full parse cut down to the wanted names is the
// reference for the projected parse. Smaller tests with fixed input pin the ordering flag and the
// errors that a projection must not hide.
struct RowSpec {
  NodeId id;
  bool tombstone = false;
  uint64_t lsn = 0;
  std::optional<int64_t> declared;
  std::optional<std::string> overflow;
  uint64_t schema_version = 0;
};

// The last two arguments produce damaged batches: a width other than 16 gives an id column of the
// wrong type, and with_ids false leaves that column out.
std::shared_ptr<arrow::RecordBatch> make_batch(const std::vector<RowSpec>& rows, int id_width,
                                               bool with_ids) {
  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(id_width));
  arrow::BooleanBuilder tombstones;
  arrow::UInt64Builder lsns;
  arrow::UInt64Builder versions;
  arrow::Int64Builder declared;
  arrow::StringBuilder overflow;
  arrow::ListBuilder labels(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>());
  auto& label_ids = static_cast<arrow::UInt32Builder&>(*labels.value_builder());
  for (const RowSpec& r : rows) {
    std::vector<uint8_t> cell(static_cast<size_t>(id_width), 0);
    // The copy is bounded by both sizes. At width 17 the cell holds the 16 id bytes and a trailing
    // zero.
    std::memcpy(cell.data(), r.id.bytes.data(), std::min<size_t>(16, cell.size()));
    EXPECT_TRUE(ids.Append(cell.data()).ok());
    EXPECT_TRUE(tombstones.Append(r.tombstone).ok());
    EXPECT_TRUE(lsns.Append(r.lsn).ok());
    EXPECT_TRUE(versions.Append(r.schema_version).ok());
    EXPECT_TRUE((r.declared ? declared.Append(*r.declared) : declared.AppendNull()).ok());
    EXPECT_TRUE((r.overflow ? overflow.Append(*r.overflow) : overflow.AppendNull()).ok());
    EXPECT_TRUE(labels.Append().ok());
    // Appending to the list builder opens the row's list, and this puts its single entry in. The
    // entry is 0 to 2, while the dictionary given to the decoders has two names, so lsn 5 gives a
    // 2 that both searches must treat alike.
    EXPECT_TRUE(label_ids.Append(static_cast<uint32_t>(r.lsn % 3)).ok());
  }
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  // Fields and arrays grow together, which keeps the schema in step with the columns. Finishing
  // resets a builder, so each one is added once.
  const auto add = [&](const std::string& name, arrow::ArrayBuilder& b) {
    std::shared_ptr<arrow::Array> a = b.Finish().ValueOrDie();
    fields.push_back(arrow::field(name, a->type()));
    arrays.push_back(std::move(a));
  };
  if (with_ids) {
    add("node_id", ids);
  }
  add("tombstone", tombstones);
  add("lsn", lsns);
  add("__labels", labels);
  add("prop_a", declared);
  add("__overflow_json", overflow);
  add("__schema_version", versions);
  return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(rows.size()), arrays);
}

// A live row's text holds its lsn, schema version, labels and properties, so picking the wrong one
// of several rows with equal ids shows up unless they agree in all of these.
std::string describe(const Result<NodeLookupResult, StorageError>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (std::holds_alternative<NodeNotFound>(*r)) return "not found";
  if (const auto* t = std::get_if<NodeTombstone>(&*r)) return "tombstone " + std::to_string(t->lsn);
  const NodeRecord& n = std::get<NodeRecord>(*r);
  std::string out = "live " + std::to_string(n.lsn) + " v" + std::to_string(n.schema_version) + " [";
  for (const std::string& l : n.labels) out += l + ",";
  std::string props;
  value_json::write_property_map(n.properties, props);
  return out + "] " + props;
}

TEST(NodeRowGroupSearch, RandomGroupsAnswerAsTheLinearSearch) {
  std::mt19937_64 rng(20261213);
  testing::RandomValues values(7);
  const std::vector<PropertyDef> declared{testing::prop("a", DataType::of(K::Int64))};
  const std::vector<std::string> dictionary{"P", "Q"};
  size_t ascending_groups = 0;
  for (int round = 0; round < 400; ++round) {
    const size_t pool = 1 + rng() % 40;
    // Up to 119 rows over at most 40 numbers make repeated ids common, which is where a search by
    // halves could land on a later duplicate.
    const size_t rows = rng() % 120;
    std::vector<RowSpec> specs(rows);
    for (RowSpec& r : specs) {
      // Ids share their first bytes at times, so comparisons reach the tail.
      r.id = testing::node_id(rng() % pool, static_cast<uint8_t>(rng() % 2));
      r.tombstone = rng() % 5 == 0;
      r.lsn = rng() % 10;
      if (rng() % 3 != 0) r.declared = static_cast<int64_t>(rng() % 100);
      if (rng() % 2 == 0) {
        std::string text;
        value_json::write_property_map(values.map(1), text);
        r.overflow = std::move(text);
      }
      r.schema_version = rng() % 4;
    }
    // Most groups come sorted, as flushes and compactions write them; ties
    // keep their order, so the first of equal ids is the one to find.
    if (rng() % 4 != 0) {
      std::stable_sort(specs.begin(), specs.end(), [](const RowSpec& x, const RowSpec& y) { return x.id < y.id; });
    }
    RecordBatchList batches;
    size_t at = 0;
    // The second condition matters only for a group without rows: half the time it gets one batch
    // of zero rows, otherwise no batch at all.
    while (at < specs.size() || (batches.empty() && rng() % 2 == 0)) {
      const size_t n = std::min(specs.size() - at, static_cast<size_t>(rng() % 30));
      std::vector<RowSpec> part(specs.begin() + static_cast<std::ptrdiff_t>(at),
                                specs.begin() + static_cast<std::ptrdiff_t>(at + n));
      const bool damaged = rng() % 40 == 0;
      // About one batch in 40 is damaged: half of those get 17-byte ids, the others keep width 16
      // and lose the id column.
      const int width = damaged && rng() % 2 == 0 ? 17 : 16;
      batches.push_back(make_batch(part, width, !(damaged && width == 16)));
      at += n;
      // Rows not yet placed are dropped here. The comparison still holds, as both searches read
      // the same batches.
      if (n == 0 && rng() % 3 == 0) break;
    }
    const std::shared_ptr<const NodeRowGroupBatches> group = nodes::cacheable_row_group(batches);
    ascending_groups += group->ids_ascending ? 1 : 0;
    // Ids are drawn below pool, so the last probe is always a miss.
    for (size_t probe = 0; probe <= pool; ++probe) {
      for (uint8_t first = 0; first < 2; ++first) {
        const NodeId id = testing::node_id(probe, first);
        const auto linear = nodes::decode_node_row(batches, declared, id, dictionary, "L");
        const auto cached = nodes::decode_cached_node_row(*group, declared, id, dictionary, "L");
        ASSERT_EQ(describe(cached), describe(linear)) << "round " << round << " probe " << probe;
      }
    }
  }
  // About 300 of the 400 groups are sorted, less those with a damaged batch. The bound makes sure
  // that the search by halves was really exercised.
  EXPECT_GT(ascending_groups, 200u);
}

TEST(NodeRowGroupSearch, OrderIsFoundOnceForTheGroup) {
  const auto row = [](uint64_t n) { return RowSpec{testing::node_id(n), false, 1, 1, std::nullopt, 0}; };
  const struct {
    std::vector<std::vector<uint64_t>> batches;
    bool ascending;
  } cases[] = {
      {{}, true},
      {{{1, 2, 2, 3}}, true},
      {{{1, 2}, {}, {2, 5}}, true},
      {{{1, 3}, {2}}, false},
      {{{2, 1}}, false},
  };
  // Equal ids count as ascending, even across a boundary with an empty batch between them. The
  // batches 1, 3 and 2 fail although each ascends by itself, because 3 comes before 2 in the
  // group.
  for (const auto& c : cases) {
    RecordBatchList batches;
    for (const auto& ids : c.batches) {
      std::vector<RowSpec> rows;
      for (uint64_t n : ids) rows.push_back(row(n));
      batches.push_back(make_batch(rows, 16, true));
    }
    EXPECT_EQ(nodes::cacheable_row_group(batches)->ids_ascending, c.ascending);
  }
  // A batch the linear search would refuse leaves the group unordered.
  EXPECT_FALSE(nodes::cacheable_row_group({make_batch({row(1)}, 17, true)})->ids_ascending);
  EXPECT_FALSE(nodes::cacheable_row_group({make_batch({row(1)}, 16, false)})->ids_ascending);
}

TEST(ProjectedOverflow, RandomDocumentsKeepTheRequestedMembers) {
  testing::RandomValues values(11);
  std::mt19937_64 rng(5);
  const std::vector<std::string> names{"", "a", "b", "c", "embedding", "text", "z"};
  for (int round = 0; round < 3000; ++round) {
    PropertyMap map;
    for (size_t i = 0, n = rng() % 6; i < n; ++i) map.insert_or_assign(names[rng() % names.size()], values.value(2));
    std::string text;
    value_json::write_property_map(map, text);
    // Some documents are damaged: a flipped, cut or inserted byte.
    if (rng() % 3 == 0 && !text.empty()) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        // The literal has 14 characters and its terminator, so index 14 writes a zero byte. The
        // insertion below uses modulo 8 and leaves the terminator out.
        case 0: text[at] = "{}[]\",:0-e.x\\ "[rng() % 15]; break;
        case 1: text.resize(at); break;
        default: text.insert(at, 1, "{}[]\",:0"[rng() % 8]);
      }
    }
    std::set<std::string> wanted_set;
    // The set drops repeated names, so one to three draws may give fewer names. No draw at all
    // leaves nothing wanted, and the projection must then be empty.
    for (size_t i = 0, n = rng() % 4; i < n; ++i) wanted_set.insert(names[rng() % names.size()]);
    const std::vector<std::string> wanted(wanted_set.begin(), wanted_set.end());

    const auto full = value_json::property_map_from_slice(text);
    const auto projected = value_json::property_map_from_slice(text, wanted);
    if (!full) {
      // Skipped members are only checked for syntax: a damaged value that
      // was not asked for may pass.
      continue;
    }
    ASSERT_TRUE(projected.has_value()) << text << ": " << projected.error().message;
    PropertyMap expected = *full;
    std::erase_if(expected, [&](const auto& e) { return !wanted_set.contains(e.first); });
    EXPECT_TRUE(testing::same_map(*projected, expected)) << text;
  }
}

TEST(ProjectedOverflow, SyntaxErrorsInSkippedMembersStillFail) {
  const std::vector<std::string> wanted{"a"};
  // Finding a is not enough to stop. In the first two documents the damage follows it, in the
  // fourth there is stray text after the closing brace, and the last one has no a at all.
  for (const char* text : {R"({"a":1,"b":[1,2)", R"({"a":1,"b":tru})", R"({"b":{"x" 1},"a":1})",
                           R"({"a":1} x)", R"({"b":"\q"})"}) {
    EXPECT_FALSE(value_json::property_map_from_slice(text, wanted).has_value()) << text;
  }
  const auto ok = value_json::property_map_from_slice(R"({"a":{"$date":3},"b":[0.5,{"$map":{}}]})", wanted);
  ASSERT_TRUE(ok.has_value());
  // The wanted member is still decoded in full, so its $date object becomes a Date of 3, while b
  // leaves no entry.
  EXPECT_TRUE(testing::same_map(*ok, {{"a", Date{3}}}));
}

}  // namespace
}  // namespace korvel
