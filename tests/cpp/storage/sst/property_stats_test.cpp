// Per-(label, property) statistics folded from node records, and the
// canonical value hashing shared by every statistics sketch.
#include "korvel/storage/sst/property_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korvel/core/hash.h"

namespace korvel {
namespace {

NodeWriteRecord record(std::vector<uint32_t> labels, PropertyMap properties) {
  NodeWriteRecord r;
  r.labels = std::move(labels);
  r.properties = std::move(properties);
  return r;
}

PropertyDef declared(std::string name, DataType::Kind kind) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  return p;
}

// The pointer refers into the given vector, which must outlive it. It is nullptr when the pair has
// no entry, and the check that "vec" is not folded depends on that.
const PerLabelPropertyStat* find(const std::vector<PerLabelPropertyStat>& stats, uint32_t label, std::string_view p) {
  for (const auto& s : stats) {
    if (s.label_id == label && s.property == p) return &s;
  }
  return nullptr;
}

// The sketch after adding one value's canonical bytes, by hand.
HllSketch sketch_of(std::span<const uint8_t> bytes) {
  // The precision has to match that of the sketch under test, or the two would not compare equal.
  HllSketch s(kHllSstPrecision);
  s.add_hash(xxh3_64(bytes));
  return s;
}

// Numbers are hashed as fixed-width little-endian bytes and strings as their raw bytes, with no
// type tag or length. Changing any of these encodings would make new sketches disagree with stored
// ones about the same value.
TEST(PropertyStats, CanonicalBytesOfEveryKind) {
  const auto check = [](const StatScalar& v, std::vector<uint8_t> bytes) {
    HllSketch s(kHllSstPrecision);
    hll::add_scalar(s, v);
    EXPECT_EQ(s, sketch_of(bytes)) << stat_scalar_type_name(v.type());
  };
  check(StatScalar::boolean(true), {1});
  check(StatScalar::boolean(false), {0});
  // -2 is 0xFFFFFFFE, stored lowest byte first.
  check(StatScalar::int32(-2), {0xFE, 0xFF, 0xFF, 0xFF});
  check(StatScalar::date32(1), {1, 0, 0, 0});
  check(StatScalar::int64(258), {2, 1, 0, 0, 0, 0, 0, 0});
  check(StatScalar::timestamp_micros_utc(-1), std::vector<uint8_t>(8, 0xFF));
  // NaNs of either sign, quiet or signaling, collapse into one bit pattern per width, so they
  // count as a single distinct value.
  check(StatScalar::float32(std::numeric_limits<float>::quiet_NaN()), {0x00, 0x00, 0xC0, 0x7F});
  check(StatScalar::float32(-std::numeric_limits<float>::quiet_NaN()), {0x00, 0x00, 0xC0, 0x7F});
  check(StatScalar::float32(1.0f), {0x00, 0x00, 0x80, 0x3F});
  check(StatScalar::float64(-std::numeric_limits<double>::signaling_NaN()), {0, 0, 0, 0, 0, 0, 0xF8, 0x7F});
  // Negative zero is not normalised: its sign bit survives as the final 0x80, so it hashes
  // differently from +0.0.
  check(StatScalar::float64(-0.0), {0, 0, 0, 0, 0, 0, 0, 0x80});
  check(StatScalar::utf8("ab"), {'a', 'b'});
  check(StatScalar::large_utf8("ab"), {'a', 'b'});
  check(StatScalar::binary({9, 8}), {9, 8});
}

// Label 0 has three rows, labels 1 and 7 one each, and the row without labels counts for none, so
// its age of 99 reaches no maximum. A null count is the label's rows minus the non-null values
// carried: for "name" under label 0, 3 - 1 = 2.
TEST(PropertyStats, FoldAndFinish) {
  hll::PropertyStatsAccumulator acc;
  hll::property_stats_insert(acc, record({0}, {{"age", int64_t{30}}, {"name", "a"}, {"vec", std::vector<float>{1}}}));
  hll::property_stats_insert(acc, record({0}, {{"age", int64_t{20}}, {"n", PropertyValue()}}));
  hll::property_stats_insert(acc, record({0, 1}, {{"age", int64_t{20}}}));
  hll::property_stats_insert(acc, record({}, {{"age", int64_t{99}}}));
  hll::property_stats_insert(acc, record({7}, {{"x", true}}));
  const std::map<std::string, LabelDef> defs{
      {"Person", LabelDef{"Person", {declared("age", DataType::Kind::Int64), declared("email", DataType::Kind::Utf8),
                                     declared("n", DataType::Kind::Int64)}}},
      {"Robot", LabelDef{"Robot", {declared("serial", DataType::Kind::Utf8)}}},
  };
  // A label's id is its position here, and the name found there selects the definition: id 1 leads
  // to "Robot" and its declared "serial".
  const std::vector<std::string> dictionary{"Person", "Robot"};
  const std::vector<PerLabelPropertyStat> stats = hll::fold_property_stats(std::move(acc), defs, dictionary);

  std::vector<std::pair<uint32_t, std::string>> keys;
  for (const auto& s : stats) keys.emplace_back(s.label_id, s.property);
  // Entries are ordered by label id, then property name. Declared properties that no row carried,
  // such as "email", are merged into that order.
  EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, std::string>>{
                      {0, "age"}, {0, "email"}, {0, "n"}, {0, "name"}, {1, "age"}, {1, "serial"}, {7, "x"}}));

  const PerLabelPropertyStat* age = find(stats, 0, "age");
  EXPECT_EQ(age->null_count, 0u);
  EXPECT_EQ(age->min, StatScalar::int64(20));
  EXPECT_EQ(age->max, StatScalar::int64(30));
  // 20 is added once here although two rows carry it: adding a value again leaves a sketch
  // unchanged.
  HllSketch expected(kHllSstPrecision);
  hll::add_scalar(expected, StatScalar::int64(30));
  hll::add_scalar(expected, StatScalar::int64(20));
  ASSERT_TRUE(age->ndv_estimate.has_value());
  // The estimate is stored as the serialised sketch, not as a number, so it is compared byte for
  // byte.
  EXPECT_EQ(std::string(age->ndv_estimate->begin(), age->ndv_estimate->end()), expected.to_bytes());

  // Declared but never carried: every row counts as null, nothing else.
  const PerLabelPropertyStat* email = find(stats, 0, "email");
  EXPECT_EQ(email->null_count, 3u);
  EXPECT_FALSE(email->min || email->max || email->ndv_estimate);
  // Declared and always Null: the same.
  EXPECT_EQ(find(stats, 0, "n")->null_count, 3u);
  EXPECT_FALSE(find(stats, 0, "n")->ndv_estimate);
  EXPECT_EQ(find(stats, 0, "name")->null_count, 2u);
  // The only row of label 1 is the one it shares with label 0, and that row has no "serial".
  EXPECT_EQ(find(stats, 1, "serial")->null_count, 1u);
  // An undeclared property that is always Null has no entry; vectors are
  // not folded.
  EXPECT_EQ(find(stats, 0, "vec"), nullptr);
  // A label beyond the dictionary keeps the pairs its rows carried.
  EXPECT_EQ(find(stats, 7, "x")->null_count, 0u);
}

