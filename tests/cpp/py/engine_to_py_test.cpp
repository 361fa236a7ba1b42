/*
 * Converts engine values to Python objects and compares the `repr` of each result with an expected
 * text, so a wrong Python type shows up as well as a wrong value. Property values, query-time
 * values and whole rows each have a table that passes through `shown`, which gives either the
 * `repr` or the raised error as text. Failures therefore sit in the same tables as successes.
 * Because `shown` clears the error it reports, one failing case does not disturb the next one in
 * the shared interpreter.
 */
#include "korvel/py/engine_to_py.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "py/embedded_python.h"

namespace korvel::lib {
namespace {

using testing::repr;
using testing::take_error;

// Comparing by text lets NaN have an ordinary row in the table: NaN is not equal to itself, but
// its `repr` is the fixed text `nan`.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// 2024-01-02T03:04:05Z.
const int64_t kMicros = (int64_t{19724} * 86400 + 11045) * 1000000;

// A false `r` means the converter left a Python exception pending, and `take_error` both reads and
// clears it. On success nothing may be pending: a result returned with an exception still set
// would make some later, unrelated Python call appear to fail.
template <class R>
std::string shown(R r) {
  if (!r) return take_error();
  EXPECT_FALSE(PyErr_Occurred());
  return repr(r->get());
}

// Sets the first and the last byte only, so both ends of the printed id can be checked: `id_of(2)`
// prints as `ab000000-0000-0000-0000-000000000002`.
NodeId id_of(uint8_t last) {
  NodeId id;
  id.bytes[0] = 0xab;
  id.bytes[15] = last;
  return id;
}

TEST(PropertyValueToPy, Table) {
  // `b` goes in before `B`, yet the expected dict starts with `B`. Keys come out in byte order
  // (0x42 before 0x62), not in order of insertion.
  PropertyMap map;
  map.emplace("b", PropertyValue(1));
  map.emplace("B", PropertyValue(PropertyList{PropertyValue("x"), PropertyValue()}));
  struct Case {
    PropertyValue value;
    const char* expected;
  };
  // The date rows sit on both edges of Python's range: day -719162 is 0001-01-01 and day 2932896
  // is 9999-12-31, and one day further on either side is a ValueError. The datetime rows do the
  // same to the microsecond: 2932897 days * 86400 s is 253402300800 s, the first instant past year
  // 9999, so 253402300799999999 still converts. DateTime -1 must round down to the last
  // microsecond of 1969, not towards zero. A VecI8 element is its byte times the scale, as in 127
  // * 0.5 = 63.5.
  const Case cases[] = {
      {PropertyValue(), "None"},
      {PropertyValue(true), "True"},
      {PropertyValue(int64_t{-5}), "-5"},
      {PropertyValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {PropertyValue(1.0), "1.0"},
      {PropertyValue(kNaN), "nan"},
      {PropertyValue(-kInf), "-inf"},
      {PropertyValue("caf\xC3\xA9"), "'caf\xC3\xA9'"},
      {PropertyValue(ByteString{0, 255}), "b'\\x00\\xff'"},
      {PropertyValue(std::vector<float>{0.1f, -2.0f}), "[0.10000000149011612, -2.0]"},
      {PropertyValue(std::vector<float>{}), "[]"},
      {PropertyValue(VecI8{{127, -127, 0}, 0.5f}), "[63.5, -63.5, 0.0]"},
      // The product is taken in f32, then widened.
      {PropertyValue(VecI8{{3}, 0.1f}), "[0.30000001192092896]"},
      {PropertyValue(Date{-1}), "datetime.date(1969, 12, 31)"},
      {PropertyValue(Date{0}), "datetime.date(1970, 1, 1)"},
      {PropertyValue(Date{19724}), "datetime.date(2024, 1, 2)"},
      {PropertyValue(Date{-719162}), "datetime.date(1, 1, 1)"},
      {PropertyValue(Date{2932896}), "datetime.date(9999, 12, 31)"},
      {PropertyValue(Date{-719163}),
       "ValueError: Date -719163 (days since 1970-01-01) is out of Python's date range"},
      {PropertyValue(Date{2932897}),
       "ValueError: Date 2932897 (days since 1970-01-01) is out of Python's date range"},
      {PropertyValue(Date{std::numeric_limits<int32_t>::max()}),
       "ValueError: Date 2147483647 (days since 1970-01-01) is out of Python's date range"},
      {PropertyValue(Date{std::numeric_limits<int32_t>::min()}),
       "ValueError: Date -2147483648 (days since 1970-01-01) is out of Python's date range"},
      {PropertyValue(DateTime{kMicros}),
       "datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)"},
      {PropertyValue(DateTime{-1}),
       "datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.timezone.utc)"},
      {PropertyValue(DateTime{0}), "datetime.datetime(1970, 1, 1, 0, 0, tzinfo=datetime.timezone.utc)"},
      {PropertyValue(DateTime{253402300799999999}),
       "datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.timezone.utc)"},
      {PropertyValue(DateTime{-62135596800000000}),
       "datetime.datetime(1, 1, 1, 0, 0, tzinfo=datetime.timezone.utc)"},
      // Beyond Python's years: an error, never a substitute instant.
      {PropertyValue(DateTime{253402300800000000}),
       "ValueError: DateTime 253402300800000000 (microseconds since 1970-01-01T00:00:00 UTC) is "
       "out of Python's datetime range"},
      {PropertyValue(DateTime{-62135596800000001}),
       "ValueError: DateTime -62135596800000001 (microseconds since 1970-01-01T00:00:00 UTC) is "
       "out of Python's datetime range"},
      {PropertyValue(DateTime{std::numeric_limits<int64_t>::max()}),
       "ValueError: DateTime 9223372036854775807 (microseconds since 1970-01-01T00:00:00 UTC) is "
       "out of Python's datetime range"},
      {PropertyValue(DateTime{std::numeric_limits<int64_t>::min()}),
       "ValueError: DateTime -9223372036854775808 (microseconds since 1970-01-01T00:00:00 UTC) is "
       "out of Python's datetime range"},
      {PropertyValue(PropertyList{PropertyValue(1), PropertyValue(Date{0})}),
       "[1, datetime.date(1970, 1, 1)]"},
      {PropertyValue(map), "{'B': ['x', None], 'b': 1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(property_value_to_py(c.value)), c.expected) << c.value.debug_string();
  }
}

TEST(RuntimeValueToPy, Table) {
  // The same properties serve the node and the relationship; `Age` is printed before `name`
  // although it is added second, again by byte order.
  RuntimeMap props;
  props.emplace("name", RuntimeValue("A"));
  props.emplace("Age", RuntimeValue(3));
  RuntimeValue admin(RuntimeValue::Node{id_of(1), {"Admin", "Person"}, props});
  RuntimeValue bare(RuntimeValue::Node{id_of(2), {}, {}});
  RuntimeValue knows(RuntimeValue::Rel{"KNOWS", id_of(1), id_of(2), props});
  // `label` repeats the first entry of `labels`, and a node without labels gets an empty string
  // there, not None, so the key is present in both cases. A relationship carries the ids of its
  // two ends but no id of its own. A path becomes a flat list in which nodes and relationships
  // alternate, so `_kind` is what tells its items apart.
  const std::string admin_text =
      "{'_kind': 'node', 'id': 'ab000000-0000-0000-0000-000000000001', 'label': 'Admin', "
      "'labels': ['Admin', 'Person'], 'properties': {'Age': 3, 'name': 'A'}}";
  const std::string bare_text =
      "{'_kind': 'node', 'id': 'ab000000-0000-0000-0000-000000000002', 'label': '', "
      "'labels': [], 'properties': {}}";
  const std::string knows_text =
      "{'_kind': 'rel', 'edge_type': 'KNOWS', 'src': 'ab000000-0000-0000-0000-000000000001', "
      "'dst': 'ab000000-0000-0000-0000-000000000002', 'properties': {'Age': 3, 'name': 'A'}}";
  struct Case {
    RuntimeValue value;
    std::string expected;
  };
  const Case cases[] = {
      {RuntimeValue(), "None"},
      {RuntimeValue(false), "False"},
      {RuntimeValue(42), "42"},
      {RuntimeValue(2.5), "2.5"},
      {RuntimeValue("s"), "'s'"},
      {RuntimeValue(ByteString{'a'}), "b'a'"},
      {RuntimeValue(Date{-1}), "datetime.date(1969, 12, 31)"},
      {RuntimeValue(DateTime{kMicros}),
       "datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)"},
      {RuntimeValue(std::vector<float>{0.1f}), "[0.10000000149011612]"},
      {RuntimeValue(VecI8{{127, -127}, 0.5f}), "[63.5, -63.5]"},
      {RuntimeValue(RuntimeList{RuntimeValue(1), RuntimeValue(1.0), RuntimeValue(true)}),
       "[1, 1.0, True]"},
      {RuntimeValue(props), "{'Age': 3, 'name': 'A'}"},
      {admin, admin_text},
      {bare, bare_text},
      {knows, knows_text},
      {RuntimeValue(RuntimeList{bare}), "[" + bare_text + "]"},
      {RuntimeValue(RuntimeValue::Path{{admin, knows, bare}}),
       "[" + admin_text + ", " + knows_text + ", " + bare_text + "]"},
      {RuntimeValue(RuntimeValue::Path{{bare}}), "[" + bare_text + "]"},
      {RuntimeValue(RuntimeList{RuntimeValue(Date{-719163})}),
       "ValueError: Date -719163 (days since 1970-01-01) is out of Python's date range"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(runtime_value_to_py(c.value)), c.expected);
}

TEST(RuntimeValueToPy, DeepNestingRaisesInsteadOfOverflowing) {
  // Each pass wraps the value built so far in one more list, giving 5000 levels around a 1. The
  // converter has to stop with a catchable RecursionError before the C++ stack runs out.
  // `push_back` can move the nest into its new wrapper, whereas a braced list would copy its
  // element.
  RuntimeValue v(1);
  for (int i = 0; i < 5000; ++i) {
    RuntimeList wrapper;
    wrapper.push_back(std::move(v));
    v = RuntimeValue(std::move(wrapper));
  }
  EXPECT_EQ(shown(runtime_value_to_py(v)),
            "RecursionError: maximum recursion depth exceeded while converting a value to Python");
  // The same depth again through maps and the property converter, because lists and maps, and the
  // two converters, each need the limit to hold.
  PropertyValue p(1);
  for (int i = 0; i < 5000; ++i) {
    PropertyMap m;
    m.emplace("k", std::move(p));
    p = PropertyValue(std::move(m));
  }
  EXPECT_EQ(shown(property_value_to_py(p)),
            "RecursionError: maximum recursion depth exceeded while converting a value to Python");
}

TEST(RowToDict, FollowsTheColumns) {
  // The column list decides both the keys and their order. With columns `b, a` and only `a` bound,
  // `b` comes first as None; the binding `z` is not a column, so it appears in no result. An empty
  // column list gives an empty dict even for a row that has bindings.
  Row row;
  row.emplace("a", RuntimeValue(1));
  row.emplace("z", RuntimeValue("hidden"));
  struct Case {
    std::vector<std::string> columns;
    Row row;
    const char* expected;
  };
  const Case cases[] = {
      {{"b", "a"}, row, "{'b': None, 'a': 1}"},
      {{"a"}, row, "{'a': 1}"},
      {{}, row, "{}"},
      {{"a", "b"}, Row{}, "{'a': None, 'b': None}"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(row_to_dict(c.row, c.columns)), c.expected);
}

}  // namespace
}  // namespace korvel::lib
