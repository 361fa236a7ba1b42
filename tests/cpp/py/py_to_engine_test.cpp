/*
 * Evaluates Python expressions, converts the results to engine values and compares a text of the
 * outcome. `converted` is the common path: it evaluates, calls the converter under test, and
 * returns either the raised error or a description of the value. Thin wrappers bind it to the
 * converters for stored properties and for Cypher parameters, whose rules differ: properties turn
 * sequences into float vectors, parameters keep lists and maps with their item types. UUID parsing
 * is tested separately because it takes plain text and reports its error as data.
 */
#include "korvel/py/py_to_engine.h"

#include <gtest/gtest.h>

#include "korvel/core/debug_text.h"
#include "korvel/core/float_text.h"
#include "py/embedded_python.h"

namespace korvel::lib {
namespace {

using testing::eval;
using testing::exec;
using testing::take_error;

// Declared ahead because `describe` calls it before its definition.
void append_runtime(std::string& out, const RuntimeValue& v);

// A compact text of a query-time value for comparisons.
std::string describe(const RuntimeValue& v) {
  std::string out;
  append_runtime(out, v);
  return out;
}

// Appends to the caller's string, so nested lists and maps recurse into one buffer. `[1, True]`
// becomes `List[Integer(1), Bool(true)]`: each scalar carries its kind, which lets a test tell the
// integer 1 from the float 1.0.
void append_runtime(std::string& out, const RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  // Each case dereferences `get_if` without a null test. That holds only while the type asked for
  // is the one that `kind()` reports, so a new case must pair the two correctly.
  switch (v.kind()) {
    case K::Null: out += "Null"; return;
    case K::Bool: out += *v.get_if<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case K::Integer: out += "Integer(" + std::to_string(*v.get_if<int64_t>()) + ")"; return;
    case K::Float:
      out += "Float(";
      // `std::to_string` would print six fixed decimals and blur small differences; this form
      // keeps the value exact, as in `9.223372036854776e18` for 2**63.
      float_text::append_f64_debug(out, *v.get_if<double>());
      out += ')';
      return;
    case K::String:
      out += "String(";
      append_debug_quoted(out, *v.get_if<std::string>());
      out += ')';
      return;
    case K::Bytes: {
      out += "Bytes(";
      // The byte is widened to an integer here, so it prints as a number and not as a character.
      // Each one is followed by a semicolon, the last included: `b'\x01'` gives `Bytes(1;)`.
      for (uint8_t b : *v.get_if<ByteString>()) out += std::to_string(b) + ";";
      out += ')';
      return;
    }
    case K::Date: out += "Date(" + std::to_string(v.get_if<Date>()->days) + ")"; return;
    case K::DateTime:
      out += "DateTime(" + std::to_string(v.get_if<DateTime>()->micros) + ")";
      return;
    case K::List: {
      out += "List[";
      bool first = true;
      for (const auto& item : *v.get_if<RuntimeList>()) {
        if (!first) out += ", ";
        first = false;
        append_runtime(out, item);
      }
      out += ']';
      return;
    }
    case K::Map: {
      out += "Map{";
      bool first = true;
      // Entries are printed in the map's own order, without sorting here, so the expected texts
      // also check the order in which the map keeps its keys.
      for (const auto& [k, item] : *v.get_if<RuntimeMap>()) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, k);
        out += ": ";
        append_runtime(out, item);
      }
      out += '}';
      return;
    }
    // Kinds without a case of their own share this one fixed text, so a test that needs to tell
    // them apart must add a case first.
    default: out += "<graph value>"; return;
  }
}

