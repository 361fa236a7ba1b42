// Random token soups, mutated valid requests and random bytes through
// parse_query: each either parses into a tree whose expressions print and
// copy, or fails with exactly one well-placed diagnostic. Randomly built
// expressions parse, and their canonical texts parse back to themselves.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/test_probe.h"
#include "korvel/core/read_context.h"
#include "korvel/core/utf8.h"
#include "query/parser/tree_dump.h"

namespace korvel::cypher {
namespace {

// Seeded source of random draws. Each test in this file builds its own from a fixed constant, so
// its inputs can be replayed after a failure. Generators take it by reference and advance the
// shared sequence, so adding or dropping one draw changes the inputs that follow it in that test.
class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  // Gives a value from 0 to n - 1. n must not be zero, since the modulo would be undefined;
  // mutate() tests for an empty string before it passes the string's size.
  size_t below(size_t n) { return static_cast<size_t>(gen_() % n); }
  bool chance(size_t one_in) { return below(one_in) == 0; }
  uint64_t next() { return gen_(); }

 private:
  std::mt19937_64 gen_;
};

// Picks are uniform over the entries, so the brackets repeated at the end act as weights: `(`
// stands three times and comes up three times as often as `MATCH`. 4294967296 is one past the
// largest u32, which puts the range and dimension limits within reach of a soup.
const char* const kVocabulary[] = {
    "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "ORDER", "BY", "ASC", "DESC", "SKIP",
    "LIMIT", "DISTINCT", "AS", "UNWIND", "CREATE", "MERGE", "ON", "SET", "DELETE", "DETACH",
    "REMOVE", "UNION", "ALL", "AND", "OR", "XOR", "NOT", "IN", "IS", "STARTS", "ENDS",
    "CONTAINS", "CASE", "WHEN", "THEN", "ELSE", "END", "TRUE", "FALSE", "NULL", "CALL",
    "FOREACH", "SHOW", "DROP", "INDEX", "VECTOR", "FULLTEXT", "CONSTRAINT", "EXISTS", "YIELD",
    "IF", "FOR", "REQUIRE", "ASSERT", "UNIQUE", "METRIC", "DIMENSION", "cosine", "shortestPath",
    "allShortestPaths", "EXPLAIN", "RAW", "VERBOSE", "any", "none", "single", "count", "n", "m",
    "x", "`q d`", "$p", "1", "0", "4294967296", "2.5", ".5", "1e3", "'s'", "\"t\"", "+", "-",
    "*", "/", "%", "^", "=", "<>", "<", ">", "<=", ">=", "=~", ".", ",", ";", ":", "::", "|",
    "(", ")", "[", "]", "{", "}", "->", "<-", "..", "(", ")", "(", ")", "[", "]", "{", "}"};

// Each entry has to parse unchanged, which MutatedQueries asserts before it mutates anything, and
// must not be empty, because mutate() draws an offset below its length. New syntax gets mutation
// coverage by adding a request here.
const char* const kSeeds[] = {
    "MATCH (a:Person {name: 'x'})-[r:KNOWS*1..3]->(b) WHERE a.age > 30 AND b.name STARTS WITH 'A' RETURN a, count(*) AS c ORDER BY c DESC SKIP 1 LIMIT 10",
    "OPTIONAL MATCH p = shortestPath((a)-[*..5]-(b)) WITH p, length(p) AS l WHERE l > 1 RETURN p",
    "UNWIND [1, 2, 3] AS x WITH x WHERE x % 2 = 0 RETURN collect(x)",
    "MERGE (n:A {id: $id}) ON CREATE SET n.c = timestamp() ON MATCH SET n += $props, n:B:C",
    "MATCH (n) DETACH DELETE n",
    "MATCH (n) REMOVE n.x, n:Old SET n.y = [x IN n.list WHERE x > 0 | x * 2]",
    "FOREACH (x IN range(0, 10) | CREATE (:N {v: x}) MERGE (m {k: x}))",
    "CALL db.index.vector.queryNodes('idx', 5, $v) YIELD node, score AS s RETURN node, s",
    "CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m } RETURN count(*)",
    "RETURN CASE WHEN n:A:B THEN 1 ELSE 2 END, exists((a)-->(b)), EXISTS { MATCH (a) WHERE a.x IS NULL }",
    "RETURN all(v IN xs WHERE v > 1), [(a)-[:R]->(b) WHERE b.k IN [1, 2] | b.name], {a: 1, b: [1, 2]}",
    "RETURN xs[1..], xs[..2], xs[0], -x ^ 2, NOT a = b, a =~ '.*' XOR b <> c",
    "CREATE VECTOR INDEX emb IF NOT EXISTS ON :Doc(vec) METRIC cosine DIMENSION 384 WITH {r: 32, alpha: 1.2, quantization: int8}",
    "CREATE CONSTRAINT uniq FOR (b:Book) REQUIRE (b.isbn, b.title) IS UNIQUE",
    "CREATE INDEX person_name IF NOT EXISTS FOR (p:Person) ON (p.name)",
    "CREATE FULLTEXT INDEX ft ON :Doc(title, body)",
    "DROP VECTOR INDEX v IF EXISTS",
    "SHOW INDEXES",
    "EXPLAIN VERBOSE MATCH (n) RETURN n UNION RETURN 1 AS n",
    "MATCH (a)<-[:T|:U {w: 2}]-(b $p) RETURN a.`odd key`, `quoted var`",
    "MATCH (e:End {in: 1})-[r:IN|Order {null: $p}]->(m) SET e.end = r.order, e:Case REMOVE m.in RETURN {order: e.end}",
    "CALL search.hybrid({tag: {in: ['a']}}) YIELD node RETURN node.where",
};

// Walks every expression a clause holds directly, including the property
// maps of its patterns; nested expressions are reached by whoever recurses.
template <class F>
void for_each_map(const std::optional<Properties>& props, F& f) {
  if (!props) return;
  // Properties written as a parameter, such as `(b $p)`, hold no map entries and are passed over.
  if (const auto* m = std::get_if<Properties::Map>(&props->value))
    for (const MapEntry& e : m->entries) f(e.value);
}

template <class F>
void for_each_path(const PathPattern& path, F& f) {
  for_each_map(path.pattern.start.properties, f);
  for (const PatternLink& link : path.pattern.chain) {
    for_each_map(link.rel.properties, f);
    for_each_map(link.node.properties, f);
  }
}

// Declared ahead because clause lists and clauses recurse into each other: FOREACH bodies and CALL
// subqueries contain further clause lists.
template <class F>
void for_each_expr(const std::vector<Clause>& clauses, F& f);

template <class F>
void for_each_clause_expr(const Clause& clause, F& f) {
  // A clause type with no branch below is skipped without a compile error. A new clause that holds
  // expressions therefore needs its own branch, or check_outcome() will not print and clone them.
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MatchClause>) {
          for (const PathPattern& p : c.patterns) for_each_path(p, f);
          if (c.where_clause) f(*c.where_clause);
        } else if constexpr (std::is_same_v<T, ReturnClause> || std::is_same_v<T, WithClause>) {
          for (const ProjectionItem& i : c.items) f(i.expr);
          for (const SortItem& s : c.order_by) f(s.expr);
          if (c.skip) f(*c.skip);
          if (c.limit) f(*c.limit);
          if constexpr (std::is_same_v<T, WithClause>)
            if (c.where_clause) f(*c.where_clause);
        } else if constexpr (std::is_same_v<T, UnwindClause>) {
          f(c.expr);
        } else if constexpr (std::is_same_v<T, CreateClause>) {
          for (const PathPattern& p : c.patterns) for_each_path(p, f);
        } else if constexpr (std::is_same_v<T, MergeClause>) {
          for_each_path(c.pattern, f);
          for (const MergeAction& a : c.actions)
            for (const SetItem& i : a.items)
              std::visit([&](const auto& s) {
                // Set items are told apart by shape: alternatives with a `value` member have it
                // visited, the others are skipped. Renaming that member would silently drop the
                // visit here and in the SET branch.
                if constexpr (requires { s.value; }) f(s.value);
              }, i.value);
        } else if constexpr (std::is_same_v<T, SetClause>) {
          for (const SetItem& i : c.items)
            std::visit([&](const auto& s) {
              if constexpr (requires { s.value; }) f(s.value);
            }, i.value);
        } else if constexpr (std::is_same_v<T, DeleteClause>) {
          for (const Expr& e : c.exprs) f(e);
        } else if constexpr (std::is_same_v<T, ForeachClause>) {
          f(c.list);
          for_each_expr(c.clauses, f);
        } else if constexpr (std::is_same_v<T, CallClause>) {
          for (const Expr& e : c.args) f(e);
        } else if constexpr (std::is_same_v<T, CallSubqueryClause>) {
          for_each_expr(c.subquery.clauses, f);
          for (const SubqueryUnion& u : c.unions) for_each_expr(u.subquery.clauses, f);
        }
      },
      clause.value);
}

