// Random query texts and parameter maps through the request driver: every
// request ends in rows or in one of its failure classes with that class's
// text, never in a crash, and leaves nothing staged behind.
#include <gtest/gtest.h>

#include <random>

#include "../../storage/session/session_fixture.h"
#include "korvel/query/request/cypher_request.h"

namespace korvel::request {
namespace {

using testing::Backend;
using testing::SessionStore;

// Throws random query texts and parameter values at run_cypher and checks how each request ends.
// The first test mixes loose pieces from this list with statements that parse, all on one session,
// so later rounds run on whatever graph and schema the earlier ones left. The second builds very
// long operator chains. One seeded engine per test feeds every choice, so the same build repeats
// the same sequence, and an added or removed draw shifts all that follow.
const char* const kPieces[] = {
    "MATCH", "(n:P)", "(m:Q {k: 1})", "-[r:R]->", "<-[:R*1..2]-", "RETURN", "n", "m", "r", "n.k",
    "count(*)", "AS", "x", "WITH", "WHERE", "AND", "OR", "NOT", "=", "<>", "+", "-", "*", "/", "%",
    "1", "0", "2.5", "'s'", "\"t\"", "null", "true", "$p", "$q", "$missing", "[1, 2]", "{a: 1}",
    "CREATE", "MERGE", "SET", "n.k = 1", "DELETE", "DETACH", "REMOVE", "n:P", "UNWIND", "range(1, 3)",
    "ORDER BY", "LIMIT", "SKIP", "DISTINCT", "UNION", "ALL", "OPTIONAL", "CALL", "{", "}", "(", ")",
    "[", "]", ",", ":", ".", "|", "..", "EXPLAIN", "SHOW INDEXES", "SHOW CONSTRAINTS",
    "CREATE INDEX FOR (n:P) ON (n.k)", "CREATE CONSTRAINT FOR (n:P) REQUIRE n.u IS UNIQUE",
    "CREATE VECTOR INDEX v ON :P(e) METRIC cosine DIMENSION 2", "DROP INDEX t", "IF NOT EXISTS",
    "CASE WHEN", "THEN", "ELSE", "END", "exists", "size(", "toString(", "collect(", "FOREACH",
    "IN", "|", "IS NULL", "STARTS WITH", "=~", "'\\u00e9'", "'\\q'", "§", "\xff", "`q`", "//c\n",
};

// Joins 0 to 14 pieces with spaces, so the empty text occurs as well.
std::string random_text(std::mt19937_64& rng) {
  std::string out;
  const int n = std::uniform_int_distribution<int>(0, 14)(rng);
  for (int i = 0; i < n; ++i) {
    // About one piece in twelve is a single raw byte, which can be a NUL or break the UTF-8 of the
    // text.
    if (rng() % 12 == 0) {
      out.push_back(static_cast<char>(rng() % 256));
    } else {
      out += kPieces[rng() % std::size(kPieces)];
    }
    out.push_back(' ');
  }
  return out;
}

// Well-formed statements that run, with parameters of every kind.
std::string random_statement(std::mt19937_64& rng) {
  static const char* const kStatements[] = {
      "CREATE (:P {k: $p, u: $q})",
      "MATCH (n:P) WHERE n.k = $p SET n.k = $q RETURN count(n) AS c",
      "MERGE (n:P {u: $q}) RETURN n.u AS u",
      "MATCH (n:P) WITH n LIMIT 2 DETACH DELETE n",
      "UNWIND $p AS v RETURN v, $q AS q",
      "MATCH (a:P), (b:P) WITH a, b LIMIT 3 CREATE (a)-[:R {w: $p}]->(b)",
      "MATCH (a:P)-[r:R]->(b) RETURN a.k, r.w, b.u ORDER BY a.k LIMIT 5",
      "RETURN $p + $q AS s",
  };
  // The statements name only $p and $q, the two parameters a round may bind.
  return kStatements[rng() % std::size(kStatements)];
}

// Past depth 2 only the six scalar cases remain, which ends the recursion: starting from 0,
// containers nest at most three deep.
RuntimeValue random_value(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 2 ? 6 : 8)) {
    case 0: return RuntimeValue();
    case 1: return RuntimeValue(static_cast<bool>(rng() % 2));
    case 2: return RuntimeValue(static_cast<int64_t>(rng() % 7) - 3);
    // Eighths from 0 to 12.375, which a double holds exactly.
    case 3: return RuntimeValue(static_cast<double>(rng() % 100) / 8.0);
    case 4: return RuntimeValue(std::string(rng() % 3, 'a' + static_cast<char>(rng() % 3)));
    // The full 64-bit range, unlike the -3 to 3 of case 2, so arithmetic on parameters can
    // overflow.
    case 5: return RuntimeValue(static_cast<int64_t>(rng()));
    case 6: {
      RuntimeList list;
      for (size_t i = rng() % 4; i > 0; --i) list.push_back(random_value(rng, depth + 1));
      return RuntimeValue(std::move(list));
    }
    default: {
      RuntimeMap map;
      // i counts down and picks the letter, so two entries get the keys c and b and never collide.
      for (size_t i = rng() % 3; i > 0; --i) map.emplace(std::string(1, 'a' + static_cast<char>(i)), random_value(rng, depth + 1));
      return RuntimeValue(std::move(map));
    }
  }
}