// Converts the value of a Python expression; the result's text or the
// raised error as "Type: message".
template <class Convert>
std::string converted(const std::string& expression, Convert&& convert) {
  PyRef value = eval(expression);
  // The prefix separates a mistake in the test's own Python expression from an error raised by the
  // converter, which would otherwise look alike.
  if (!value) return "setup: " + take_error();
  // `convert` gets a borrowed pointer; `value` owns the object and has to stay alive across the
  // call.
  auto r = convert(value.get());
  if (!r) return take_error();
  EXPECT_FALSE(PyErr_Occurred()) << expression;
  // The branches must be chosen at compile time, since each one is valid only for its own result
  // type. `decay_t` strips the reference that `*r` yields, without which no comparison would
  // match. Both map types are wrapped in a value first so that they reuse its text: a property map
  // prints as `Map({...})`, a parameter map as `Map{...}`.
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, PropertyValue>) {
    return r->debug_string();
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, PropertyMap>) {
    return PropertyValue(*r).debug_string();
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, RuntimeMap>) {
    return describe(RuntimeValue(*r));
  } else {
    return describe(*r);
  }
}

std::string property(const std::string& e) { return converted(e, py_to_property_value); }
std::string runtime(const std::string& e) { return converted(e, py_to_runtime_value); }
std::string properties(const std::string& e) {
  return converted(e, [](PyObject* d) { return properties_from_dict(d); });
}
std::string params(const std::string& e) { return converted(e, params_from_dict); }

// The tables below share this type. In the UUID test `expression` is the raw text to parse;
// elsewhere it is Python source that gets evaluated.
struct Case {
  std::string expression;
  std::string expected;
};

TEST(ParseUuid, FormsAndFaults) {
  // Four spellings are accepted: hyphenated, 32 bare digits, braces around the hyphenated form,
  // and a lower-case `urn:uuid:` prefix. Digits may be in either case and come back in lower case.
  // Braces around bare digits are refused, since that text has one group where five are expected.
  // Character positions count from 1 over the whole text, so the `g` behind a brace and 35 other
  // characters is at 37, while group numbers count from 0, so group 4 is the last one.
  const Case cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff"},
      {"00112233445566778899AABBCCDDEEFF", "00112233-4455-6677-8899-aabbccddeeff"},
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}", "00112233-4455-6677-8899-aabbccddeeff"},
      {"urn:uuid:00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff"},
      {"URN:UUID:00112233-4455-6677-8899-aabbccddeeff",
       "invalid UUID 'URN:UUID:00112233-4455-6677-8899-aabbccddeeff': invalid character: found "
       "`U` at 1"},
      {"{00112233445566778899aabbccddeeff}",
       "invalid UUID '{00112233445566778899aabbccddeeff}': invalid group count: expected 5, "
       "found 1"},
      {"abc", "invalid UUID 'abc': invalid length: expected length 32 for simple format, found 3"},
      {"", "invalid UUID '': invalid length: expected length 32 for simple format, found 0"},
      {"0011223-34455-6677-8899-aabbccddeeff",
       "invalid UUID '0011223-34455-6677-8899-aabbccddeeff': invalid group length in group 0: "
       "expected 8, found 7"},
      {"00112233-4455-6677-8899-aabbccddeef",
       "invalid UUID '00112233-4455-6677-8899-aabbccddeef': invalid group length in group 4: "
       "expected 12, found 11"},
      {"00112233-4455-6677-8899aabbccddeeff",
       "invalid UUID '00112233-4455-6677-8899aabbccddeeff': invalid group count: expected 5, "
       "found 4"},
      {"{00112233-4455-6677-8899-aabbccddeefg}",
       "invalid UUID '{00112233-4455-6677-8899-aabbccddeefg}': invalid character: found `g` at "
       "37"},
  };
  for (const auto& c : cases) {
    auto r = parse_uuid(c.expression);
    // One string stands for both outcomes, so a text that is wrongly accepted shows up as a
    // mismatch against the expected message.
    std::string got = r ? r->to_string() : r.error().message;
    EXPECT_EQ(got, c.expected) << c.expression;
    if (!r) {
      EXPECT_EQ(r.error().kind, PyErrKind::ValueError);
    }
  }
}

// A macro and not a constant, because adjacent string literals are joined by the compiler: the
// table writes `"...: list" kListHint` to get one literal.
#define kListHint                                                                           \
  " (a property list must hold only numbers, which are stored as a vector; store a list of " \
  "strings or maps through Cypher, e.g. SET n.tags = $tags)"