template <class F>
void for_each_expr(const std::vector<Clause>& clauses, F& f) {
  for (const Clause& c : clauses) for_each_clause_expr(c, f);
}

// Checks what every outcome must satisfy; returns true when it parsed.
bool check_outcome(const std::string& text) {
  auto q = parse_query(text);
  if (!q) {
    EXPECT_EQ(q.error().size(), 1u) << text;
    const ParseDiagnostic& d = q.error().front();
    EXPECT_FALSE(d.message.empty()) << text;
    // Spans are half-open byte ranges. Start may equal end, and both may equal the text length, as
    // for a request that ends too early.
    EXPECT_LE(d.span.start, d.span.end) << text;
    EXPECT_LE(d.span.end, text.size()) << text;
    EXPECT_LE(static_cast<int>(d.kind), 11) << text;
    // Messages can quote the request, and the mutated and random inputs contain arbitrary bytes,
    // so an echoed fragment must not carry broken UTF-8 into the message.
    EXPECT_TRUE(utf8::is_valid(d.message)) << text;
    return false;
  }
  EXPECT_FALSE(q->statement.clauses.empty()) << text;
  EXPECT_LE(q->span.end, text.size()) << text;
  // A named object, because for_each_expr() takes its callback by non-const lvalue reference and a
  // temporary would not bind. The copy is compared through its printed text, so a difference that
  // the text does not show goes unnoticed.
  auto check = [&](const Expr& e) {
    EXPECT_LE(e.span.end, text.size()) << text;
    std::string printed = expr_to_cypher_text(e);
    EXPECT_EQ(expr_to_cypher_text(clone_expr(e)), printed) << text;
  };
  // The first UNION branch lives in q->statement and the others in q->unions, so both are walked.
  for_each_expr(q->statement.clauses, check);
  for (const UnionBranch& u : q->unions) for_each_expr(u.statement.clauses, check);
  return true;
}

