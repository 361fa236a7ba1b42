/*
 * Checks the evaluator on expression texts. A text is parsed as the single item of a RETURN,
 * evaluated against a row and parameters, and the outcome is compared as debug text or as an error
 * message. Most cases share one fixed row and one fixed parameter set, which works because
 * evaluation leaves the row as it was, a rule with a test of its own. Error positions, lenient
 * tests and the spelling of function names are covered separately.
 */
#include "korvel/query/eval/evaluate.h"

#include <gtest/gtest.h>

#include "korvel/query/eval/lenient.h"
#include "korvel/query/parser/grammar.h"
#include "query/eval/call_table.h"

namespace korvel {
namespace {

using testing::graph_fixtures;
using testing::outcome;

// The expression of `RETURN <text>`, kept with its query.
struct Parsed {
  // Owns the tree that expr() refers into, so a Parsed has to stay alive, in a named variable, for
  // as long as the expression is used.
  cypher::Query query;
  const cypher::Expr& expr() const {
    return std::get<cypher::ReturnClause>(query.statement.clauses.at(0).value).items.at(0).expr;
  }
};

std::optional<Parsed> parse_expr(const std::string& text) {
  auto q = cypher::parse_query("RETURN " + text);
  if (!q) {
    // Records the failure without ending the test, so a table goes on with its next case; callers
    // have to check for the empty result before using it.
    ADD_FAILURE() << text << ": " << q.error().front().message;
    return std::nullopt;
  }
  return Parsed{std::move(*q)};
}

const Row& test_row() {
  // Built once on first use and shared by the tests. It is const, so no case can change what a
  // later one sees.
  static const Row row = [] {
    const auto& f = graph_fixtures();
    Row r;
    r.emplace("n", f.at("a"));
    r.emplace("b", f.at("b"));
    r.emplace("r", f.at("knows"));
    r.emplace("p", f.at("path"));
    r.emplace("x", RuntimeValue(5));
    r.emplace("list", testing::value("[1, 2, 3]"));
    // The map has a key of its own called _id, which shows that on a map the name reads the entry,
    // whereas on a node or relationship it gives the identifier.
    r.emplace("m", testing::value("{a: 1, _id: 'mine', b: [10, 20]}"));
    // Bound to null, in contrast to the name missing, which is not bound at all: the first
    // evaluates to null, the second is an error.
    r.emplace("nothing", RuntimeValue());
    return r;
  }();
  return row;
}

const QueryParams& test_params() {
  static const QueryParams params = [] {
    QueryParams p;
    p.emplace("one", RuntimeValue(1));
    p.emplace("name", RuntimeValue("Ann"));
    // Holds a property name, so that n[$key] tests an index known only at evaluation.
    p.emplace("key", RuntimeValue("name"));
    p.emplace("items", testing::value("[3, 1, 2]"));
    p.emplace("nothing", RuntimeValue());
    return p;
  }();
  return params;
}

std::string evaluated(const std::string& text) {
  auto parsed = parse_expr(text);
  // The text matches no expected outcome, so the case fails in the table as well and names its
  // expression there.
  if (!parsed) return "parse error";
  return outcome(evaluate(parsed->expr(), test_row(), test_params()));
}

// The order of evaluation shows in the errors. AND and OR evaluate both sides, so false AND (1 / 0
// = 1) is an error, not false. Arguments come before the lookup of the function, so
// nosuch($missing) reports the parameter. CASE stops at the first match: with x = 5 the branch
// WHEN 5.0 answers and the unbound name after it is never reached.
TEST(Evaluate, Table) {
  // Identifiers of the fixture's nodes a and b. The relationship's identifier is expected as the
  // two joined by a colon, source first.
  const std::string a_id = "ab000000-0000-0000-0000-000000000001";
  const std::string b_id = "ab000000-0000-0000-0000-000000000002";
  struct Case {
    const char* expr;
    // A std::string rather than a pointer, because some expected texts are put together from the
    // identifiers above.
    std::string expected;
  };
  // Negative positions count from the end: in a list of three, -1 is position 2, while -4 falls
  // before the start and gives null. Slices clamp instead, so [-10..10] returns the whole list and
  // [2..1] an empty one. A slice bound that is null or not an integer counts as absent. The
  // smallest 64-bit integer appears as index, slice bound and operand of minus, where careless
  // arithmetic would overflow; only the negation is an error.
  const Case cases[] = {
      // Literals, variables, parameters.
      {"1", "Integer(1)"},
      {"-9223372036854775807 - 1", "Integer(-9223372036854775808)"},
      {"1.5", "Float(1.5)"},
      {"'t'", R"(String("t"))"},
      {"true", "Bool(true)"},
      {"null", "Null"},
      {"x", "Integer(5)"},
      {"$one", "Integer(1)"},
      {"$nothing", "Null"},
      {"nothing", "Null"},
      {"missing", "error: binding `missing` not bound"},
      {"$missing", "error: parameter `$missing` not provided"},
      // Property access: maps, nodes, relationships, `_id`, anything else.
      {"n.name", R"(String("Ann"))"},
      {"n.missing", "Null"},
      {"n._id", "String(\"" + a_id + "\")"},
      {"r._id", "String(\"" + a_id + ":" + b_id + "\")"},
      {"r.since", "Integer(2020)"},
      {"m._id", R"(String("mine"))"},
      {"m.a", "Integer(1)"},
      {"{k: {j: 2}}.k.j", "Integer(2)"},
      {"x.a", "Null"},
      {"list.a", "Null"},
      {"nothing.a", "Null"},
      {"p.a", "Null"},
      // Indexing and slicing.
      {"[1, 2, 3][-1]", "Integer(3)"},
      {"[1, 2, 3][0]", "Integer(1)"},
      {"[1, 2, 3][3]", "Null"},
      {"[1, 2, 3][-4]", "Null"},
      {"[1, 2][1.0]", "Null"},
      {"[1, 2]['a']", "Null"},
      {"list[-9223372036854775807 - 1]", "Null"},
      {"m['b'][1]", "Integer(20)"},
      {"m[1]", "Null"},
      // A text index reads a node's or a relationship's property as `.` does.
      {"n['name']", R"(String("Ann"))"},
      {"n[$key]", R"(String("Ann"))"},
      {"n['missing']", "Null"},
      {"n['_id']", "String(\"" + a_id + "\")"},
      {"r['since']", "Integer(2020)"},
      {"n[0]", "Null"},
      {"r[null]", "Null"},
      {"m['_id']", R"(String("mine"))"},
      {"nothing[0]", "Null"},
      {"'abc'[0]", "Null"},
      {"[1, 2, 3, 4][1..3]", "List([Integer(2), Integer(3)])"},
      {"[1, 2, 3][-2..]", "List([Integer(2), Integer(3)])"},
      {"[1, 2, 3][..-1]", "List([Integer(1), Integer(2)])"},
      {"[1, 2, 3][2..1]", "List([])"},
      {"[1, 2, 3][null..2]", "List([Integer(1), Integer(2)])"},
      {"[1, 2, 3]['a'..]", "List([Integer(1), Integer(2), Integer(3)])"},
      {"[1, 2, 3][-10..10]", "List([Integer(1), Integer(2), Integer(3)])"},
      {"[1, 2, 3][(-9223372036854775807 - 1)..]", "List([Integer(1), Integer(2), Integer(3)])"},
      {"'abc'[0..1]", "Null"},
      {"nothing[0..1]", "Null"},
      {"[1][missing..]", "error: binding `missing` not bound"},
      // Unary operators.
      {"NOT true", "Bool(false)"},
      {"NOT 1", "Null"},
      {"NOT null", "Null"},
      {"-x", "Integer(-5)"},
      {"-'a'", "Null"},
      {"-(-9223372036854775807 - 1)", "error: integer overflow"},
      {"-(-9223372036854775807)", "Integer(9223372036854775807)"},
      {"-0.0", "Float(-0.0)"},
      {"-(1.5)", "Float(-1.5)"},
      // Binary operators, IN, string predicates, null tests.
      {"1 + 2 * 3", "Integer(7)"},
      {"'a' + x", R"(String("a5"))"},
      {"false AND (1 / 0 = 1)", "error: integer division by zero"},
      {"true OR missing", "error: binding `missing` not bound"},
      {"x IN $items", "Bool(false)"},
      {"1 IN $items", "Bool(true)"},
      {"n.name STARTS WITH 'A'", "Bool(true)"},
      {"n.name =~ 'A.*'", "Bool(true)"},
      {"nothing IS NULL", "Bool(true)"},
      {"x IS NULL", "Bool(false)"},
      {"x IS NOT NULL", "Bool(true)"},
      {"null IS NOT NULL", "Bool(false)"},
      // Function calls: names in any ASCII case, arguments first.
      {"toUpper('a')", R"(String("A"))"},
      {"TOUPPER('a')", R"(String("A"))"},
      {"size(list)", "Integer(3)"},
      {"sum(x)", "error: function `sum` is not supported in v0"},
      {"nosuch($missing)", "error: parameter `$missing` not provided"},
      {"toupper()", "error: `toupper` expects exactly 1 argument"},
      {"n:Person", "Bool(true)"},
      {"n:Robot", "Bool(false)"},
      {"labels(n)", R"(List([String("Admin"), String("Person")]))"},
      // CASE.
      {"CASE null WHEN null THEN 1 ELSE 2 END", "Integer(2)"},
      {"CASE WHEN 1 THEN 'x' END", "Null"},
      {"CASE x WHEN 5.0 THEN 'five' WHEN missing THEN 'never' END", R"(String("five"))"},
      {"CASE x WHEN 4 THEN 'four' ELSE 'other' END", R"(String("other"))"},
      {"CASE WHEN false THEN 1 WHEN true THEN 2 ELSE missing END", "Integer(2)"},
      {"CASE WHEN false THEN 1 WHEN missing THEN 2 END", "error: binding `missing` not bound"},
      {"CASE WHEN x > 1 THEN n.name END", R"(String("Ann"))"},
      // List and map literals.
      {"[x, 'a', null]", R"(List([Integer(5), String("a"), Null]))"},
      {"{b: 1, a: x}", R"(Map({"a": Integer(5), "b": Integer(1)}))"},
      {"{a: 1, a: 2}", R"(Map({"a": Integer(2)}))"},
      // Comprehensions and quantifiers.
      {"[x IN [1, null, 3] WHERE x > 1]", "List([Integer(3)])"},
      {"[x IN [1, 2] | x * 10]", "List([Integer(10), Integer(20)])"},
      {"[x IN list WHERE x <> 2 | x + x]", "List([Integer(2), Integer(6)])"},
      {"[x IN null | x]", "Null"},
      {"[x IN 5 | x]", "error: list comprehension requires a list, got INTEGER"},
      {"[y IN [1] | [z IN [2] | y + z + x]]", "List([List([Integer(8)])])"},
      {"[x IN [1] | x] + [x]", "List([Integer(1), Integer(5)])"},
      {"[n IN [1, 2] WHERE n = 2 | n]", "List([Integer(2)])"},
      {"all(x IN [] WHERE x > 0)", "Bool(true)"},
      {"any(x IN [] WHERE x > 0)", "Bool(false)"},
      {"none(x IN [] WHERE x > 0)", "Bool(true)"},
      {"single(x IN [] WHERE x > 0)", "Bool(false)"},
      {"any(x IN [null, 1] WHERE x = 1)", "Bool(true)"},
      {"all(x IN [null, 1] WHERE x = 1)", "Null"},
      {"all(x IN [null, 2] WHERE x = 1)", "Bool(false)"},
      {"none(x IN [null, 1] WHERE x = 1)", "Bool(false)"},
      {"none(x IN [null, 2] WHERE x = 1)", "Null"},
      {"single(x IN [1, null] WHERE x = 1)", "Bool(true)"},
      {"single(x IN [1, 1] WHERE x = 1)", "Bool(false)"},
      {"single(x IN [1, 1, missing] WHERE x = 1)", "error: binding `missing` not bound"},
      {"any(x IN [1, 2] WHERE x = 1 OR missing)", "error: binding `missing` not bound"},
      {"any(x IN null WHERE x)", "Null"},
      {"all(x IN 'abc' WHERE x)", "error: list quantifier requires a list, got STRING"},
      // Expressions that need storage, and the bare star.
      {"exists((n)-->())",
       "error: EXISTS pattern predicates require storage access \xe2\x80\x94 must be hoisted to "
       "a SemiApply operator before evaluate()"},
      {"EXISTS { MATCH (n)-->() }",
       "error: EXISTS pattern predicates require storage access \xe2\x80\x94 must be hoisted to "
       "a SemiApply operator before evaluate()"},
      {"[(n)-->(m) | m]",
       "error: pattern comprehension evaluation requires storage access \xe2\x80\x94 must be "
       "hoisted to a PatternList operator before evaluate()"},
      {"count(*)", "error: `*` is only valid inside `count(*)`"},
  };
  // Quantifiers follow three-valued logic. For x = 1, all over [null, 1] is null because the
  // unknown element could decide it, but over [null, 2] it is false, since 2 already does. single
  // over [1, null] is true, so there the null does not count as a possible second match. A
  // comprehension's variable hides the row's x only inside the brackets: [x IN [1] | x] + [x]
  // gives 1 and then 5.
  for (const auto& c : cases) EXPECT_EQ(evaluated(c.expr), c.expected) << c.expr;
}

// Errors carry the span of what failed: the variable's name, the
// parameter, the operator, the call, the list of a comprehension.
TEST(Evaluate, ErrorSpans) {
  struct Case {
    const char* expr;
    Span span;  // offsets into "RETURN " + expr
  };
  // The prefix takes 7 characters and spans exclude their end, so missing in "1 + missing" runs
  // from 7 + 4 = 11 to 18. A failing operator covers its operands but not the parentheses around
  // them: 1 / 0 starts at 12, after the one at 11. A wrong argument count marks the whole call, 7
  // to 20, while a value that is not a list marks just that value.
  const Case cases[] = {
      {"1 + missing", {11, 18}},
      {"1 + $missing", {11, 19}},
      {"x + (1 / 0)", {12, 17}},
      {"toupper(1, 2)", {7, 20}},
      {"nosuch(1)", {7, 16}},
      {"[y IN 5 | y]", {13, 14}},
      {"all(y IN 'a' WHERE y)", {16, 19}},
      {"count(*)", {13, 14}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_expr(c.expr);
    ASSERT_TRUE(parsed);
    auto r = evaluate(parsed->expr(), test_row(), test_params());
    // Asserts rather than expects, since the lines below read the error, which a successful result
    // does not have.
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().span, c.span) << c.expr << ": " << r.error().to_string();
    // Of these cases only the unknown function is flagged as unsupported; a wrong argument count,
    // a wrong type or an unbound name is an ordinary error. The string_view makes the comparison
    // go by content instead of by address.
    EXPECT_EQ(r.error().unsupported, std::string_view(c.expr) == "nosuch(1)");
  }
}

// A lenient test drops a row only where the test answers false or null.
TEST(Evaluate, LenientTests) {
  // With x = 5, 1 / (x - 5) fails and therefore counts as true, whereas 1 / (x - 6) is -1, a real
  // answer, and stays false. Results that are not boolean, such as 6 from x + 1 or a list, also
  // count as true. Null passes through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"x > 1", "Bool(true)"},
      {"x > 9", "Bool(false)"},
      {"nothing > 1", "Null"},
      {"1 / (x - 5) > 0", "Bool(true)"},
      {"1 / (x - 4) > 0", "Bool(true)"},
      {"1 / (x - 6) > 0", "Bool(false)"},
      {"toupper(1, 2)", "Bool(true)"},
      {"missing > 1", "Bool(true)"},
      {"x + 1", "Bool(true)"},
      {"[x]", "Bool(true)"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_expr(text);
    ASSERT_TRUE(parsed);
    // The wrapper is given a clone, so the parsed tree itself is not handed over.
    EXPECT_EQ(outcome(evaluate(lenient(cypher::clone_expr(parsed->expr())), test_row(), test_params())), expected)
        << text;
  }
}

TEST(Evaluate, LeavesTheRowUnchanged) {
  // The row's variable has the same name as the comprehension's, so a binding written into the row
  // and left there would turn the 1 into 8.
  Row row{{"x", RuntimeValue(1)}};
  auto parsed = parse_expr("[x IN [7, 8] | x]");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(outcome(evaluate(parsed->expr(), row, {})), "List([Integer(7), Integer(8)])");
  EXPECT_EQ(runtime_value_debug(row.at("x")), "Integer(1)");
}

TEST(Evaluate, FunctionNames) {
  auto ident = [](const char* name) { return cypher::Ident{name, {}, false}; };
  // The lookup name is the parts in lower case joined by dots, so the case used in a query does
  // not matter.
  EXPECT_EQ(builtin_function_name({ident("ToUpper")}), "toupper");
  EXPECT_EQ(builtin_function_name({ident("APOC"), ident("Text"), ident("join")}),
            "apoc.text.join");
  // Only ASCII letters are lowered: the two bytes of the capital U with diaeresis stay as they
  // are. The literal is split because a hex escape takes in every hex digit that follows, and B
  // and E are such digits.
  EXPECT_EQ(builtin_function_name({ident("\xc3\x9c" "BER")}), "\xc3\x9c" "ber");
}

}  // namespace
}  // namespace korvel
