/*
 * Checks how query values compare with each other, how stored property values turn into query
 * values, and how a stored property is compared with a query value by name. Query equality does
 * not hold between two nulls, two NaNs or two equal vectors, so it cannot confirm a conversion.
 * The conversion tests therefore use a stricter comparison, defined here, that looks at kinds and
 * at the bits of floats. Most tests are tables whose rows carry a label or name that is printed
 * when a row fails.
 */
#include "korvel/query/value.h"

#include "korvel/core/node_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace korvel {
namespace {

using Node = RuntimeValue::Node;
using Rel = RuntimeValue::Rel;
using Path = RuntimeValue::Path;

// Serves both as a value that must not equal itself and as a payload whose bits must come through
// conversion unchanged.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

NodeId id_of(uint8_t last) {
  NodeId id;
  id.bytes[15] = last;
  return id;
}

RuntimeMap rmap(std::initializer_list<std::pair<std::string, RuntimeValue>> entries) {
  RuntimeMap m;
  for (const auto& [k, v] : entries) m.emplace(k, v);
  return m;
}

// The rules differ by depth. At the top level null equals nothing and an int may equal a float, so
// 1 equals 1.0. Inside a list or map the comparison is structural: 1 and 1.0 differ there, while
// null matches null.
TEST(RuntimeValueEq, Table) {
  // A double cannot hold 2^53 + 1: 9007199254740993 rounds to 9007199254740992. Two ints must
  // therefore be compared exactly and come out different, while an int against a float is
  // converted first and comes out equal.
  const int64_t two53 = int64_t{1} << 53;
  struct Case {
    const char* what;
    RuntimeValue a, b;
    bool equal;
  };
  // Nodes compare by id alone, which is why the path whose node has the label "L" equals the one
  // whose node has none. Relationships need the same type and end points. Vectors, float or int8,
  // are unequal even to an identical copy.
  const Case cases[] = {
      {"null null", RuntimeValue(), RuntimeValue(), false},
      {"null int", RuntimeValue(), 1, false},
      {"bool", true, true, true},
      {"bool differs", true, false, false},
      {"bool vs int", true, 1, false},
      {"int", 5, 5, true},
      {"int differs", 5, 6, false},
      {"int exact above 2^53", two53 + 1, two53, false},
      {"int vs float", 1, 1.0, true},
      {"float vs int", 1.0, 1, true},
      {"int vs float differs", 1, 1.5, false},
      {"int converted to f64", two53 + 1, static_cast<double>(two53), true},
      {"zero signs", 0, -0.0, true},
      {"float nan", kNaN, kNaN, false},
      {"string", "ab", "ab", true},
      {"string differs", "ab", "aB", false},
      {"string vs bytes", "a", ByteString{'a'}, false},
      {"bytes", ByteString{0, 255}, ByteString{0, 255}, true},
      {"date", Date{3}, Date{3}, true},
      {"date vs datetime", Date{0}, DateTime{0}, false},
      {"date vs int", Date{0}, 0, false},
      {"datetime", DateTime{-7}, DateTime{-7}, true},
      {"list elements structural", RuntimeList{1, 2.0}, RuntimeList{1.0, 2}, false},
      {"list same kinds", RuntimeList{1, 2.0}, RuntimeList{1, 2.0}, true},
      {"list with null", RuntimeList{RuntimeValue()}, RuntimeList{RuntimeValue()}, true},
      {"list length", RuntimeList{1}, RuntimeList{1, 1}, false},
      {"map values structural", rmap({{"a", 1}}), rmap({{"a", 1.0}}), false},
      {"map names", rmap({{"a", 1}}), rmap({{"b", 1}}), false},
      {"map null value", rmap({{"a", RuntimeValue()}}), rmap({{"a", RuntimeValue()}}), true},
      {"map size", rmap({{"a", 1}}), rmap({}), false},
      {"vector", std::vector<float>{1.0f}, std::vector<float>{1.0f}, false},
      {"vector8", VecI8{{1}, 1.0f}, VecI8{{1}, 1.0f}, false},
      {"path", Path{}, Path{}, true},
      {"path items", Path{{Node{id_of(1), {}, {}}}}, Path{{Node{id_of(1), {"L"}, {}}}}, true},
      {"path differs", Path{{Node{id_of(1), {}, {}}}}, Path{{Node{id_of(2), {}, {}}}}, false},
      {"path length", Path{{Node{id_of(1), {}, {}}}}, Path{}, false},
      {"node", Node{id_of(1), {}, {}}, Node{id_of(1), {}, {}}, true},
      {"node differs", Node{id_of(1), {}, {}}, Node{id_of(2), {}, {}}, false},
      {"rel", Rel{"KNOWS", id_of(1), id_of(2), {}}, Rel{"KNOWS", id_of(1), id_of(2), {}}, true},
      {"rel type", Rel{"KNOWS", id_of(1), id_of(2), {}}, Rel{"LIKES", id_of(1), id_of(2), {}}, false},
      {"rel dst", Rel{"KNOWS", id_of(1), id_of(2), {}}, Rel{"KNOWS", id_of(1), id_of(3), {}}, false},
      {"node vs rel", Node{id_of(1), {}, {}}, Rel{"", id_of(1), id_of(1), {}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_value_eq(c.a, c.b), c.equal) << c.what;
    // Each pair is also tried the other way round, because equality must not depend on which side
    // holds the int or the null.
    EXPECT_EQ(runtime_value_eq(c.b, c.a), c.equal) << c.what;
  }
}

TEST(RuntimeValue, VariantOrder) {
  using K = RuntimeValue::Kind;
  EXPECT_EQ(RuntimeValue().kind(), K::Null);
  EXPECT_EQ(RuntimeValue(RuntimeMap{}).kind(), K::Map);
  EXPECT_EQ(RuntimeValue(Date{}).kind(), K::Date);
  EXPECT_EQ(RuntimeValue(VecI8{}).kind(), K::Vector8);
  EXPECT_EQ(RuntimeValue(Path{}).kind(), K::Path);
  // Pins the numeric position as well as the name, so a kind inserted or moved ahead of Path fails
  // here.
  EXPECT_EQ(static_cast<int>(K::Path), 14);
}

// Structural identity for the variants a stored value converts into; floats
// by their bits.
bool same_bits(float p, float q) { return std::bit_cast<uint32_t>(p) == std::bit_cast<uint32_t>(q); }

bool same(const RuntimeValue& a, const RuntimeValue& b) {
  // The steps below rely on this check: once the kinds agree, b holds the same alternative that
  // was found in a, so its get_if result can be dereferenced. It also keeps int 1 and float 1.0
  // apart, which query equality would call equal.
  if (a.kind() != b.kind()) return false;
  // Comparing bits reverses two results of ==: a NaN matches the same NaN, and -0.0 does not match
  // 0.0.
  if (auto* x = a.get_if<double>())
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*b.get_if<double>());
  if (auto* x = a.get_if<std::vector<float>>()) {
    auto* y = b.get_if<std::vector<float>>();
    // The form of std::equal with both ends given returns false for different lengths, so no size
    // check is needed before it.
    return std::equal(x->begin(), x->end(), y->begin(), y->end(), same_bits);
  }
  if (auto* x = a.get_if<VecI8>()) {
    auto* y = b.get_if<VecI8>();
    return x->codes == y->codes && same_bits(x->scale, y->scale);
  }
  if (auto* x = a.get_if<RuntimeList>()) {
    auto* y = b.get_if<RuntimeList>();
    return std::equal(x->begin(), x->end(), y->begin(), y->end(), same);
  }
  if (auto* x = a.get_if<RuntimeMap>()) {
    auto* y = b.get_if<RuntimeMap>();
    // Entries are paired in iteration order, so the names must agree position by position, and the
    // values are compared recursively.
    return std::equal(x->begin(), x->end(), y->begin(), y->end(), [](const auto& p, const auto& q) {
      return p.first == q.first && same(p.second, q.second);
    });
  }
  // The kinds already agree, so a null in a means that b is null too.
  if (a.is_null()) return true;
  if (auto* x = a.get_if<bool>()) return *x == *b.get_if<bool>();
  if (auto* x = a.get_if<int64_t>()) return *x == *b.get_if<int64_t>();
  if (auto* x = a.get_if<std::string>()) return *x == *b.get_if<std::string>();
  if (auto* x = a.get_if<ByteString>()) return *x == *b.get_if<ByteString>();
  if (auto* x = a.get_if<Date>()) return x->days == b.get_if<Date>()->days;
  if (auto* x = a.get_if<DateTime>()) return x->micros == b.get_if<DateTime>()->micros;
  // Graph values such as Path end here and count as different, since stored values do not convert
  // into them.
  return false;
}

TEST(PropertyValueToRuntime, EveryVariant) {
  PropertyMap m;
  m.emplace("z", int64_t{1});
  // A null and a float in a list inside a map make the conversion recurse through two levels. The
  // names go in as z, then a, while the expected map lists a first.
  m.emplace("a", PropertyList{PropertyValue(), 2.5});
  struct Case {
    PropertyValue in;
    RuntimeValue want;
  };
  // Int8 vectors must keep their codes and scale as they are: {127, -64} with scale 0.5 stays that
  // way and is not multiplied out into floats.
  const Case cases[] = {
      {PropertyValue(), RuntimeValue()},
      {true, true},
      {int64_t{-9}, int64_t{-9}},
      {-0.0, -0.0},
      {kNaN, kNaN},
      {"text", "text"},
      {ByteString{1, 2}, ByteString{1, 2}},
      {std::vector<float>{0.5f, -1.0f}, std::vector<float>{0.5f, -1.0f}},
      {VecI8{{127, -64}, 0.5f}, VecI8{{127, -64}, 0.5f}},
      {Date{-3}, Date{-3}},
      {DateTime{1700000000000000}, DateTime{1700000000000000}},
      {PropertyList{int64_t{1}, "x"}, RuntimeList{int64_t{1}, "x"}},
      {m, rmap({{"a", RuntimeList{RuntimeValue(), 2.5}}, {"z", int64_t{1}}})},
  };
  for (const auto& c : cases) {
    // The case is const, so this conversion cannot move out of it, and c.in is still whole for the
    // failure message. The next test covers the moving form.
    RuntimeValue got = value::property_value_to_runtime(c.in);
    EXPECT_TRUE(same(got, c.want)) << c.in.debug_string();
  }
}

TEST(PropertyValueToRuntime, PayloadsMove) {
  // The text is long enough to live on the heap. A short string may be stored inside the string
  // object itself, and its address would then change even on a move.
  std::string long_text(100, 'x');
  std::vector<float> vec(64, 1.0f);
  PropertyMap m;
  m.emplace("s", long_text);
  PropertyValue in = PropertyList{PropertyValue(std::move(vec)), PropertyValue(std::move(m))};
  auto& list = std::get<PropertyList>(in.v);
  // The addresses are read from the finished value and not from vec or m, because building a list
  // from braces may copy its elements.
  const float* vec_data = std::get<std::vector<float>>(list[0].v).data();
  const char* str_data = std::get<std::string>(std::get<PropertyMap>(list[1].v).at("s").v).data();

  RuntimeValue out = value::property_value_to_runtime(std::move(in));
  const auto& rl = *out.get_if<RuntimeList>();
  // Equal addresses show that the buffers changed owner and were not copied, both directly in the
  // list and one level deeper in the map.
  EXPECT_EQ(rl[0].get_if<std::vector<float>>()->data(), vec_data);
  EXPECT_EQ(rl[1].get_if<RuntimeMap>()->at("s").get_if<std::string>()->data(), str_data);
}

TEST(PropertyMapToRuntime, NodeValueOfARecord) {
  NodeRecord record;
  record.id = id_of(7);
  // The labels go in unsorted and must come out in alphabetical order.
  record.labels = {"Zeta", "Alpha", "Mid"};
  record.properties.emplace("v", VecI8{{1, -2}, 0.25f});
  record.properties.emplace("b", PropertyList{int64_t{1}, "x"});
  record.properties.emplace("a", 1.5);
  record.lsn = 42;
  record.schema_version = 3;
  const NodeValue node = value::property_map_to_runtime(record);
  EXPECT_EQ(node.id, id_of(7));
  EXPECT_EQ(node.labels, (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
  ASSERT_EQ(node.properties.size(), 3u);
  // The property a was added last but comes first, so the converted map iterates by name and not
  // by insertion.
  EXPECT_EQ(node.properties.begin()->first, "a");
  EXPECT_TRUE(same(node.properties.at("b"), RuntimeList{int64_t{1}, "x"}));
  EXPECT_TRUE(same(node.properties.at("v"), VecI8{{1, -2}, 0.25f}));
  EXPECT_TRUE(value::property_map_to_runtime(NodeRecord{}).properties.empty());
}

TEST(PropertyEqualsRuntime, Table) {
  PropertyMap m;
  m.emplace("age", int64_t{30});
  m.emplace("score", 1.0);
  m.emplace("name", "Ann");
  m.emplace("none", PropertyValue());
  m.emplace("tags", PropertyList{"a", int64_t{2}});
  m.emplace("vec", std::vector<float>{1.0f});
  // This copy is compared at the end, to show that the lookups leave the stored map unchanged.
  const PropertyMap before = m;
  struct Case {
    const char* name;
    RuntimeValue expected;
    bool equal;
  };
  // A null matches nothing, whether the property is stored as null or is missing. Numbers compare
  // across kinds at the top level, so 30 equals 30.0, but not inside a list, where 2 and 2.0
  // differ.
  const Case cases[] = {
      {"age", int64_t{30}, true},
      {"age", 30.0, true},
      {"age", "30", false},
      {"score", int64_t{1}, true},
      {"name", "Ann", true},
      {"name", "ann", false},
      {"none", RuntimeValue(), false},
      {"missing", RuntimeValue(), false},
      {"missing", int64_t{30}, false},
      {"tags", RuntimeList{"a", 2}, true},
      {"tags", RuntimeList{"a", 2.0}, false},
      {"vec", std::vector<float>{1.0f}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value::property_equals_runtime(m, c.name, c.expected), c.equal) << c.name;
  // The map holds a null and a vector, which the query comparison never matches, so the check uses
  // the equality for stored values.
  EXPECT_TRUE(property_map_eq(m, before));
}

}  // namespace
}  // namespace korvel