std::string token_soup(Rng& rng) {
  std::string s;
  size_t n = 1 + rng.below(40);
  for (size_t i = 0; i < n; ++i) {
    // One gap in eight is left out so that neighbours fuse into other tokens: `1` and `.5` become
    // `1.5`, `<` and `-` become `<-`.
    if (i) s += rng.chance(8) ? "" : " ";
    s += kVocabulary[rng.below(std::size(kVocabulary))];
  }
  return s;
}

// Applies one to four edits in turn, each to the result of the last. The string is taken by value,
// so the seed table is untouched. Truncation can empty the text midway, hence the empty checks in
// the cases that draw an index into it.
std::string mutate(Rng& rng, std::string s) {
  size_t rounds = 1 + rng.below(4);
  for (size_t r = 0; r < rounds; ++r) {
    size_t at = s.empty() ? 0 : rng.below(s.size() + 1);
    switch (rng.below(7)) {
      case 0:
        // The count may run past the end; erase() clamps it, as substr() does for the copied slice
        // below.
        if (!s.empty()) s.erase(rng.below(s.size()), 1 + rng.below(6));
        break;
      case 1:
        s.insert(at, std::string(" ") + kVocabulary[rng.below(std::size(kVocabulary))] + " ");
        break;
      case 2:
        if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.next());
        break;
      case 3: s.resize(at); break;
      case 4:
        if (!s.empty()) {
          size_t from = rng.below(s.size());
          s.insert(at, s.substr(from, 1 + rng.below(20)));
        }
        break;
      case 5: {
        const std::string other = kSeeds[rng.below(std::size(kSeeds))];
        s = s.substr(0, at) + other.substr(rng.below(other.size()));
        break;
      }
      default: {
        const char* brackets[] = {"(", ")", "[", "]", "{", "}", "'", "`", "\"", "/*", "*/", "//"};
        s.insert(at, brackets[rng.below(std::size(brackets))]);
      }
    }
  }
  return s;
}

TEST(CypherParserFuzz, TokenSoups) {
  Rng rng(0x5eed01);
  size_t parsed = 0;
  for (int i = 0; i < 8000; ++i) parsed += check_outcome(token_soup(rng));
  // Keeps the test from passing on failures alone, which would leave the tree checks unused. Short
  // soups can succeed: `SHOW INDEX` is a complete request.
  EXPECT_GT(parsed, 0u);
}

TEST(CypherParserFuzz, MutatedQueries) {
  for (const char* seed : kSeeds) ASSERT_TRUE(check_outcome(seed)) << seed;
  Rng rng(0x5eed02);
  size_t parsed = 0;
  for (int i = 0; i < 8000; ++i)
    parsed += check_outcome(mutate(rng, kSeeds[rng.below(std::size(kSeeds))]));
  EXPECT_GT(parsed, 100u);
}