TEST(PyToPropertyValue, Table) {
  // Python's bool is a subclass of int, so True has to be recognised first to stay a Bool; inside
  // a sequence it counts as 1.0. Integers outside 64 bits fall back to the nearest double, which
  // is why 2**63 is an F64, and 10**400 fails because no double can hold it. Vector elements are
  // narrowed to f32: 1e300 is finite as a double but not as an f32 and is refused, while
  // 3.4028234663852886e38 is the largest f32 and passes. `range(2**64)` has a length that `len`
  // itself cannot return, so its message gives no exact count.
  const Case cases[] = {
      {"None", "Null"},
      {"True", "Bool(true)"},
      {"False", "Bool(false)"},
      {"np.bool_(True)", "Bool(true)"},
      {"5", "I64(5)"},
      {"-7", "I64(-7)"},
      {"np.int64(-3)", "I64(-3)"},
      {"type('I', (int,), {})(4)", "I64(4)"},
      {"2**63 - 1", "I64(9223372036854775807)"},
      {"-2**63", "I64(-9223372036854775808)"},
      {"2**63", "F64(9.223372036854776e18)"},
      {"-2**63 - 1", "F64(-9.223372036854776e18)"},
      {"10**400",
       "ValueError: unsupported Python value: int too large for a 64-bit float (beyond about "
       "1.8e308)"},
      {"1.5", "F64(1.5)"},
      {"-1.0", "F64(-1.0)"},
      {"float('nan')", "F64(NaN)"},
      {"float('-inf')", "F64(-inf)"},
      {"np.float64(0.25)", "F64(0.25)"},
      {"np.float32(0.5)", "F64(0.5)"},
      {"__import__('fractions').Fraction(1, 4)", "F64(0.25)"},
      {"'caf\\u00e9'", "Str(\"caf\xC3\xA9\")"},
      {"type('S', (str,), {})('s')", "Str(\"s\")"},
      {"'\\ud800'",
       "ValueError: str value: text holds a lone surrogate (U+D800 at index 0) and has no UTF-8 "
       "form"},
      {"b'\\x00\\xff'", "Bytes([0, 255])"},
      {"[]", "Vec([])"},
      {"[1, 2.5, True]", "Vec([1.0, 2.5, 1.0])"},
      {"[0.1]", "Vec([0.1])"},
      {"(1.0, 2.0)", "Vec([1.0, 2.0])"},
      {"range(3)", "Vec([0.0, 1.0, 2.0])"},
      {"bytearray(b'\\x01\\x02')", "Vec([1.0, 2.0])"},
      {"np.array([0.5, -1.5], dtype=np.float32)", "Vec([0.5, -1.5])"},
      {"np.array([3])", "Vec([3.0])"},
      // A vector element must stay finite as an f32 to be stored and read back.
      {"[1.0, float('nan')]", "ValueError: type error: vector element 1 is not finite"},
      {"[float('-inf')]", "ValueError: type error: vector element 0 is not finite"},
      {"[1e300]", "ValueError: type error: vector element 0 is not finite"},
      {"[3.4028234663852886e38]", "Vec([3.4028235e38])"},
      {"np.array([np.inf], dtype=np.float32)",
       "ValueError: type error: vector element 0 is not finite"},
      {"[1, 'a']", "ValueError: unsupported Python value: list" kListHint},
      {"['a', 'b']", "ValueError: unsupported Python value: list" kListHint},
      {"[[1.0]]", "ValueError: unsupported Python value: list" kListHint},
      {"[{'k': 1}]", "ValueError: unsupported Python value: list" kListHint},
      {"('a',)", "ValueError: unsupported Python value: tuple" kListHint},
      {"np.array([[1.0]])", "ValueError: unsupported Python value: ndarray" kListHint},
      // Refused by their length before a single item is read.
      {"range(10**12)",
       "ValueError: a sequence of 1000000000000 items, more than the 2147483644 numbers a vector "
       "property can store (a record is at most 4294967295 bytes)"},
      {"range(2**64)",
       "ValueError: a sequence of more than 2147483644 items, more than the 2147483644 numbers a "
       "vector property can store (a record is at most 4294967295 bytes)"},
      {"range(2147483645)",
       "ValueError: a sequence of 2147483645 items, more than the 2147483644 numbers a vector "
       "property can store (a record is at most 4294967295 bytes)"},
      {"{'a': 1}", "ValueError: unsupported Python value: dict"},
      {"{1.0}", "ValueError: unsupported Python value: set"},
      {"datetime.date(2024, 1, 2)", "ValueError: unsupported Python value: date"},
      {"datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)",
       "ValueError: unsupported Python value: datetime"},
      {"object()", "ValueError: unsupported Python value: object"},
  };
  for (const auto& c : cases) EXPECT_EQ(property(c.expression), c.expected) << c.expression;
}