// The parse prefix stops before the colon because a bracketed error code follows it. The empty
// prefix matches any text, so the caller tests for Cancelled separately.
const char* prefix_of(FailureKind kind) {
  switch (kind) {
    case FailureKind::Parse: return "Cypher parse error";
    case FailureKind::Lower: return "Cypher lower error: ";
    case FailureKind::Storage: return "korvel storage error: ";
    case FailureKind::Execution: return "Cypher execution error: ";
    case FailureKind::Cancelled: return "";
  }
  return "";
}

TEST(CypherRequestFuzz, RandomTextsAndParametersEndCleanly) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(s);
  std::mt19937_64 rng(20261213);
  size_t ok = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string text = rng() % 3 == 0 ? random_statement(rng) : random_text(rng);
    QueryParams params;
    // Each parameter is left out in about a quarter of the rounds, so statements also meet unbound
    // names.
    if (rng() % 4 != 0) params.emplace("p", random_value(rng, 0));
    if (rng() % 4 != 0) params.emplace("q", random_value(rng, 0));
    auto r = run_cypher(nullptr, text, *s, params);
    if (r) {
      ++ok;
      if (!r->rows.empty()) EXPECT_FALSE(r->columns.empty()) << text;
    } else {
      // No stop was passed in, so a cancelled outcome would be wrong whatever its text.
      EXPECT_NE(r.error().kind, FailureKind::Cancelled) << text;
      EXPECT_TRUE(r.error().message.starts_with(prefix_of(r.error().kind)))
          << text << " -> " << r.error().message;
    }
    // Holds after success and failure alike. The session is shared, so leftovers would be carried
    // into the next round's commit.
    ASSERT_TRUE(s->staged_entries().empty()) << text;
  }
  // Without a floor, the test would also pass if every request were refused. About 500 of the 1500
  // rounds use a whole statement.
  EXPECT_GT(ok, 100u);
}

TEST(CypherRequestFuzz, RandomDeepChainsParseOrAreRefused) {
  SessionStore store(Backend::Memory);
  auto s = store.open();
  ASSERT_TRUE(s);
  std::mt19937_64 rng(7);
  const char* const ops[] = {" + 1", " OR $p", " AND true", " * 1", ".k", "[0]"};
  for (int i = 0; i < 3; ++i) {
    std::string q = "RETURN $p";
    // Each operator wraps the expression before it, so the depth grows with n, up to 22000 levels.
    const size_t n = std::uniform_int_distribution<size_t>(2000, 22000)(rng);
    const char* op = ops[rng() % std::size(ops)];
    for (size_t k = 0; k < n; ++k) q += op;
    QueryParams params{{"p", RuntimeValue(int64_t{1})}};
    auto r = run_cypher(nullptr, q + " AS x", *s, params);
    if (!r) {
      // Some chains do not fit the integer 1, such as .k or [0], so an error is as good as rows.
      // What counts is that the request returns, with a text that begins like a Cypher failure.
      EXPECT_TRUE(r.error().message.starts_with("Cypher ")) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace korvel::request
