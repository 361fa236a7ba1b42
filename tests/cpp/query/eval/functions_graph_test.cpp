/*
 * Checks the built-in functions that read graph values, compute on vectors and score text. Most
 * tests are tables whose rows give a function name, its arguments in value notation and the
 * expected debug text or error message, all run by expect_calls. Arguments such as $a name the
 * shared graph fixtures. The vector pair test instead calls vector_pair_args directly, because
 * that entry point returns a score with a direction and words its errors differently from the
 * functions of the same metrics.
 */
#include <gtest/gtest.h>

#include <bit>

#include "korvel/query/eval/vector_pair.h"
#include "query/eval/call_table.h"

namespace korvel {
namespace {

using testing::CallCase;
using testing::expect_calls;

const std::string kA = "ab000000-0000-0000-0000-000000000001";
const std::string kB = "ab000000-0000-0000-0000-000000000002";

// Quotes s without escaping it, which is enough for the ids built here, as they hold no quotes or
// backslashes.
std::string str(const std::string& s) { return "String(\"" + s + "\")"; }

TEST(GraphFunctions, Accessors) {
  // The expected elements are printed from the same fixtures the calls receive, so the rows below
  // check which elements are picked and in what order, not how a node or relationship is printed.
  const std::string a_debug = runtime_value_debug(testing::graph_fixtures().at("a"));
  const std::string b_debug = runtime_value_debug(testing::graph_fixtures().at("b"));
  const std::string knows_debug = runtime_value_debug(testing::graph_fixtures().at("knows"));
  const std::string likes_debug = runtime_value_debug(testing::graph_fixtures().at("likes"));
  // The id of a relationship is only its two node ids, so $knows and $likes share one; elementid
  // puts the type in front and tells them apart. Accessors give Null for a value of the wrong
  // kind, while the pattern helpers __label_eq and __is_node can raise errors. Keys come out
  // sorted whatever the order in the source. When __path splices a segment, the shared end nodes
  // appear once: $a, $path, $b gives three items, not five. For __label_eq a null first argument
  // gives Null, but a null label is an error.
  const CallCase cases[] = {
      {"id", "$a", str(kA)},
      {"id", "$knows", str(kA + ":" + kB)},
      {"id", "$likes", str(kA + ":" + kB)},
      {"id", "'x'", "Null"},
      {"elementid", "$b", str(kB)},
      {"elementid", "$knows", str("KNOWS-" + kA + "->" + kB)},
      {"elementid", "$likes", str("LIKES-" + kA + "->" + kB)},
      {"elementid", "$path", "Null"},
      {"labels", "$a", R"(List([String("Admin"), String("Person")]))"},
      {"labels", "$b", "List([])"},
      {"labels", "$knows", "Null"},
      {"type", "$knows", R"(String("KNOWS"))"},
      {"type", "$a", "Null"},
      {"keys", "$a", R"(List([String("age"), String("name")]))"},
      {"keys", "$knows", R"(List([String("since")]))"},
      {"keys", "{b: 1, a: 2}", R"(List([String("a"), String("b")]))"},
      {"keys", "{}", "List([])"},
      {"keys", "1", "Null"},
      {"properties", "$a", R"(Map({"age": Integer(30), "name": String("Ann")}))"},
      {"properties", "$likes", "Map({})"},
      {"properties", "{x: [1]}", R"(Map({"x": List([Integer(1)])}))"},
      {"properties", "[1]", "Null"},
      {"nodes", "$path", "List([" + a_debug + ", " + b_debug + "])"},
      {"relationships", "$path", "List([" + knows_debug + "])"},
      {"relationships", "$long_path", "List([" + knows_debug + ", " + likes_debug + "])"},
      {"nodes", "$long_path", "List([" + a_debug + ", " + b_debug + ", " + a_debug + "])"},
      {"nodes", "$rel_first", "List([])"},
      {"relationships", "$rel_first", "List([])"},
      {"nodes", "$no_items", "List([])"},
      {"nodes", "[1]", "Null"},
      {"relationships", "null", "Null"},
      {"__path", "", "Path([])"},
      {"__path", "1, 'x'", R"(Path([Integer(1), String("x")]))"},
      {"__path", "$b", "Path([" + b_debug + "])"},
      // A path in a relationship's place is a segment, spliced in.
      {"__path", "$a, $path, $b", "Path([" + a_debug + ", " + knows_debug + ", " + b_debug + "])"},
      {"__path", "$a, $long_path, $a, $knows, $b",
       "Path([" + a_debug + ", " + knows_debug + ", " + b_debug + ", " + likes_debug + ", " +
           a_debug + ", " + knows_debug + ", " + b_debug + "])"},
      {"__label_eq", "$a, 'Person'", "Bool(true)"},
      {"__label_eq", "$a, 'person'", "Bool(false)"},
      {"__label_eq", "$b, 'Person'", "Bool(false)"},
      {"__label_eq", "'Person', 'Person'", "Bool(false)"},
      // On a relationship the test is of its type.
      {"__label_eq", "$knows, 'KNOWS'", "Bool(true)"},
      {"__label_eq", "$knows, 'LIKES'", "Bool(false)"},
      {"__label_eq", "null, 'Person'", "Null"},
      {"__label_eq", "$a, null", "error: __label_eq expects (node, string)"},
      {"__label_eq", "$a", "error: __label_eq expects (node, string)"},
      {"__label_eq", "$a, 'A', 'B'", "error: __label_eq expects (node, string)"},
      {"__is_node", "$a", "Bool(true)"},
      {"__is_node", "null", "Null"},
      {"__is_node", "123", "error: a pattern node is bound to INTEGER, not a node"},
      {"__is_node", "$knows", "error: a pattern node is bound to RELATIONSHIP, not a node"},
  };
  expect_calls(cases);
}

TEST(VectorFunctions, Table) {
  // Elements are stored in single precision: 16777217 is 2^24 + 1, which a float cannot hold, and
  // becomes 16777216. Near the top of the range, 3.4028235170913126e38 still rounds down to the
  // largest float, while 3.4028235677973366e38 lies halfway to the next step and rounds to
  // infinity. The products are summed in double precision, so 0.1 times 0.1 shows the float error
  // of 0.1 as 0.010000000298023226. In vec8 the first number is a scale: vec8(0.5; 2, 4) acts as
  // [1, 2], giving 1*1 + 2*2 = 5.
  const CallCase cases[] = {
      {"vector", "[1, 2.5]", "Vector([1.0, 2.5])"},
      {"vector", "[]", "Vector([])"},
      {"vector", "[0.1]", "Vector([0.1])"},
      {"vector", "[16777217]", "Vector([16777216.0])"},
      {"vector", "[1e300, -1e300]", "Vector([inf, -inf])"},
      {"vector", "[3.4028235e38]", "Vector([3.4028235e38])"},
      {"vector", "[3.4028235170913126e38]", "Vector([3.4028235e38])"},
      {"vector", "[3.4028235677973366e38]", "Vector([inf])"},
      {"vector", "[-3.4028235677973366e38]", "Vector([-inf])"},
      {"vector", "vec(1, 2)", "Vector([1.0, 2.0])"},
      {"vector", "null", "Null"},
      {"vector", "[1, null]", "error: vector() requires numeric elements; got NULL at index 1"},
      {"vector", "['a']", "error: vector() requires numeric elements; got STRING at index 0"},
      {"vector", "'x'", "error: vector() requires a list of numbers; got STRING"},
      {"vector", "vec8(1; 1)", "error: vector() requires a list of numbers; got VECTOR"},
      {"dot_product", "[1, 2], [3, 4]", "Float(11.0)"},
      {"dot_product", "vec(1, 2), vec8(0.5; 2, 4)", "Float(5.0)"},
      {"dot_product", "[], []", "Float(-0.0)"},
      {"dot_product", "[0.1], [0.1]", "Float(0.010000000298023226)"},
      {"euclidean_distance", "[0, 0], [3, 4]", "Float(5.0)"},
      {"euclidean_distance", "[], []", "Float(-0.0)"},
      {"euclidean_distance", "vec8(0.5; -2), [1]", "Float(2.0)"},
      {"cosine_similarity", "[1, 0], [0, 1]", "Float(0.0)"},
      {"cosine_similarity", "[1, 1], [2, 2]", "Float(0.9999999999999998)"},
      {"cosine_similarity", "[1, 0], [-3, 0]", "Float(-1.0)"},
      {"cosine_similarity", "[0, 0], [1, 1]", "Null"},
      {"cosine_similarity", "[], []", "Null"},
      {"dot_product", "null, 'x'", "Null"},
      {"dot_product", "[1], null", "Null"},
      {"dot_product", "[1], 'x'", "error: dot_product requires vectors; got STRING"},
      {"cosine_similarity", "$a, [1]", "error: cosine_similarity requires vectors; got NODE"},
      {"euclidean_distance", "[1, 'a'], [1]",
       "error: euclidean_distance: vector elements must be numeric; got STRING at index 1"},
      {"dot_product", "[1], [1, 2]",
       "error: dot_product: vectors must have the same dimension (1 vs 2)"},
      {"cosine_similarity", "vec(1, 2, 3), vec8(1; 1)",
       "error: cosine_similarity: vectors must have the same dimension (3 vs 1)"},
      {"dot_product", "[1]", "error: `dot_product` expects exactly 2 vectors"},
      {"euclidean_distance", "[1], [1], [1]", "error: `euclidean_distance` expects exactly 2 vectors"},
      {"cosine_similarity", "", "error: `cosine_similarity` expects exactly 2 vectors"},
  };
  // Some rows pin the exact arithmetic. Empty vectors give -0.0 for the dot product, and the
  // square root keeps that sign for the distance. Cosine of [1, 1] and [2, 2] takes a separate
  // root of each squared length, sqrt(2) * sqrt(8), which lands just above 4 and gives
  // 0.9999999999999998; one root of 2 * 8 would give exactly 1. A zero length has no direction, so
  // cosine is Null there. A null argument wins over a wrong type on the other side.
  expect_calls(cases);
}

// The result has three outcomes: an error, no score, or a score with a flag telling whether higher
// means closer. Unlike dot_product, which gives Null for null and 'x', this call reports the
// string even when the other side is null.
TEST(VectorFunctions, PairArgsOfVectorSearch) {
  const Span span{4, 8};
  auto score = [&](VectorMetric m, const char* a, const char* b) -> std::string {
    auto r = vector_pair_args(m, testing::value(a), testing::value(b), span);
    if (!r) {
      EXPECT_EQ(r.error().span, span);
      return "error: " + r.error().message;
    }
    // The outer result has succeeded here; the inner optional is empty for a null side or a cosine
    // with a zero-length vector.
    if (!*r) return "none";
    std::string out = (*r)->similarity ? "similarity " : "distance ";
    out += runtime_value_debug(RuntimeValue((*r)->score));
    return out;
  };
  EXPECT_EQ(score(VectorMetric::Dot, "[1, 2]", "[3, 4]"), "similarity Float(11.0)");
  EXPECT_EQ(score(VectorMetric::Cosine, "[1, 0]", "[1, 0]"), "similarity Float(1.0)");
  EXPECT_EQ(score(VectorMetric::Euclidean, "[0, 0]", "vec(3, 4)"), "distance Float(5.0)");
  EXPECT_EQ(score(VectorMetric::Cosine, "[0, 0]", "[1, 1]"), "none");
  EXPECT_EQ(score(VectorMetric::Cosine, "[]", "[]"), "none");
  EXPECT_EQ(score(VectorMetric::Dot, "[]", "[]"), "similarity Float(-0.0)");
  EXPECT_EQ(score(VectorMetric::Dot, "null", "[1]"), "none");
  EXPECT_EQ(score(VectorMetric::Dot, "[1]", "null"), "none");
  EXPECT_EQ(score(VectorMetric::Dot, "null", "'x'"), "error: vector requires vectors; got STRING");
  EXPECT_EQ(score(VectorMetric::Euclidean, "[true]", "[1]"),
            "error: vector: vector elements must be numeric; got BOOLEAN at index 0");
  EXPECT_EQ(score(VectorMetric::Cosine, "[1, 2]", "[1]"), "error: vector dimension mismatch (2 vs 1)");
}

TEST(ScoringFunctions, Bm25) {
  // The document has 6 words and cat occurs twice: 2 * 2.5 = 5 over 2 + 1.5 * (0.25 + 0.75 * 6 /
  // 120) = 2.43125. The repeated cat in the query counts once, and dog adds nothing because it
  // does not occur.
  const double cat = 5.0 / 2.43125;
  // The second row has 2 words and one match, found although the case differs. An empty document,
  // a query of punctuation only and a query without a match all score 0.0. With two arguments a
  // null wins over a wrong type, but a single argument is a usage error.
  const CallCase cases[] = {
      {"bm25", "'the cat sat on the cat', 'cat cat dog'",
       runtime_value_debug(RuntimeValue(cat))},
      {"bm25", "'The CAT', 'cat'",
       runtime_value_debug(RuntimeValue(2.5 / ((2.0 / 120.0 * 0.75 + 0.25) * 1.5 + 1.0)))},
      {"bm25", "'', 'x'", "Float(0.0)"},
      {"bm25", "'x', '!!'", "Float(0.0)"},
      {"bm25", "'x', 'y'", "Float(0.0)"},
      {"bm25", "null, 1", "Null"},
      {"bm25", "1, null", "Null"},
      {"bm25", "null, null", "Null"},
      {"bm25", "1, 'x'", "error: bm25(document, query) expects two strings"},
      {"bm25", "'x', 1", "error: bm25(document, query) expects two strings"},
      {"bm25", "'x'", "error: bm25(document, query) expects two strings"},
  };
  expect_calls(cases);
}

}  // namespace
}  // namespace korvel
