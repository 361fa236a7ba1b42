// The pure argument rules of the procedures: posting terms of filter maps
// and predicates, filter expressions, query vectors, fusion and the
// candidate cap, and the BM25 scan on a worked example.
#include <gtest/gtest.h>

#include <cmath>

#include "korvel/query/exec/vector_search.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/query/procedures/full_text.h"
#include "korvel/query/procedures/hybrid_search.h"
#include "korvel/query/procedures/procedure_args.h"
#include "procedure_test_util.h"

namespace korvel::exec_testing {
namespace {

using walker::PostingTerm;

// Evaluates a Cypher expression text without a row.
RuntimeValue value_of(const std::string& text, const QueryParams& params = {}) {
  // Wrapping the text in a RETURN makes it a whole query, so literals, lists and maps go through
  // the real parser and evaluator. It runs on an empty graph, as the expressions read no stored
  // data.
  auto plan = plan_of("RETURN " + text + " AS v");
  EXPECT_TRUE(plan) << text;
  auto rows = walker::execute_with(*plan, QueryGraph().snapshot(), params, false, nullptr);
  EXPECT_TRUE(rows && rows->size() == 1) << text;
  return rows->front().at("v");
}

// Renders terms as "property=[values]" joined by spaces, in the order given, so the expected texts
// also pin the order of the terms. No terms give the empty string.
std::string terms_text(const std::vector<PostingTerm>& terms) {
  std::string out;
  for (const PostingTerm& t : terms) {
    out += (out.empty() ? "" : " ") + t.property + "=";
    RuntimeList values(t.values.begin(), t.values.end());
    append_value(out, RuntimeValue(values));
  }
  return out;
}

TEST(ProcedureArgs, FilterPostingTerms) {
  // Strings and Booleans become terms, the integer 5 does not. A list with one unusable element
  // gives no term at all: for ['a', 1], a term of just 'a' would leave out candidates tagged 1,
  // which the filter accepts. An empty list still gives a term, one without values. Operator names
  // match in any case, and gt adds nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"{tag: 'a', flag: true, n: 5}", "flag=[true] tag=['a']"},
      {"{tag: ['a', 1]}", ""},
      {"{tag: ['a', 'b']}", "tag=['a', 'b']"},
      {"{tag: []}", "tag=[]"},
      {"{tag: {`IN`: ['a', 'b'], Eq: 'c', gt: 'x'}}", "tag=['c'] tag=['a', 'b']"},
      {"{tag: {eq: ['a']}}", ""},
      {"{tag: {`in`: 'a'}}", "tag=['a']"},
      {"'x'", ""},
  };
  for (const auto& [map, expected] : cases) {
    SCOPED_TRACE(map);
    RuntimeValue v = value_of(map);
    EXPECT_EQ(terms_text(walker::filter_posting_terms(&v)), expected);
  }
  EXPECT_EQ(terms_text(walker::filter_posting_terms(nullptr)), "");
}

TEST(ProcedureArgs, VectorFilterTermsOfPredicates) {
  // Only conditions that must hold for n itself count: both sides of an AND are collected, an OR
  // is passed over, and so is a property of m. The literal may stand on either side of the equals
  // sign, and $p is replaced by its bound value 'b'.
  const std::pair<const char*, const char*> cases[] = {
      {"n.tag = 'a' AND (n.flag = true OR n.x = 'b') AND 'c' = n.kind", "tag=['a'] kind=['c']"},
      {"m.tag = 'a'", ""},
      {"n.age = 30", ""},
      {"n.tag IN ['a', $p]", "tag=['a', 'b']"},
      {"n.tag IN ['a', 1]", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto parsed = cypher::parse_query("MATCH (n), (m) WHERE " + std::string(text) + " RETURN n");
    ASSERT_TRUE(parsed);
    const auto& match = std::get<cypher::MatchClause>(parsed->statement.clauses.front().value);
    std::vector<PostingTerm> terms;
    // Terms are handed back through the last argument, so each case starts with a fresh vector.
    walker::vector_filter_terms(*match.where_clause, "n", {{"p", RuntimeValue("b")}}, terms);
    EXPECT_EQ(terms_text(terms), expected);
  }
}

// The filter expression decides as its comparisons say; candidates without
// the property never pass, also for `ne`.
TEST(ProcedureArgs, FilterMapsDecideLikeTheirComparisons) {
  struct Case {
    const char* filter;
    const char* node;
    bool passes;
  };
  // The bounds 18 and 65 show that lt is strict: 30 passes, 65 does not. The integer 19 is
  // compared with 18.5 by value. In the last case the property [2, 3] passes because the whole
  // list equals one element of the filter's list.
  const Case cases[] = {
      {"{name: 'Ann', age: {gte: 18, lt: 65}}", "{name: 'Ann', age: 30}", true},
      {"{name: 'Ann', age: {gte: 18, lt: 65}}", "{name: 'Ann', age: 65}", false},
      {"{age: {GTE: 18.5}}", "{age: 19}", true},
      {"{tag: ['a', 'b']}", "{tag: 'b'}", true},
      {"{tag: {`IN`: ['a', 'b']}}", "{tag: 'c'}", false},
      {"{tag: {ne: 'a'}}", "{}", false},
      {"{tag: {ne: 'a'}}", "{tag: 'b'}", true},
      {"{v: [1, [2, 3]]}", "{v: [2, 3]}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    RuntimeValue f = value_of(c.filter);
    auto expr = walker::parse_filter_map(&f);
    // Two checks: the parse succeeded, and it produced a predicate.
    ASSERT_TRUE(expr && *expr);
    NodeValue node;
    node.properties = *value_of(c.node).get_if<RuntimeMap>();
    // The predicate finds the candidate in the row under the name "node".
    Row row{{"node", RuntimeValue(node)}};
    auto keep = evaluate(**expr, row, {});
    ASSERT_TRUE(keep);
    // A result that is not a Boolean, such as null, counts as not passing.
    EXPECT_EQ(keep->get_if<bool>() != nullptr && *keep->get_if<bool>(), c.passes);
  }
}

TEST(ProcedureArgs, QueryVectorsAndMetrics) {
  EXPECT_EQ(walker::vector_from_value(value_of("[1, 2.5]")), (std::vector<float>{1.0f, 2.5f}));
  // An empty list is a valid vector of length 0, unlike the next two inputs, where one element
  // that is no number refuses the whole list.
  EXPECT_EQ(walker::vector_from_value(value_of("[]")), std::vector<float>{});
  EXPECT_FALSE(walker::vector_from_value(value_of("[1, 'a']")));
  EXPECT_FALSE(walker::vector_from_value(value_of("[[1]]")));
  // Quantised vectors are scaled back to floats: 2 * 0.5 = 1 and -4 * 0.5 = -2.
  EXPECT_EQ(walker::vector_from_value(RuntimeValue(VecI8{{2, -4}, 0.5f})),
            (std::vector<float>{1.0f, -2.0f}));
  for (const char* m : {"'COSINE'", "'Dot_Product'", "'L2'"}) {
    RuntimeValue v = value_of(m);
    EXPECT_TRUE(walker::parse_metric(&v)) << m;
  }
  // Without a metric option the choice is cosine.
  EXPECT_EQ(*walker::parse_metric(nullptr), VectorMetric::Cosine);
}

TEST(ProcedureArgs, CandidateCap) {
  // 0 is a cap of its own and not a request for the default. The largest 64-bit value is kept and
  // the next one falls back. Spaces, a minus sign and a hex prefix are refused, while leading
  // zeros are read as decimal.
  const std::pair<const char*, uint64_t> cases[] = {
      {"0", 0},           {"+17", 17},        {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 65536},        {"", 65536},
      {"+", 65536},       {"-", 65536},       {"-1", 65536},
      {" 5", 65536},      {"5 ", 65536},      {"abc", 65536},
      {"0x10", 65536},    {"++1", 65536},     {"007", 7},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(walker::parse_candidate_cap(text), want) << text;
  EXPECT_EQ(walker::parse_candidate_cap(nullptr), 65536u);
}

TEST(ProcedureArgs, Fusion) {
  const NodeId a = node_n(1), b = node_n(2), c = node_n(3);
  // Only ranks count here, not scores. a is first and third, 1/61 + 1/63 = 0.032266; b is second
  // twice, 2/62 = 0.032258; c is listed once, 1/61. So a leads b by a hair.
  auto rrf = walker::fuse_rrf({{a, 0.9}, {b, 0.1}}, {{c, 5.0}, {b, 4.0}, {a, 1.0}}, 60.0);
  ASSERT_EQ(rrf.size(), 3u);
  EXPECT_EQ(rrf[0].first, a);
  EXPECT_DOUBLE_EQ(rrf[0].second, 1.0 / 61 + 1.0 / 63);
  // Each list is first scaled to 0..1 by its own minimum and maximum, which makes b (0.8 - 0.5) /
  // (0.9 - 0.5) = 0.75 before the weight of 0.5.
  auto linear = walker::fuse_linear({{a, 0.9}, {b, 0.8}, {c, 0.5}}, {{c, 2.0}}, 0.5);
  // a: 0.5, b: 0.375, c: 0 + 0.5 (a one-entry list scores 1); a < c by id.
  ASSERT_EQ(linear.size(), 3u);
  EXPECT_EQ(linear[0].first, a);
  EXPECT_DOUBLE_EQ(linear[0].second, 0.5);
  EXPECT_EQ(linear[1].first, c);
  EXPECT_DOUBLE_EQ(linear[2].second, 0.375);
}

// 'red apple', 'red red car', 'blue sky', the Integer 5 and '' under the
// terms red and apple.
TEST(ProcedureArgs, Bm25ScanWorkedExample) {
  QueryGraph graph;
  graph.add({
      {1, {"Doc"}, props({{"body", PropertyValue(std::string("red apple"))}})},
      {2, {"Doc"}, props({{"body", PropertyValue(std::string("red red car"))}})},
      {3, {"Doc"}, props({{"body", PropertyValue(std::string("blue sky"))}})},
      {4, {"Doc"}, props({{"body", PropertyValue(int64_t{5})}})},
      {5, {"Doc"}, props({{"body", PropertyValue(std::string(""))}})},
  });
  const Snapshot snapshot = graph.snapshot();
  const VariableUsage usage;
  const QueryParams params;
  ExecContext ctx{snapshot, params, usage, nullptr};
  // Without a limit every matching document is returned; only documents 1 and 2 contain a query
  // term.
  auto hits = walker::bm25_scan(ctx, {std::nullopt, "Doc", {"body"}, TextQuery{{"apple", "red"}, {}, {}}, nullptr, {}});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  // N = 4 documents ('' is one of length 0), total length 7.
  const double avgdl = 7.0 / 4.0;
  // BM25 with k1 = 1.5 and b = 0.75, written out apart from the scan: tf is the count in the
  // document, df the number of documents with the term, dl the document length.
  auto term = [&](double tf, double df, double dl) {
    const double idf = std::log((4.0 - df + 0.5) / (df + 0.5) + 1.0);
    return tf * 2.5 * idf / (tf + 1.5 * (0.25 + 0.75 * dl / avgdl));
  };
  // Document 1 holds red (in two documents) and apple (in one) once each, about 1.78 in total.
  // Document 2 has red twice but is longer and lacks the rarer apple, about 0.81.
  const double s1 = term(1, 2, 2) + term(1, 1, 2);
  const double s2 = term(2, 2, 3);
  EXPECT_EQ((*hits)[0].node_id, s1 > s2 ? node_n(1) : node_n(2));
  EXPECT_NEAR((*hits)[0].score, std::max(s1, s2), 1e-12);
  EXPECT_NEAR((*hits)[1].score, std::min(s1, s2), 1e-12);
  // k 1 prunes at two hits and keeps the best.
  auto one = walker::bm25_scan(ctx, {1, "Doc", {"body"}, TextQuery{{"apple", "red"}, {}, {}}, nullptr, {}});
  ASSERT_TRUE(one && one->size() == 1);
  EXPECT_EQ(one->front().node_id, hits->front().node_id);
  // A limit of 0 succeeds with no hits, in contrast to an absent limit, which returns them all.
  auto none = walker::bm25_scan(ctx, {0, "Doc", {"body"}, TextQuery{{"red"}, {}, {}}, nullptr, {}});
  ASSERT_TRUE(none && none->empty());
}

}  // namespace
}  // namespace korvel::exec_testing
