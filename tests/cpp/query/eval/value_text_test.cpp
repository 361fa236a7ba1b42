/*
 * Pins the exact wording that runtime values and query errors are rendered with. Values are
 * written in the test notation, parsed against the graph fixtures and passed to the type name,
 * debug and plain text functions. Errors are built directly, and the last test also checks which
 * alternative a QueryError holds after conversion from an evaluation or storage error. The
 * expectations are literal strings, so a change in spacing, order or number format shows up as a
 * failure.
 */
#include <gtest/gtest.h>

#include "korvel/query/query_error.h"
#include "korvel/query/value.h"
#include "query/eval/fixtures.h"

namespace korvel {
namespace {

using testing::graph_fixtures;

TEST(RuntimeValueText, TypeNameDebugAndPlainText) {
  struct Case {
    const char* value;
    const char* type_name;
    const char* debug;
    // A null pointer skips the plain text check for that row. The row with an embedded NUL needs
    // this, because a C string would end at the NUL and could not state the expected text.
    const char* plain;
  };
  // Kept apart from the table because the path row embeds the same text. Labels and property keys
  // are expected in alphabetical order.
  const std::string a_debug =
      R"(Node(NodeValue { id: NodeId(ab000000-0000-0000-0000-000000000001), labels: {"Admin", "Person"}, properties: {"age": Integer(30), "name": String("Ann")} }))";
  const std::string b_debug =
      "Node(NodeValue { id: NodeId(ab000000-0000-0000-0000-000000000002), labels: {}, "
      "properties: {} })";
  const std::string knows_debug =
      R"(Rel(RelValue { edge_type: "KNOWS", src: NodeId(ab000000-0000-0000-0000-000000000001), dst: NodeId(ab000000-0000-0000-0000-000000000002), properties: {"since": Integer(2020)} }))";
  // A path prints its elements in walking order, node, relationship, node, each in its own debug
  // form.
  const std::string path_debug = "Path([" + a_debug + ", " + knows_debug + ", " + b_debug + "])";
  const Case cases[] = {
      {"null", "NULL", "Null", nullptr},
      {"true", "BOOLEAN", "Bool(true)", "true"},
      {"false", "BOOLEAN", "Bool(false)", "false"},
      {"-42", "INTEGER", "Integer(-42)", "-42"},
      {"-9223372036854775808", "INTEGER", "Integer(-9223372036854775808)",
       "-9223372036854775808"},
      {"1.0", "FLOAT", "Float(1.0)", "1"},
      {"0.5", "FLOAT", "Float(0.5)", "0.5"},
      {"1234.5", "FLOAT", "Float(1234.5)", "1234.5"},
      {"1e16", "FLOAT", "Float(1e16)", "10000000000000000"},
      {"1e21", "FLOAT", "Float(1e21)", "1000000000000000000000"},
      {"-2.5e20", "FLOAT", "Float(-2.5e20)", "-250000000000000000000"},
      {"0.0001", "FLOAT", "Float(0.0001)", "0.0001"},
      {"0.00001", "FLOAT", "Float(1e-5)", "0.00001"},
      {"1.5e-7", "FLOAT", "Float(1.5e-7)", "0.00000015"},
      {"1e-7", "FLOAT", "Float(1e-7)", "0.0000001"},
      {"0.0", "FLOAT", "Float(0.0)", "0"},
      {"-0.0", "FLOAT", "Float(-0.0)", "-0"},
      {"nan", "FLOAT", "Float(NaN)", "NaN"},
      {"inf", "FLOAT", "Float(inf)", "inf"},
      {"-inf", "FLOAT", "Float(-inf)", "-inf"},
      {"'a\"b'", "STRING", R"(String("a\"b"))", "a\"b"},
      {"'line\\nfeed\\ttab'", "STRING", R"(String("line\nfeed\ttab"))", "line\nfeed\ttab"},
      {"'it\\'s \\\\'", "STRING", R"(String("it's \\"))", "it's \\"},
      {"'nul\\0'", "STRING", R"(String("nul\0"))", nullptr},
      // Not printable: C0/C1 controls, format characters, separators other
      // than the space; combining marks escape too.
      {"'\\u{7}\\u{85}\\u{200b}\\u{a0}\\u{2028}'", "STRING",
       R"(String("\u{7}\u{85}\u{200b}\u{a0}\u{2028}"))", nullptr},
      {"'e\\u{301} \\u{e9} \\u{4e2d} \\u{1f600}'", "STRING",
       "String(\"e\\u{301} \u00e9 \u4e2d \U0001F600\")", nullptr},
      {"'\\xff'", "STRING", R"(String("\xff"))", nullptr},
      {"[]", "LIST", "List([])", "List([])"},
      {"[1, 'a', null, [2.0]]", "LIST",
       R"(List([Integer(1), String("a"), Null, List([Float(2.0)])]))",
       R"(List([Integer(1), String("a"), Null, List([Float(2.0)])]))"},
      {"{}", "MAP", "Map({})", "Map({})"},
      {"{b: 1, a: 'x'}", "MAP", R"(Map({"a": String("x"), "b": Integer(1)}))",
       R"(Map({"a": String("x"), "b": Integer(1)}))"},
      {"date(0)", "DATE", "Date(0)", "Date(0)"},
      {"date(-1)", "DATE", "Date(-1)", "Date(-1)"},
      {"datetime(1000000)", "DATETIME", "DateTime(1000000)", "DateTime(1000000)"},
      {"bytes()", "BYTES", "Bytes([])", "Bytes([])"},
      {"bytes(0, 255)", "BYTES", "Bytes([0, 255])", "Bytes([0, 255])"},
      {"vec(0.5, 1, 0.1)", "VECTOR", "Vector([0.5, 1.0, 0.1])", "Vector([0.5, 1.0, 0.1])"},
      {"vec(1e16, 0.00001)", "VECTOR", "Vector([1e16, 1e-5])", "Vector([1e16, 1e-5])"},
      {"vec8(0.5; 1, -2)", "VECTOR", "Vector8 { codes: [1, -2], scale: 0.5 }",
       "Vector8 { codes: [1, -2], scale: 0.5 }"},
      {"$a", "NODE", a_debug.c_str(), a_debug.c_str()},
      {"$b", "NODE", b_debug.c_str(), b_debug.c_str()},
      {"$knows", "RELATIONSHIP", knows_debug.c_str(), knows_debug.c_str()},
      {"$path", "PATH", path_debug.c_str(), path_debug.c_str()},
      {"$no_items", "PATH", "Path([])", "Path([])"},
  };
  for (const auto& c : cases) {
    RuntimeValue v = testing::value(c.value, graph_fixtures());
    // EXPECT lets the remaining rows run after a mismatch, and the streamed notation tells which
    // row failed.
    EXPECT_EQ(runtime_value_type_name(v), c.type_name) << c.value;
    EXPECT_EQ(runtime_value_debug(v), c.debug) << c.value;
    if (c.plain != nullptr) {
      EXPECT_EQ(runtime_value_to_text(v), c.plain) << c.value;
    }
  }
}

TEST(RuntimeValueText, PlainTextOfStringsIsUnquoted) {
  // The explicit length 4 keeps the NUL in the last string; without it the constructor would stop
  // after "nul". Comparing as std::string then covers what the table above cannot.
  for (std::string text : {std::string(""), std::string("a b"), std::string("line\nfeed"),
                           std::string("\u00e9\u0301"), std::string("nul\0", 4)}) {
    EXPECT_EQ(runtime_value_to_text(RuntimeValue(text)), text);
  }
}

TEST(QueryErrorDisplay, EveryVariant) {
  // Spans print half-open, so Span{7, 12} reads [7..12).
  const EvalError eval{"binding `x` not bound", Span{7, 12}};
  struct Case {
    QueryError error;
    const char* display;
  };
  // The second evaluation error sets its third field to true, and its text has the same shape as
  // the first. The largest row cap, 2^64 - 1, must print as an unsigned number, and a cap of 0 is
  // printed like any other.
  const Case cases[] = {
      {eval, "EvalError: binding `x` not bound at [7..12)"},
      {EvalError{"function `f` is not supported in v0", Span{0, 3}, true},
       "EvalError: function `f` is not supported in v0 at [0..3)"},
      {StorageError::invariant("broken"), "storage: invariant violation: broken"},
      {QueryError::runtime("UNWIND expects a list"), "runtime: UNWIND expects a list"},
      {QueryError::constraint_violation("duplicate key"), "constraint violation: duplicate key"},
      {QueryError::timeout(), "query exceeded the configured timeout"},
      {QueryError::row_cap(0), "query exceeded the configured row cap of 0"},
      {QueryError::row_cap(18446744073709551615ull),
       "query exceeded the configured row cap of 18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
  EXPECT_EQ(Span{}.to_string(), "[0..0)");
}

TEST(QueryErrorDisplay, ConversionsKeepEvalErrorsAndTurnStorageTimeouts) {
  const EvalError eval{"x", Span{1, 2}, true};
  QueryError from_eval = eval;
  // ASSERT stops the test here, since the next line dereferences the pointer for this alternative.
  ASSERT_TRUE(from_eval.is<EvalError>());
  EXPECT_EQ(*from_eval.get_if<EvalError>(), eval);

  // A storage timeout changes alternative on conversion: it becomes the query's own Timeout and
  // prints without the "storage: " prefix.
  QueryError from_timeout = StorageError(StorageError::Timeout{});
  EXPECT_TRUE(from_timeout.is<QueryError::Timeout>());
  EXPECT_EQ(from_timeout.to_string(), "query exceeded the configured timeout");

  // The counterpart: a storage error that is not a timeout stays a StorageError.
  QueryError from_storage = StorageError::precondition("p");
  EXPECT_TRUE(from_storage.is<StorageError>());
}

}  // namespace
}  // namespace korvel