TEST(PropertyStats, MinimumAndMaximumAcrossKinds) {
  const auto fold = [](std::vector<PropertyValue> values) {
    hll::PropertyStatsAccumulator acc;
    for (auto& v : values) hll::property_stats_insert(acc, record({0}, {{"p", std::move(v)}}));
    // With no definitions and no dictionary, "p" is the only entry. The lambda returns it by
    // value, so it outlives the temporary vector.
    return hll::fold_property_stats(std::move(acc), {}, {}).at(0);
  };
  // The results fit a fold in which a value that cannot be compared replaces the running minimum
  // but leaves the maximum alone: the minimum goes 5, "a", 3 while the maximum stays 5.
  const PerLabelPropertyStat mixed = fold({int64_t{5}, "a", int64_t{3}});
  EXPECT_EQ(mixed.min, StatScalar::int64(3));
  EXPECT_EQ(mixed.max, StatScalar::int64(5));
  EXPECT_EQ(mixed.null_count, 0u);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  PerLabelPropertyStat with_nan = fold({1.0, nan});
  // NaN is unequal to itself, so EXPECT_EQ could not check it. Index 4 has to remain the variant
  // alternative for doubles; std::get throws if another one is held.
  EXPECT_TRUE(std::isnan(std::get<4>(with_nan.min->value)));
  EXPECT_EQ(with_nan.max, StatScalar::float64(1.0));
  // The same rule with NaN: it displaces 1.0 as the minimum and is then displaced by 0.5.
  with_nan = fold({1.0, nan, 0.5});
  EXPECT_EQ(with_nan.min, StatScalar::float64(0.5));
  EXPECT_EQ(with_nan.max, StatScalar::float64(1.0));

  const PerLabelPropertyStat twice = fold({"same", "same"});
  const PerLabelPropertyStat once = fold({"same"});
  EXPECT_EQ(twice.ndv_estimate, once.ndv_estimate);
  // Four kinds that do not compare with each other: the minimum ends at the last value, the
  // maximum stays at the first.
  const PerLabelPropertyStat dates = fold({Date{3}, DateTime{4}, ByteString{1}, false});
  EXPECT_EQ(dates.min, StatScalar::boolean(false));
  EXPECT_EQ(dates.max, StatScalar::date32(3));
}

}  // namespace
}  // namespace korvel

namespace korvel::hll {
namespace {

// A sketch may hold every value added to it; one it refuses was never added.
// With few distinct values most registers are empty and most other values
// are refused; with many, every register is filled and none is.
TEST(PropertyStats, MayHoldRefusesOnlyValuesNeverAdded) {
  const StatScalar nan = StatScalar::float64(std::numeric_limits<double>::quiet_NaN());
  HllSketch few;
  for (int64_t age = 18; age <= 90; ++age) add_scalar(few, StatScalar::int64(age));
  // No false negatives are allowed: a value that was added must be accepted.
  for (int64_t age = 18; age <= 90; ++age) EXPECT_TRUE(may_hold(few, StatScalar::int64(age))) << age;
  EXPECT_FALSE(may_hold(few, nan));
  int refused = 0;
  for (int64_t other = 1000; other < 1100; ++other) refused += may_hold(few, StatScalar::int64(other)) ? 0 : 1;
  // The bound leaves room for false positives, since an unseen value may land on registers that
  // others have already filled.
  EXPECT_GT(refused, 80);
  // Works on a copy, so the change from refused to accepted comes from adding the NaN alone.
  HllSketch with_nan = few;
  add_scalar(with_nan, nan);
  EXPECT_TRUE(may_hold(with_nan, nan));
  // Accepted although only the positive NaN was added, because both signs share the same canonical
  // bytes.
  EXPECT_TRUE(may_hold(with_nan, StatScalar::float64(-std::numeric_limits<double>::quiet_NaN())));
  HllSketch many;
  for (int64_t n = 0; n < 200000; ++n) add_scalar(many, StatScalar::int64(n));
  EXPECT_TRUE(may_hold(many, nan));
}

}  // namespace
}  // namespace korvel::hll