TEST(PyToRuntimeValue, Table) {
  // Unlike properties, lists keep the type of each item, and tuples, ranges and bytearrays are
  // refused. In Python a datetime is also a date, so the two must be told apart in that order or
  // the time would be lost. The offset is subtracted to reach UTC: 00:30 at +01:00 is 23:30 the
  // day before, 1704153600 - 1800 = 1704151800 seconds. `datetime.min` at +01:00 lands an hour
  // before year 1, where Python's own conversion to UTC would overflow, so the arithmetic has to
  // be done on integers.
  const Case cases[] = {
      {"None", "Null"},
      {"True", "Bool(true)"},
      {"np.bool_(False)", "Bool(false)"},
      {"1", "Integer(1)"},
      {"np.int64(9)", "Integer(9)"},
      {"2**63 - 1", "Integer(9223372036854775807)"},
      {"2**63", "Float(9.223372036854776e18)"},
      {"10**400",
       "ValueError: unsupported Python value for Cypher parameter: int too large for a 64-bit "
       "float (beyond about 1.8e308)"},
      {"2.5", "Float(2.5)"},
      {"float('nan')", "Float(NaN)"},
      {"'x'", "String(\"x\")"},
      {"b'\\x01'", "Bytes(1;)"},
      {"datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)",
       "DateTime(1704164645000000)"},
      {"datetime.datetime(2024, 1, 2, 3, 4, 5, 6, "
       "tzinfo=datetime.timezone(datetime.timedelta(0)))",
       "DateTime(1704164645000006)"},
      {"datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=datetime.timezone.utc)",
       "DateTime(-1)"},
      {"datetime.datetime(1, 1, 1, tzinfo=datetime.timezone.utc)",
       "DateTime(-62135596800000000)"},
      // An aware datetime is its instant in UTC; a naive one is refused.
      {"datetime.datetime(2024, 1, 2, 3, 4, 5)", "ValueError: naive datetime: give it a tzinfo"},
      {"[0, datetime.datetime(2024, 1, 2)]",
       "ValueError: naive datetime at [1]: give it a tzinfo"},
      {"datetime.datetime(2024, 1, 2, 0, 30, "
       "tzinfo=datetime.timezone(datetime.timedelta(hours=1)))",
       "DateTime(1704151800000000)"},
      {"datetime.datetime(2024, 1, 2, 23, 30, "
       "tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))",
       "DateTime(1704256200000000)"},
      {"datetime.datetime(2024, 1, 2, tzinfo=__import__('zoneinfo').ZoneInfo('UTC'))",
       "DateTime(1704153600000000)"},
      // Offsets with seconds and microseconds; instants past Python's own
      // range still fit.
      {"datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone("
       "-datetime.timedelta(hours=23, minutes=59, seconds=59, microseconds=999999)))",
       "DateTime(1704239999999999)"},
      {"datetime.datetime.min.replace(tzinfo=datetime.timezone(datetime.timedelta(hours=1)))",
       "DateTime(-62135600400000000)"},
      {"datetime.datetime.max.replace(tzinfo=datetime.timezone(-datetime.timedelta(hours=1)))",
       "DateTime(253402304399999999)"},
      {"datetime.date(2024, 1, 2)", "Date(19724)"},
      {"datetime.date(1970, 1, 1)", "Date(0)"},
      {"datetime.date(1969, 12, 31)", "Date(-1)"},
      {"datetime.date(1, 1, 1)", "Date(-719162)"},
      {"datetime.date(9999, 12, 31)", "Date(2932896)"},
      {"[]", "List[]"},
      {"[1, 2.5, True]", "List[Integer(1), Float(2.5), Bool(true)]"},
      {"[[1], ['a', None]]", "List[List[Integer(1)], List[String(\"a\"), Null]]"},
      {"[(1.0, 2.0)]", "ValueError: unsupported Python value for Cypher parameter: tuple"},
      {"(1.0, 2.0)", "ValueError: unsupported Python value for Cypher parameter: tuple"},
      {"range(2)", "ValueError: unsupported Python value for Cypher parameter: range"},
      {"bytearray(b'a')", "ValueError: unsupported Python value for Cypher parameter: bytearray"},
      {"{'a': 1}", "Map{\"a\": Integer(1)}"},
      {"{'b': 1, 'B': [datetime.date(1970, 1, 2)], 'a': {}}",
       "Map{\"B\": List[Date(1)], \"a\": Map{}, \"b\": Integer(1)}"},
      {"{1: 'a'}", "TypeError: 'int' object cannot be converted to 'str'"},
      {"{'a': {2: 'b'}}", "TypeError: 'int' object cannot be converted to 'str'"},
      {"{'a': [object()]}", "ValueError: unsupported Python value for Cypher parameter: object"},
      {"object()", "ValueError: unsupported Python value for Cypher parameter: object"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime(c.expression), c.expected) << c.expression;
}

TEST(PyToRuntimeValue, NestingIsBounded) {
  EXPECT_EQ(runtime("[[[1]]]"), "List[List[List[Integer(1)]]]");
  // 128 containers around a scalar are the most that is accepted; the scalar itself is not counted
  // as a level. Wrapping `deep` once more makes 129 and fails, so these two checks fix the limit
  // exactly. Only the first ten characters of the accepted text are compared, enough to show that
  // the nest was converted.
  ASSERT_TRUE(exec("deep = 1\nfor _ in range(128): deep = [deep]\n"));
  EXPECT_EQ(runtime("deep").substr(0, 10), "List[List[");
  EXPECT_EQ(runtime("[deep]"), "ValueError: Cypher parameter nested deeper than 128 levels");
  // Maps count towards the same limit as lists, so the edge is checked again with dicts.
  ASSERT_TRUE(exec("deep = 1\nfor _ in range(128): deep = {'k': deep}\n"));
  EXPECT_EQ(runtime("deep").substr(0, 10), "Map{\"k\": M");
  EXPECT_EQ(runtime("{'k': deep}"), "ValueError: Cypher parameter nested deeper than 128 levels");
  // Containers that hold themselves have no bottom, so the depth limit is what ends the
  // conversion. They report the same message as a nest that is merely too deep.
  ASSERT_TRUE(exec("loop = []\nloop.append(loop)\nself_map = {}\nself_map['me'] = self_map\n"));
  EXPECT_EQ(runtime("loop"), "ValueError: Cypher parameter nested deeper than 128 levels");
  EXPECT_EQ(params("{'p': self_map}"), "ValueError: Cypher parameter nested deeper than 128 levels");
}

TEST(PropertiesFromDict, OrderKeysAndFailures) {
  // Keys are sorted by byte, so `B`, `_`, `a`, `b` is the order whatever the dict's own order was,
  // and a dict subclass such as OrderedDict is accepted and sorted too. One bad key or value fails
  // the whole dict. Infinity and NaN are allowed as single floats but not inside a vector, so in
  // the case with both `v` and `f` the error is about `v`. A longer name lowers the limit: it is
  // 2147483644 items under `v` and 2147483643 under `vv`.
  const Case cases[] = {
      {"{}", "Map({})"},
      {"{'b': 1, 'B': 2.5, 'a': [1.0], '_': None}",
       "Map({\"B\": F64(2.5), \"_\": Null, \"a\": Vec([1.0]), \"b\": I64(1)})"},
      {"__import__('collections').OrderedDict(z=b'', y='t')",
       "Map({\"y\": Str(\"t\"), \"z\": Bytes([])})"},
      {"{1: 2}", "TypeError: 'int' object cannot be converted to 'str'"},
      {"{'a': 1, 2: 2}", "TypeError: 'int' object cannot be converted to 'str'"},
      {"{'a': {}}", "ValueError: unsupported Python value: dict"},
      {"{'ok': 1, 'bad': datetime.date(2024, 1, 2)}", "ValueError: unsupported Python value: date"},
      {"{'v': [0.5, float('inf')], 'f': float('inf')}",
       "ValueError: type error: property 'v': vector element 1 is not finite"},
      {"{'f': float('nan')}", "Map({\"f\": F64(NaN)})"},
      // The bound leaves room for the property's name.
      {"{'v': range(10**12)}",
       "ValueError: property 'v' holds a sequence of 1000000000000 items, more than the "
       "2147483644 numbers a vector property can store (a record is at most 4294967295 bytes)"},
      {"{'vv': range(2147483644)}",
       "ValueError: property 'vv' holds a sequence of 2147483644 items, more than the "
       "2147483643 numbers a vector property can store (a record is at most 4294967295 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(properties(c.expression), c.expected) << c.expression;
}

TEST(ParamsFromDict, OrderKeysAndFailures) {
  // The naive datetime error says where the value was found: the parameter's name, then the keys
  // and indexes that lead to it, as in `['k'][1]` for the second item of the list under `k`. In
  // `v` the 1 stays an Integer next to the Float, where a property would have turned both into
  // vector elements.
  const Case cases[] = {
      {"{}", "Map{}"},
      {"{'since': datetime.date(2024, 1, 2), 'Name': 'x', 'v': [0.5, 1]}",
       "Map{\"Name\": String(\"x\"), \"since\": Date(19724), \"v\": List[Float(0.5), Integer(1)]}"},
      {"{('t',): 1}", "TypeError: 'tuple' object cannot be converted to 'str'"},
      {"{'t': (1,)}", "ValueError: unsupported Python value for Cypher parameter: tuple"},
      {"{'a': 1, 'when': datetime.datetime(2024, 1, 2)}",
       "ValueError: naive datetime for parameter `when`: give it a tzinfo"},
      {"{'p': {'k': [datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc), "
       "datetime.datetime(2024, 1, 2)]}}",
       "ValueError: naive datetime for parameter `p` at ['k'][1]: give it a tzinfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(params(c.expression), c.expected) << c.expression;
}

// A value whose conversion changes the dict being walked.
TEST(DictConversion, ChangesDuringTheWalkAreRefused) {
  // A Mutator is no number, so the converter calls its `__float__`, and that runs Python code in
  // the middle of the walk. `grow` gains a key, which a comparison of sizes reveals. `swap` loses
  // `a` and gains `y`, so its size stays at 2 and only a check on the keys themselves can notice.
  // Both Mutators sit under the first key, so the change happens while entries are still to be
  // read.
  ASSERT_TRUE(exec(R"(
class Mutator:
    def __init__(self, action): self.action = action
    def __float__(self):
        self.action()
        return 1.0

grow = {}
grow['a'] = Mutator(lambda: grow.__setitem__('zz', 1))
grow['b'] = 2

swap = {}
def _swap():
    del swap['a']
    swap['y'] = 3
swap['a'] = Mutator(_swap)
swap['x'] = 2
)"));
  EXPECT_EQ(properties("grow"), "RuntimeError: dictionary changed size during iteration");
  // The first walk left `zz` in the dict. Without removing it, the next walk would only overwrite
  // an existing key, the size would not change, and the error would not be raised.
  ASSERT_TRUE(exec("del grow['zz']"));
  EXPECT_EQ(params("grow"), "RuntimeError: dictionary changed size during iteration");
  EXPECT_EQ(properties("swap"), "RuntimeError: dictionary keys changed during iteration");
}

}  // namespace
}  // namespace korvel::lib
