/*
 * Checks the helpers that take a predicate apart at its ANDs, join the parts again, and collect
 * the variable names an expression or plan exposes. Expressions are parsed from text and results
 * are turned back into text, so a mismatch shows as a readable string. The last tests run on
 * lowered queries, tying the helpers to the plans lowering builds.
 */
#include "korvel/query/optimize/conjuncts.h"

#include "korvel/query/plan/output_variables.h"
#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

// Follows the set's own iteration order, which the expected strings take to be alphabetical; an
// empty set gives an empty string.
std::string names(const NameSet& s) {
  std::string out;
  for (const std::string& n : s) out += (out.empty() ? "" : ",") + n;
  return out;
}

std::string texts(const std::vector<Expr>& list) {
  std::string out;
  for (const Expr& e : list) out += (out.empty() ? "" : " | ") + text(e);
  return out;
}

// Nesting on either side of AND is flattened in source order, while an AND beneath OR or NOT stays
// whole, since its halves need not hold separately.
TEST(Conjuncts, SplitFlattensOnlyAnd) {
  struct Case {
    const char* expr;
    const char* conjuncts;
  } cases[] = {
      {"a AND (b AND c)", "a | b | c"},
      {"(a AND b) AND c", "a | b | c"},
      {"(a AND b) OR c", "((a AND b) OR c)"},
      {"NOT (a AND b)", "NOT ((a AND b))"},
      {"a", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(split_conjuncts(ex(c.expr))), c.conjuncts) << c.expr;
}

TEST(Conjuncts, ConjoinIsLeftDeepWithSpansFromFirstToLast) {
  EXPECT_FALSE(conjoin({}).has_value());
  std::vector<Expr> one;
  one.push_back(ex("a"));
  EXPECT_EQ(text(*conjoin(std::move(one))), "a");
  std::vector<Expr> list;
  // The gaps between spans make the sums visible: a AND b must cover 10 to 21, and the full chain
  // 10 to 35.
  for (auto [t, start, end] : {std::tuple{"a", 10, 11}, {"b", 20, 21}, {"c", 30, 35}}) {
    Expr e = ex(t);
    e.span = Span{static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
    list.push_back(std::move(e));
  }
  Expr chain = *conjoin(std::move(list));
  EXPECT_EQ(text(chain), "((a AND b) AND c)");
  EXPECT_EQ(chain.span.start, 10u);
  EXPECT_EQ(chain.span.end, 35u);
  const auto& inner = *std::get<cypher::BinaryExpr>(chain.kind).left;
  EXPECT_EQ(inner.span.start, 10u);
  EXPECT_EQ(inner.span.end, 21u);
}

// Names bound inside the expression count too, such as x in any() and y in the comprehension;
// parameters, property names and map keys do not.
TEST(Conjuncts, ExpressionNames) {
  struct Case {
    const char* expr;
    const char* names;
  } cases[] = {
      {"any(x IN n.tags WHERE x = 'a')", "n,x"},
      {"n.name", "n"},
      {"$p + 1", ""},
      {"[y IN m.list | y * k]", "k,m,y"},
      {"CASE a WHEN b THEN c ELSE d END", "a,b,c,d"},
      {"exists((a)-[r]->({k: z}))", "a,r,z"},
      {"{k: v, w: [u]}", "u,v"},
  };
  for (const Case& c : cases) EXPECT_EQ(names(expr_variables(ex(c.expr))), c.names) << c.expr;
}

TEST(Conjuncts, PartitionKeepsOrder) {
  std::vector<Expr> list;
  // One shared name is enough to be bound, so a.z > b.w goes with a although it also reads b; true
  // reads no name and is free.
  for (const char* t : {"a.x = 1", "b.y = 2", "true", "a.z > b.w"}) list.push_back(ex(t));
  auto [free, bound] = partition_conjuncts(std::move(list), NameSet{"a"});
  EXPECT_EQ(texts(free), "(b.y = 2) | TRUE");
  EXPECT_EQ(texts(bound), "(a.x = 1) | (a.z > b.w)");
}

TEST(Conjuncts, LoweringBuildsWhereWithTheSharedChain) {
  // The WHERE chain lowering builds is the one conjoin builds from the split.
  auto plan = lowered("MATCH (n) WHERE n.a = 1 AND (n.b = 2 AND n.c = 3) RETURN n");
  const auto* f = plan::children(plan)[0]->get_if<plan::Filter>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(text(f->predicate), "(((n.a = 1) AND (n.b = 2)) AND (n.c = 3))");
  EXPECT_TRUE(plan::expr_eq(f->predicate, *conjoin(split_conjuncts(f->predicate))));
}

TEST(Conjuncts, BoundNames) {
  struct Case {
    const char* query;
    const char* names;
  } cases[] = {
      {"MATCH (a)-[r]->(b) RETURN a", "a"},
      {"MATCH (a) RETURN a, 1 AS k UNION MATCH (a) RETURN a, 2 AS k", "a,k"},
      {"MATCH (n) RETURN n.k AS k, count(*) AS c", "c,k"},
  };
  for (const Case& c : cases) {
    NameSet s;
    lower::output_variables(lowered(c.query), s);
    EXPECT_EQ(names(s), c.names) << c.query;
  }
}

}  // namespace
}  // namespace korvel::optimize::testing
