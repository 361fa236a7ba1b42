/*
 * Checks how the planner's statistics are gathered from a manifest, how distinct counts are
 * estimated from sketches, and how the gathered result is memoized. The helpers build table
 * descriptors in memory, so no table file is written or read. Gathering folds the descriptors into
 * totals per label, property and edge type, and the tests pin what happens where records overlap,
 * disagree, lack a sketch or overflow. The memo is checked last, against a direct gathering of the
 * same manifest.
 */
#include "korvel/query/cost/planner_statistics.h"

#include <cmath>

#include <gtest/gtest.h>

#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/sst/hll.h"

namespace korvel::testing {
namespace {

// The serialized sketch is a std::string while a column record takes a ByteString, hence the copy
// through iterators.
ByteString sketch_bytes(const HllSketch& s) {
  std::string b = s.to_bytes();
  return ByteString(b.begin(), b.end());
}

// Members are the decimal texts of first to first + count - 1, so two sketches with overlapping
// ranges share members: 0..499 and 250..749 merge to 750 distinct values, not 1000.
HllSketch sketch_of(uint64_t first, uint64_t count, uint8_t precision = kHllSstPrecision) {
  HllSketch s(precision);
  for (uint64_t i = first; i < first + count; ++i) s.add(std::to_string(i));
  return s;
}

// The row count includes the tombstones, so 10 rows with 2 tombstones stand for 8 live nodes.
SstDescriptor node_sst(std::string scope, uint64_t rows, uint64_t tombstones = 0) {
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.scope = std::move(scope);
  d.row_count = rows;
  d.kind_specific.v = NodesStats{tombstones};
  return d;
}

// Callers pass the same figure as rows and degree_sum; the average degree is that figure divided
// by keys.
SstDescriptor edge_sst(SstKind kind, std::string scope, uint64_t rows, uint64_t keys,
                       uint64_t degree_sum) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.row_count = rows;
  EdgesStats e;
  e.key_count = keys;
  e.degree_histogram.sum_degree = degree_sum;
  d.kind_specific.v = e;
  return d;
}

PropertyColumnStats column(std::string name, uint64_t nulls, std::optional<StatScalar> min,
                           std::optional<StatScalar> max, std::optional<ByteString> ndv) {
  return PropertyColumnStats{std::move(name), nulls, std::move(min), std::move(max), std::move(ndv)};
}

TEST(PlannerStatistics, EmptyNamespaceHasTheSchemaOnly) {
  Manifest m;
  LabelDef person{"Person", {}};
  person.properties.push_back(PropertyDef{"email", {}, false, true, false});
  person.properties.push_back(PropertyDef{"age", {}, true, false, true});
  person.properties.push_back(PropertyDef{"email", {}, true, false, false});
  m.schema.labels.emplace("Person", person);
  m.schema.edge_types.emplace("KNOWS", EdgeTypeDef{"KNOWS", "Person", "Person", {}});
  PlannerStatistics st = gather_planner_statistics(m);
  EXPECT_EQ(st.total_nodes, 0u);
  ASSERT_TRUE(st.labels.contains("Person"));
  const LabelStatistics& p = st.labels.at("Person");
  EXPECT_EQ(p.node_count, 0u);
  EXPECT_TRUE(p.properties.at("email").unique);  // the first definition holds
  EXPECT_TRUE(p.properties.at("age").indexed);
  // The schema alone creates the property's entry, but a distinct count needs a sketch, so it
  // stays absent rather than zero.
  EXPECT_FALSE(p.properties.at("age").ndv.has_value());
  EXPECT_EQ(st.edge_types.at("KNOWS"), EdgeTypeStatistics{});
}

TEST(PlannerStatistics, CountsSketchesAndDegrees) {
  Manifest m;
  // Position gives the id: 0 is Person and 1 is Admin. The ids 9 and 7 used further down are
  // outside the dictionary, and what is recorded under them must not reach the result.
  m.label_dict = LabelDict::from_names({"Person", "Admin"});
  SstDescriptor plain = node_sst("Person", 10, 2);
  // The column name carries a prefix that gathering strips, so this record and the per-label one
  // named age land in the same entry. The column named prop lacks the underscore and keeps its
  // name.
  plain.property_stats.push_back(column("prop_age", 1, StatScalar::int64(5), StatScalar::int64(9),
                                        sketch_bytes(sketch_of(0, 500))));
  plain.property_stats.push_back(column("prop", 0, std::nullopt, std::nullopt, std::nullopt));
  SstDescriptor indexed = node_sst("Person", 7);
  indexed.label_index = LabelIndexDescriptor{};
  // A table with a label index is counted by label from here, not by its scope: 4 nodes for Person
  // and 3 for Admin. The 100 under id 9 are dropped.
  indexed.label_index->per_label_counts = {{0, 4}, {1, 3}, {9, 100}};
  indexed.per_label_property_stats.push_back(
      PerLabelPropertyStat{0, "age", 2, StatScalar::utf8("a"), StatScalar::utf8("z"),
                           sketch_bytes(sketch_of(250, 500))});
  indexed.per_label_property_stats.push_back(
      PerLabelPropertyStat{7, "age", 2, std::nullopt, std::nullopt, std::nullopt});
  m.ssts = {plain, indexed,
            edge_sst(SstKind::EdgesFwd, "KNOWS", 30, 10, 30),
            edge_sst(SstKind::EdgesInv, "KNOWS", 30, 15, 30),
            edge_sst(SstKind::EdgesInv, "LIKES", 8, 4, 8),
            edge_sst(SstKind::EdgesFwd, "ZERO", 5, 0, 5)};
  PlannerStatistics st = gather_planner_statistics(m);
  // 8 live nodes of the first table and 7 of the second; the per-label counts do not enter the
  // total.
  EXPECT_EQ(st.total_nodes, 15u);
  EXPECT_EQ(st.labels.at("Person").node_count, 12u);  // 8 live + 4 from the label index
  EXPECT_EQ(st.labels.at("Admin").node_count, 3u);
  const PropertyStatistics& age = st.labels.at("Person").properties.at("age");
  // 1 null from the column record and 2 from the per-label one; the remaining 12 - 3 = 9 nodes
  // hold a value.
  EXPECT_EQ(age.null_count, 3u);
  EXPECT_EQ(age.non_null_count, 9u);
  // A text minimum of a later record wins; for the maximum the earlier stays.
  EXPECT_EQ(age.min, StatScalar::utf8("a"));
  EXPECT_EQ(age.max, StatScalar::int64(9));
  ASSERT_TRUE(age.ndv.has_value());
  EXPECT_NEAR(static_cast<double>(*age.ndv), 750.0, 75.0);  // merged: 0..749
  EXPECT_TRUE(st.labels.at("Person").properties.contains("prop"));
  // The same edges are stored once forward and once inverse, so only the forward table counts
  // them, giving 30 and not 60. The inverse table supplies the incoming degree, 30 / 15 = 2, which
  // is why LIKES has a degree but no edges.
  EXPECT_EQ(st.edge_types.at("KNOWS").edge_count, 30u);
  EXPECT_EQ(st.edge_types.at("KNOWS").avg_out_degree, 3.0);
  EXPECT_EQ(st.edge_types.at("KNOWS").avg_in_degree, 2.0);
  EXPECT_EQ(st.edge_types.at("LIKES").edge_count, 0u);
  EXPECT_EQ(st.edge_types.at("LIKES").avg_in_degree, 2.0);
  // With no keys the average is 0 instead of a division by zero.
  EXPECT_EQ(st.edge_types.at("ZERO").avg_out_degree, 0.0);
}

TEST(PlannerStatistics, UnusableSketchesLeaveNdvAbsent) {
  // Puts each sketch in a table of its own, so the order of the list is the order in which
  // gathering meets them.
  auto ndv_after = [](std::vector<std::optional<ByteString>> sketches) {
    Manifest m;
    for (auto& s : sketches) {
      SstDescriptor d = node_sst("P", 1);
      d.property_stats.push_back(column("x", 0, std::nullopt, std::nullopt, std::move(s)));
      m.ssts.push_back(std::move(d));
    }
    return gather_planner_statistics(m).labels.at("P").properties.at("x").ndv;
  };
  ByteString good = sketch_bytes(sketch_of(0, 100));
  EXPECT_TRUE(ndv_after({good, good}).has_value());
  // One record without a sketch makes the count unknown for good, whether it comes first or in
  // between; merging just the rest would understate it.
  EXPECT_FALSE(ndv_after({good, std::nullopt, good}).has_value());
  EXPECT_FALSE(ndv_after({std::nullopt, good}).has_value());
  // Sketches of precision 12 and 14 have different register counts and are not merged.
  EXPECT_FALSE(ndv_after({sketch_bytes(sketch_of(0, 10, 12)), sketch_bytes(sketch_of(0, 10, 14))}).has_value());
  EXPECT_FALSE(ndv_after({ByteString{'H', 'L', 'L'}}).has_value());
  ByteString bad_magic = good;
  bad_magic[0] = 'X';
  EXPECT_FALSE(ndv_after({good, bad_magic}).has_value());
}

TEST(PlannerStatistics, CountsSaturate) {
  Manifest m;
  // A plain 64-bit sum would wrap to 4 here; both the total and the label's count stop at the
  // maximum.
  m.ssts = {node_sst("P", UINT64_MAX), node_sst("P", 5)};
  PlannerStatistics st = gather_planner_statistics(m);
  EXPECT_EQ(st.total_nodes, UINT64_MAX);
  EXPECT_EQ(st.labels.at("P").node_count, UINT64_MAX);
}

TEST(HllEstimate, WithinTheSketchErrorFromAThousandToAMillion) {
  // Precision 10: standard error 1.04 / 32, so 10% is over three of them.
  for (uint64_t n : {1000ull, 10000ull, 100000ull, 1000000ull}) {
    const double e = static_cast<double>(hll_estimate(sketch_of(7, n)));
    EXPECT_NEAR(e / static_cast<double>(n), 1.0, 0.1) << n;
  }
  EXPECT_EQ(hll_estimate(HllSketch(4)), 0u);
}

TEST(HllEstimate, ConversionsClamp) {
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(-3.0), 0u);
  // Halves round up, not to the even neighbour.
  EXPECT_EQ(saturating_u64(2.5), 3u);
  EXPECT_EQ(saturating_u64(1e30), UINT64_MAX);
  EXPECT_EQ(saturating_u64(INFINITY), UINT64_MAX);
  // This is 2^64 - 2048, the largest double below 2^64, so it must convert exactly. From 2^64 on a
  // plain cast would be undefined, hence the clamp.
  EXPECT_EQ(saturating_u64(18446744073709549568.0), 18446744073709549568ull);
}

}  // namespace
}  // namespace korvel::testing

#include "korvel/query/cost/statistics_memo.h"

namespace korvel::testing {
namespace {

TEST(PlannerStatisticsMemo, GathersOncePerManifestState) {
  Manifest m;
  m.ssts = {node_sst("P", 5)};
  ManifestState first = ManifestState::make({}, std::nullopt, std::nullopt, m);
  PlannerStatisticsMemo memo;
  auto a = memo.get(first);
  EXPECT_EQ(a->total_nodes, 5u);
  // Compares the handles, not the contents: the clone must get the very object gathered for the
  // original.
  EXPECT_EQ(memo.get(first.clone()), a);  // a copy shares the state's index
  m.ssts.push_back(node_sst("P", 7));
  ManifestState second = ManifestState::make({}, std::nullopt, std::nullopt, m);
  auto b = memo.get(second);
  EXPECT_EQ(b->total_nodes, 12u);
  // The first state keeps its own answer after the memo has served a newer one, and the table
  // added to m later does not show in it.
  EXPECT_EQ(memo.get(first)->total_nodes, 5u);
  EXPECT_EQ(*a, gather_planner_statistics(first.manifest));
}

}  // namespace
}  // namespace korvel::testing