TEST(CypherParserFuzz, RandomBytes) {
  Rng rng(0x5eed03);
  for (int i = 0; i < 5000; ++i) {
    std::string s(rng.below(64), '\0');
    // About a third of the bytes are arbitrary, the rest come from a 20-character set made mainly
    // of punctuation. The bound passed to below() has to match that literal's length.
    for (char& c : s) c = rng.chance(3) ? static_cast<char>(rng.next()) : "(){}[]:'`$.-<>=|*x1 "[rng.below(20)];
    check_outcome(s);
  }
}

// Long requests (several thousand tokens of seeds, mutated seeds and
// soups) stopped at a random test of their context: a stopped parse fails
// with one diagnostic and leaves nothing behind; an unstopped one is
// exactly the parse without a context.
TEST(CypherParserFuzz, StoppedAtARandomPoint) {
  Rng rng(0x5eed07);
  size_t stopped = 0;
  for (int i = 0; i < 60; ++i) {
    std::string text = "UNWIND [";
    for (int item = 0, n = 200 + static_cast<int>(rng.below(3000)); item < n; ++item) {
      if (item > 0) text += ", ";
      // Ten items in twelve are plain numbers, one is a soup and one a comprehension. The shortest
      // list has 200 items, so about seventeen soups are expected even there, and a failure may
      // come from syntax as well as from the context.
      const size_t pick = rng.below(12);
      if (pick == 0) {
        text += token_soup(rng);
      } else if (pick == 1) {
        text += "[x IN range(0, " + std::to_string(rng.below(9)) + ") | {k: x, v: [x, 'x']}]";
      } else {
        text += std::to_string(rng.below(1000));
      }
    }
    text += "] AS v RETURN v";
    if (rng.chance(3)) text += " UNION ALL " + std::string(kSeeds[rng.below(std::size(kSeeds))]);
    korvel::testing::TestProbe probe(1 + rng.below(8));
    ReadContext ctx = probe.context();
    auto q = parse_query(text, &ctx);
    if (!q) {
      EXPECT_EQ(q.error().size(), 1u);
      // Counts a failure as a stop only if the context was polled and no longer reports Ok; a
      // syntax error caused by a soup is left out.
      stopped += probe.polls() > 0 && ReadContext::check(&ctx) != ReadContext::Status::Ok;
      continue;
    }
    EXPECT_TRUE(check_outcome(text));
  }
  EXPECT_GT(stopped, 10u);
}

TEST(CypherParserFuzz, DeepRandomNesting) {
  Rng rng(0x5eed04);
  // `[(` would start a pattern comprehension and `(exists {` a node
  // pattern, so the openers never put those tokens next to each other.
  const char* opens[] = {"(0 + ", "[0, ", "{a: ", "-", "NOT ", "f(", "[x IN ", "CASE WHEN ", "xs[", "exists { (a {k: "};
  // Matches opens index by index, so both arrays need the same length and order. The prefix
  // operators `-` and `NOT` have nothing to close.
  const char* closes[] = {")", "]", "}", "", "", ")", "]", " THEN 1 END", "]", "}) }"};
  for (int i = 0; i < 300; ++i) {
    std::string open, close;
    size_t depth = rng.below(260);
    for (size_t d = 0; d < depth; ++d) {
      size_t k = rng.below(std::size(opens));
      open += opens[k];
      // Closers are prepended so the innermost comes first: `f(` then `[0, ` gives `f([0, 1])`.
      close = closes[k] + close;
    }
    std::string text = "RETURN " + open + "1" + close;
    bool ok = check_outcome(text);
    // Below 64 openers the text must parse, and from 128 on it must be refused. Depths from 64 to
    // 127 may go either way and are held only to the checks in check_outcome().
    if (depth < 64) {
      EXPECT_TRUE(ok) << text;
    } else if (depth >= 128) {
      EXPECT_FALSE(ok) << text;
    }
  }
}

// Builds syntactically valid expression texts.
class ExpressionMaker {
 public:
  explicit ExpressionMaker(Rng& rng) : rng_(rng) {}

