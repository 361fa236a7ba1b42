// Randomly assembled queries and mutated seed queries through the parser and
// lowering: every outcome is a plan or a well-formed error value, never a
// crash. Plans equal their copies, stay within the depth bound, and the
// collectors and printers run over them.
#include <gtest/gtest.h>

#include <random>

#include "korvel/query/plan/collect.h"
#include "korvel/query/plan/output_variables.h"
#include "query/plan/plan_text.h"

namespace korvel::plan {
namespace {

// Feeds the parser and lowering with two streams of text, one assembled from grammar fragments and
// one made by damaging working seed queries. Both draw from an Rng with a fixed seed, so repeated
// runs of one build produce the same texts and a failure can be reproduced. QueryMaker shares its
// caller's Rng, which means that adding or removing a draw changes the texts that follow. check()
// receives the text, drops what does not parse, and tests either the error's fields or the plan's
// invariants.
class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  // Returns 0 to n - 1. `n` must not be zero, since the remainder would be undefined; callers with
  // a possibly empty string pass its size plus one.
  size_t below(size_t n) { return static_cast<size_t>(gen_() % n); }
  // True about once in `one_in` draws, so `!chance(4)` holds about three times in four.
  bool chance(size_t one_in) { return below(one_in) == 0; }
  // Taking the array by reference lets the compiler deduce N, so a table can grow without a
  // separate count to update.
  template <size_t N>
  const char* pick(const char* const (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::mt19937_64 gen_;
};

// `__anon0` has the form of the names lowering generates, so a query can clash with them, and the
// backquoted entry holds a space.
const char* const kVars[] = {"a", "b", "c", "n", "m", "x", "p", "r", "__anon0", "`q v`"};
// Repeated empty entries act as weights: three of these seven leave the label out.
const char* const kLabels[] = {":A", ":B", ":A:B", ":A|B", "", "", ""};
const char* const kTypes[] = {":T", ":T|U", "", "", ":T*1..3", "*..2", "*", "*$lo..$hi"};
const char* const kArrows[] = {"-", "->"};

// Builds clause sequences from fragments over a small pool of names, so
// that many are valid and many fail scope or shape checks.
class QueryMaker {
 public:
  explicit QueryMaker(Rng& rng) : rng_(rng) {}

  // Recurses for a UNION with one chance in eight, so the chain ends by probability and not by a
  // limit. The result can be empty, when the MATCH is skipped, no clauses are drawn and no RETURN
  // follows.
  std::string query() {
    std::string out;
    if (!rng_.chance(4)) out += "MATCH " + pattern() + " ";
    size_t clauses = rng_.below(5);
    for (size_t i = 0; i < clauses; ++i) out += clause() + " ";
    if (rng_.chance(2)) out += "RETURN " + items();
    if (rng_.chance(8)) out += (rng_.chance(2) ? " UNION ALL " : " UNION ") + query();
    return out;
  }

 private:
  std::string var() { return rng_.pick(kVars); }

  std::string node() {
    std::string out = "(";
    if (!rng_.chance(4)) out += var();
    out += rng_.pick(kLabels);
    if (rng_.chance(4)) out += " {k: " + expr(1) + (rng_.chance(3) ? ", _id: $id" : "") + "}";
    // The patterns table shows lowering refusing such a spread in MATCH, so this keeps an error
    // path in use.
    if (rng_.chance(20)) out += " $props";
    return out + ")";
  }

  std::string rel() {
    std::string inner;
    if (rng_.chance(2)) inner += var();
    inner += rng_.pick(kTypes);
    if (rng_.chance(6)) inner += " {w: 1}";
    std::string left = rng_.chance(3) ? "<-" : "-";
    // A left arrow fixes the right side to "-", so the maker does not write an arrow head at both
    // ends.
    std::string right = left == "<-" ? "-" : rng_.pick(kArrows);
    return left + "[" + inner + "]" + right;
  }

  std::string pattern() {
    std::string out = node();
    size_t hops = rng_.below(3);
    for (size_t i = 0; i < hops; ++i) out += rel() + node();
    if (rng_.chance(5)) return "p = " + out;
    // Reached only after the draw above failed, so about 4/5 * 1/10 = 8% of patterns are shortest
    // paths. With zero to two hops, some have the two legs that lowering refuses.
    if (rng_.chance(10)) return std::string("p = ") + (rng_.chance(2) ? "shortestPath(" : "allShortestPaths(") + out + ")";
    return out;
  }

  // Nested expressions pass depth - 1 and end in a leaf at zero. The pattern cases go through
  // node(), whose property map starts again at expr(1), so there the recursion ends by chance: an
  // expr(1) call leads to 2/3 * 3/12 * 2 nodes * 1/4 = 1/12 of a further one on average.
  std::string expr(int depth) {
    if (depth <= 0 || rng_.chance(3)) {
      const char* leaves[] = {"1", "2.5", "'s'", "TRUE", "NULL", "$p", "a", "n.k", "x", "b.name"};
      return rng_.pick(leaves);
    }
    switch (rng_.below(12)) {
      case 0: return expr(depth - 1) + " + " + expr(depth - 1);
      case 1: return expr(depth - 1) + " AND " + expr(depth - 1);
      case 2: return "count(*)";
      case 3: return "sum(" + expr(depth - 1) + ")";
      case 4: return "collect(DISTINCT " + expr(depth - 1) + ")";
      case 5: return "[" + expr(depth - 1) + ", " + expr(depth - 1) + "]";
      case 6: return "EXISTS { " + pattern() + " }";
      case 7: return "NOT exists(" + node() + "-->" + node() + ")";
      case 8: return "[x IN " + expr(depth - 1) + " WHERE " + expr(depth - 1) + " | x]";
      case 9: return "CASE WHEN " + expr(depth - 1) + " THEN 1 ELSE 2 END";
      case 10: return "[" + node() + "-->" + node() + " | 1]";
      default: return "size(" + expr(depth - 1) + ")";
    }
  }

  std::string items() {
    // Returns before the suffixes are drawn, so a lone star is not combined with ORDER BY, SKIP or
    // LIMIT.
    if (rng_.chance(8)) return "*";
    std::string out = rng_.chance(4) ? "DISTINCT " : "";
    size_t n = 1 + rng_.below(3);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      out += expr(2);
      if (rng_.chance(2)) out += " AS " + var();
    }
    if (rng_.chance(3)) out += " ORDER BY " + expr(1) + (rng_.chance(2) ? " DESC" : "");
    if (rng_.chance(4)) out += " SKIP " + std::string(rng_.chance(2) ? "1" : "$s");
    if (rng_.chance(4)) out += " LIMIT " + std::string(rng_.chance(2) ? "3" : "-1");
    return out;
  }

  std::string set_item() {
    switch (rng_.below(4)) {
      case 0: return var() + ".k = " + expr(1);
      case 1: return var() + " = {k: 1}";
      case 2: return var() + " += $m";
      default: return var() + ":L";
    }
  }

  // Cases 0 and 1 share a body, giving a plain MATCH two draws in fourteen. The CALL case calls
  // clause() again, with a chance of one in fourteen per level, so deep nesting is rare.
  std::string clause() {
    switch (rng_.below(14)) {
      case 0:
      case 1: return "MATCH " + pattern() + (rng_.chance(2) ? ", " + pattern() : "");
      case 2: return "OPTIONAL MATCH " + pattern() + " WHERE " + expr(2);
      case 3: return "MATCH " + pattern() + " WHERE " + expr(2);
      case 4: return "WITH " + items() + (rng_.chance(3) ? " WHERE " + expr(1) : "");
      case 5: return "UNWIND " + expr(1) + " AS " + var();
      case 6: return "CREATE " + pattern();
      case 7: return "MERGE " + pattern() + " ON CREATE SET " + set_item();
      case 8: return "SET " + set_item();
      // The conditional yields a plain character pointer, which cannot be added to a string
      // literal; wrapping it in std::string makes the concatenation valid.
      case 9: return std::string(rng_.chance(2) ? "DETACH " : "") + "DELETE " + var();
      case 10: return "REMOVE " + var() + (rng_.chance(2) ? ".k" : ":L");
      case 11: return "FOREACH (" + var() + " IN [1] | " + (rng_.chance(2) ? "CREATE " + node() : "SET " + set_item()) + ")";
      case 12: return "CALL { " + (rng_.chance(2) ? "WITH " + var() + " " : std::string()) + clause() + " RETURN " + var() + " }";
      default: return "CALL db.proc(" + expr(1) + ") YIELD " + var();
    }
  }

  // Held by reference so that draws advance the caller's generator; the Rng must outlive the
  // maker.
  Rng& rng_;
};

const char* const kSeeds[] = {
    "MATCH (a:Person {name: 'x'})-[r:KNOWS*1..3]->(b) WHERE a.age > 30 AND b.name STARTS WITH 'A' RETURN a, count(*) AS c ORDER BY c DESC SKIP 1 LIMIT 10",
    "MATCH (a), (b) OPTIONAL MATCH p = shortestPath((a)-[*..5]-(b)) WITH p, length(p) AS l WHERE l > 1 RETURN p",
    "UNWIND [1, 2, 3] AS x WITH x WHERE x % 2 = 0 RETURN collect(x)",
    "MERGE (n:A {id: $id}) ON CREATE SET n.c = timestamp() ON MATCH SET n += $props, n:B:C",
    "MATCH (n) DETACH DELETE n",
    "MATCH (n) REMOVE n.x, n:Old SET n.y = [x IN n.list WHERE x > 0 | x * 2]",
    "FOREACH (x IN range(0, 10) | CREATE (:N {v: x}) MERGE (m:M {k: x}))",
    "CALL db.index.vector.queryNodes('idx', 5, $v) YIELD node, score AS s RETURN node, s",
    "CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m AS n } RETURN count(*)",
    "MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE b.x IS NULL } RETURN [(a)-[:R]->(b) WHERE b.k IN [1, 2] | b.name] AS names",
    "MATCH (a) CALL { WITH a MATCH (a)-->(b) RETURN b } RETURN a, b",
    "MATCH (n) RETURN DISTINCT n.name AS name ORDER BY name SKIP $s LIMIT 3",
};

// Text that does not parse passes silently, so the callers have to make sure that enough of their
// texts get further.
void check(const std::string& text) {
  auto parsed = cypher::parse_query(text);
  if (!parsed) return;
  for (bool discard : {true, false}) {
    auto plan = lower::lower_statement(*parsed, discard);
    if (!plan) {
      const lower::LowerError& e = plan.error();
      EXPECT_FALSE(e.message.empty()) << text;
      // Spans are half-open offsets into the query text, so an end equal to the text's size is
      // still valid.
      EXPECT_LE(e.span.start, e.span.end) << text;
      EXPECT_LE(e.span.end, text.size()) << text;
      // An error kind numbered above 4 fails here, so this bound has to grow with the enum.
      EXPECT_LE(static_cast<int>(e.kind), 4) << text;
      continue;
    }
    // Allows two operators beyond the limit that lowering enforces.
    EXPECT_LE(depth(*plan), lower::kMaxPlanDepth + 2) << text;
    EXPECT_TRUE(plan_eq(*plan, clone_plan(*plan))) << text;
    EXPECT_FALSE(testing::plan_text(*plan).empty());
    NameSet all, read, out, rels, nodes;
    collect_expression_variables(*plan, all, true);
    collect_expression_variables(*plan, read, false);
    // Turning the flag off may drop names but must not add one, so `read` has to be a subset of
    // `all`.
    for (const std::string& n : read) EXPECT_TRUE(all.contains(n)) << text;
    collect_relationship_variables(*plan, rels);
    collect_node_variables(*plan, nodes);
    lower::output_variables(*plan, out);
    // The implication runs one way: a plan that may touch a node must count as a write, but
    // `DELETE r` writes without touching a node.
    if (writes_nodes(*plan)) {
      EXPECT_TRUE(is_write_plan(*plan)) << text;
    }
  }
}

TEST(LowerRandom, AssembledQueries) {
  Rng rng(0x10e1);
  QueryMaker maker(rng);
  size_t lowered = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string q = maker.query();
    check(q);
    auto parsed = cypher::parse_query(q);
    // The && keeps `*parsed` from being read after a failed parse, and the resulting bool adds 0
    // or 1.
    lowered += parsed && lower::lower_statement(*parsed, true).has_value();
  }
  // Enough to exercise the plans; the pattern comprehensions the maker puts
  // in WHERE, ORDER BY or UNWIND are refused.
  EXPECT_GT(lowered, 250u);
}

TEST(LowerRandom, MutatedSeeds) {
  Rng rng(0x10e2);
  // The unmodified seeds must parse and lower first; otherwise the mutations below would start
  // from text that is already refused.
  for (const char* seed : kSeeds) {
    auto parsed = cypher::parse_query(seed);
    ASSERT_TRUE(parsed.has_value()) << seed;
    auto plan = lower::lower_statement(*parsed, true);
    // The streamed error is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(plan.has_value()) << seed << ": " << plan.error().to_string();
  }
  const char* const pieces[] = {"(", ")", "[", "]", "{", "}", ",", " a ", " n ", ":A", "-->",
                                "<--", " WITH * ", " RETURN x ", " MATCH (z) ", "*", " AS c",
                                " UNION ", " WHERE n.k = 1 ", "$p", " DELETE a ", " SET a.x = 1 "};
  for (int i = 0; i < 4000; ++i) {
    std::string s = kSeeds[rng.below(std::size(kSeeds))];
    size_t rounds = 1 + rng.below(3);
    for (size_t r = 0; r < rounds; ++r) {
      // The extra one allows the position just past the end and keeps the argument above zero when
      // earlier rounds have erased the whole text.
      size_t at = rng.below(s.size() + 1);
      switch (rng.below(3)) {
        case 0: s.insert(at, rng.pick(pieces)); break;
        // Removes one to eight characters; erase() stops at the end of the string, so a position
        // near the end is fine.
        case 1: s.erase(at, 1 + rng.below(8)); break;
        default: {
          std::string other = kSeeds[rng.below(std::size(kSeeds))];
          // Joins a prefix of the current text to a tail of a seed. The tail has at least one
          // character because its start lies below the seed's size.
          s = s.substr(0, at) + other.substr(rng.below(other.size()));
        }
      }
    }
    check(s);
  }
}

}  // namespace
}  // namespace korvel::plan
