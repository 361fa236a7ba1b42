/*
 * Checks which bytes of an Arrow column reach a property's HLL sketch. fold() runs
 * add_column_values over a one-column batch, and the result must equal a sketch that expected()
 * fills with hand-written value bytes. Comparing whole sketches works because adding a value twice
 * changes nothing, so neither duplicates nor row order matter. The other tests cover columns that
 * must leave the sketch empty and the lack of a sketch for a property.
 */
#include "korvel/storage/sst/hll_columns.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "korvel/core/little_endian.h"

namespace korvel::hll {
namespace {

// The name is given without the "prop_" prefix, which fold() adds for both the sketch key and the
// column.
PropertyDefRepr prop(std::string name, DataType::Kind kind) {
  PropertyDefRepr p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  return p;
}

std::shared_ptr<arrow::RecordBatch> batch_of(const std::string& column,
                                             const std::shared_ptr<arrow::Array>& array) {
  auto schema = arrow::schema({arrow::field(column, array->type())});
  return arrow::RecordBatch::Make(schema, array->length(), {array});
}

// Fixed-width values are hashed as little-endian bytes; these two spell out the expected input for
// the 32-bit and 64-bit types.
std::string le32(uint32_t v) { std::string s; le::append_u32(s, v); return s; }
std::string le64(uint64_t v) { std::string s; le::append_u64(s, v); return s; }

// The sketch after adding exactly these value bytes.
HllSketch expected(const std::vector<std::string>& values) {
  HllSketch s;
  for (const auto& v : values) s.add(v);
  return s;
}

HllSketch fold(const PropertyDefRepr& p, const std::shared_ptr<arrow::Array>& array,
               const std::string& column = "") {
  // The sketch has to be in the map beforehand, because add_column_values fills existing entries
  // and does not create missing ones.
  std::map<std::string, HllSketch> sketches{{"prop_" + p.name, HllSketch()}};
  std::vector<PropertyDefRepr> props{p};
  // A non-empty `column` renames the column in the batch only, so the property no longer finds its
  // data.
  add_column_values(props, sketches, *batch_of(column.empty() ? "prop_" + p.name : column, array));
  return sketches.at("prop_" + p.name);
}

template <class Builder, class T>
std::shared_ptr<arrow::Array> array_of(std::vector<std::optional<T>> values,
                                       std::shared_ptr<arrow::DataType> type = nullptr) {
  std::unique_ptr<Builder> b;
  // Some builders, such as the timestamp one, cannot be built without a type because the unit and
  // zone belong to it. Those callers must pass `type`.
  if constexpr (std::is_default_constructible_v<Builder>)
    b = std::make_unique<Builder>();
  else
    b = std::make_unique<Builder>(type, arrow::default_memory_pool());
  for (const auto& v : values) EXPECT_TRUE((v ? b->Append(*v) : b->AppendNull()).ok());
  return b->Finish().ValueOrDie();
}

using K = DataType::Kind;

TEST(HllColumns, ValueBytesPerType) {
  // NaNs with different bit patterns, including a negative one, must all count as one value, so
  // the table expects the single quiet pattern 0x7fc00000 or 0x7ff8000000000000. Zero is not
  // folded in this way: 0.0 and -0.0 keep their own bytes and count as two values.
  const double nan_a = std::numeric_limits<double>::quiet_NaN();
  const double nan_b = std::bit_cast<double>(0x7ff0000000000001ull);
  const float fnan = std::bit_cast<float>(0xffc00001u);
  struct Case {
    std::string name;
    PropertyDefRepr p;
    std::shared_ptr<arrow::Array> array;
    HllSketch want;
  } cases[] = {
      {"bool", prop("b", K::Bool), array_of<arrow::BooleanBuilder, bool>({true, std::nullopt, false, true}),
       expected({std::string(1, '\1'), std::string(1, '\0')})},
      {"int32", prop("i", K::Int32), array_of<arrow::Int32Builder, int32_t>({7, -1, std::nullopt}),
       expected({le32(7), le32(0xFFFFFFFF)})},
      {"int64", prop("i", K::Int64), array_of<arrow::Int64Builder, int64_t>({7, 7}), expected({le64(7)})},
      {"float32", prop("f", K::Float32),
       array_of<arrow::FloatBuilder, float>({0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), fnan}),
       expected({le32(0), le32(0x80000000u), le32(0x7fc00000u)})},
      {"float64", prop("f", K::Float64), array_of<arrow::DoubleBuilder, double>({1.5, nan_a, nan_b}),
       expected({le64(std::bit_cast<uint64_t>(1.5)), le64(0x7ff8000000000000ull)})},
      {"utf8", prop("s", K::Utf8), array_of<arrow::StringBuilder, std::string>({"a", "", std::nullopt}),
       expected({"a", ""})},
      {"large utf8", prop("s", K::LargeUtf8), array_of<arrow::LargeStringBuilder, std::string>({"abc"}),
       expected({"abc"})},
      {"binary", prop("s", K::Binary), array_of<arrow::BinaryBuilder, std::string>({std::string("\0\1", 2)}),
       expected({std::string("\0\1", 2)})},
      {"date32", prop("d", K::Date32), array_of<arrow::Date32Builder, int32_t>({19000}),
       expected({le32(19000)})},
      {"timestamp", prop("t", K::TimestampMicrosUtc),
       array_of<arrow::TimestampBuilder, int64_t>({-5}, arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
       expected({le64(static_cast<uint64_t>(-5))})},
  };
  // Nulls add nothing, whereas an empty string is a value in its own right, as the utf8 case
  // shows.
  for (const auto& c : cases) EXPECT_EQ(fold(c.p, c.array), c.want) << c.name;
}

TEST(HllColumns, SkippedColumns) {
  // A skipped column raises no error; it leaves its sketch equal to this untouched one.
  const HllSketch empty;
  // Nulls only.
  EXPECT_EQ(fold(prop("i", K::Int64), array_of<arrow::Int64Builder, int64_t>({std::nullopt, std::nullopt})),
            empty);
  // Declared Utf8, stored LargeUtf8.
  EXPECT_EQ(fold(prop("s", K::Utf8), array_of<arrow::LargeStringBuilder, std::string>({"a"})), empty);
  // Timestamps in another unit.
  EXPECT_EQ(fold(prop("t", K::TimestampMicrosUtc),
                 array_of<arrow::TimestampBuilder, int64_t>({1}, arrow::timestamp(arrow::TimeUnit::MILLI))),
            empty);
  // Json gets no sketch even when one is present.
  EXPECT_EQ(fold(prop("j", K::Json), array_of<arrow::StringBuilder, std::string>({"{}"})), empty);
  // The column is missing from the batch.
  EXPECT_EQ(fold(prop("i", K::Int64), array_of<arrow::Int64Builder, int64_t>({1}), "prop_other"), empty);

  // No sketch for the property: the map stays as it is.
  std::map<std::string, HllSketch> sketches{{"prop_x", HllSketch()}};
  std::vector<PropertyDefRepr> props{prop("i", K::Int64)};
  add_column_values(props, sketches, *batch_of("prop_i", array_of<arrow::Int64Builder, int64_t>({1})));
  // The size check proves that no "prop_i" entry was created on the way.
  EXPECT_EQ(sketches.size(), 1u);
  EXPECT_TRUE(sketches.at("prop_x").is_empty());
}

TEST(HllColumns, BooleanColumnSetsAtMostTwoRegisters) {
  HllSketch s = fold(prop("b", K::Bool), array_of<arrow::BooleanBuilder, bool>({true, false, true, false}));
  int set = 0;
  for (uint8_t r : s.registers()) set += r != 0;
  // Two distinct values normally set two registers, but they may share one, so only the range from
  // 1 to 2 is certain.
  EXPECT_GE(set, 1);
  EXPECT_LE(set, 2);
}

}  // namespace
}  // namespace korvel::hll