  // Each nested call passes a smaller depth and depth 0 yields a leaf, so the recursion ends;
  // about a quarter of the calls stop early, which varies the shapes.
  std::string expr(int depth) {
    if (depth <= 0 || rng_.chance(4)) return leaf();
    // The bound counts the numbered cases plus the default, 18 + 1, so a new case needs it raised.
    switch (rng_.below(19)) {
      case 0: return expr(depth - 1) + " " + binary() + " " + expr(depth - 1);
      case 1: return "-" + expr(depth - 1);
      case 2: return "NOT " + expr(depth - 1);
      case 3: return "(0 + " + expr(depth - 1) + ")";  // `(n:L` would start a node pattern
      case 4: return "[0" + list(depth - 1, true) + "]";  // `[(` would start a pattern comprehension
      case 5: return "{k: " + expr(depth - 1) + ", `a b`: " + expr(depth - 1) + "}";
      case 6: return "f(" + list(depth - 1) + ")";
      case 7: return "count(DISTINCT " + expr(depth - 1) + ")";
      case 8: return "CASE " + expr(depth - 1) + " WHEN " + expr(depth - 1) + " THEN " + expr(depth - 1) + " ELSE " + expr(depth - 1) + " END";
      case 9: return "[x IN " + expr(depth - 1) + " WHERE " + expr(depth - 1) + " | " + expr(depth - 1) + "]";
      case 10: return "any(y IN " + expr(depth - 1) + " WHERE " + expr(depth - 1) + ")";
      case 11: return "n.p" + std::string(rng_.chance(2) ? ".q" : "") + "[" + expr(depth - 1) + "]";
      case 12: return "xs[" + expr(depth - 1) + ".." + "]";
      case 13: return expr(depth - 1) + " IS NOT NULL";
      case 14: return expr(depth - 1) + " STARTS WITH " + expr(depth - 1);
      case 15: return "exists((a)-[:R*2..]->(:B {k: " + expr(depth - 1) + "}))";
      case 16: return "[(a)<-[r]-(b) WHERE " + expr(depth - 1) + " | b]";
      // Reserved words where only a key can stand.
      case 17: return "{in: " + expr(depth - 1) + ", END: " + expr(depth - 1) + "}.in";
      // Held in a list: as the left operand of an operator its text would
      // start "(EXISTS {", which reads back as a node pattern.
      default: return "[EXISTS { (a)--(b) WHERE " + expr(depth - 1) + " }]";
    }
  }

 private:
  std::string leaf() {
    // Includes forms that are easy to get wrong when printing: an escaped quote, a name with a
    // space, and reserved words used as a key or label (`n.end`, `n:End:IN`).
    const char* leaves[] = {"1", "2.5", "0.1", "'s\\'q'", "TRUE", "NULL", "$p", "n", "`we ird`", "n.k", "n:L:M", "1e300", "n.end", "n:End:IN"};
    return leaves[rng_.below(std::size(leaves))];
  }
  std::string binary() {
    const char* ops[] = {"+", "-", "*", "/", "%", "^", "AND", "OR", "XOR", "=", "<>", "<", ">", "<=", ">=", "=~", "IN", "CONTAINS", "ENDS WITH"};
    return ops[rng_.below(std::size(ops))];
  }
  std::string list(int depth, bool after_first = false) {
    std::string out;
    size_t n = rng_.below(4);
    // Yields 0 to 3 items. With after_first each one gets a leading comma, so case 4 extends its
    // `0` into `[0, a, b]` or leaves `[0]`.
    for (size_t i = 0; i < n; ++i) out += (i || after_first ? ", " : "") + expr(depth);
    return out;
  }

  Rng& rng_;
};

TEST(CypherParserRandom, CanonicalTextsParseBackToThemselves) {
  Rng rng(0x5eed05);
  ExpressionMaker maker(rng);
  for (int i = 0; i < 1500; ++i) {
    std::string e = maker.expr(1 + static_cast<int>(rng.below(6)));
    auto q = parse_query("RETURN " + e);
    ASSERT_TRUE(q.has_value()) << e << "\n" << testing::diagnostic_text(q.error().front());
    const Expr& parsed = std::get<ReturnClause>(q->statement.clauses[0].value).items.at(0).expr;
    std::string once = expr_to_cypher_text(parsed);
    auto again = parse_query("RETURN " + once);
    if (!again) {
      // The text form is no pretty-printer: a list that starts with a
      // parenthesised operator reads back as a pattern comprehension.
      EXPECT_NE(once.find("[("), std::string::npos) << once;
      continue;
    }
    // The generated text is not compared with the first print, as the two may be spelled
    // differently. The rule is that printing is stable: parse the canonical text, print it again,
    // get the same text.
    EXPECT_EQ(expr_to_cypher_text(std::get<ReturnClause>(again->statement.clauses[0].value).items.at(0).expr), once) << e;
  }
}

}  // namespace
}  // namespace korvel::cypher
