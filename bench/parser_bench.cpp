// Cypher front end throughput: queries parsed per second for typical
// requests, and lexer / parser MB/s on one large generated request.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvel/query/parser/grammar.h"
#include "korvel/query/parser/lexer.h"
#include "korvel/query/parser/text_form.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `op` until about 0.3 s have passed; returns operations per second.
template <class F>
double rate(F&& op) {
  // One call goes untimed, so first-use costs such as cold caches and early allocations stay out
  // of the measured loop.
  op();
  size_t iterations = 0;
  auto start = Clock::now();
  double seconds = 0;
  do {
    op();
    ++iterations;
    // The clock is read after each call, so its cost counts towards the result. Testing at the end
    // guarantees at least one iteration: an operation that takes 2 s runs once here and reports
    // 0.5 per second.
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 0.3);
  return static_cast<double>(iterations) / seconds;
}

// A store to a volatile object is an observable effect, so the compiler has to produce the value
// that each timed lambda assigns.
volatile size_t sink;

}  // namespace

int main() {
  using namespace korvel::cypher;
  const std::vector<std::pair<const char*, std::string>> queries = {
      {"point lookup", "MATCH (n:Person {id: $id}) RETURN n"},
      {"filter + project",
       "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > 30 AND b.name STARTS WITH 'A' "
       "RETURN a.name, b.name, count(*) AS c ORDER BY c DESC LIMIT 10"},
      {"var-length path", "MATCH p = shortestPath((a {id: 1})-[:R*..6]-(b {id: 2})) RETURN p, length(p)"},
      {"merge upsert",
       "MERGE (n:Doc {id: $id}) ON CREATE SET n.created = timestamp(), n += $props "
       "ON MATCH SET n.updated = timestamp()"},
      {"unwind batch", "UNWIND $rows AS row MERGE (n:Item {id: row.id}) SET n += row.props"},
      {"vector call",
       "CALL db.index.vector.queryNodes('emb', 10, $v) YIELD node, score "
       "WITH node, score WHERE score > 0.5 RETURN node.title AS title, score ORDER BY score DESC"},
      {"comprehensions",
       "MATCH (n) RETURN [x IN n.tags WHERE x STARTS WITH 'a' | toUpper(x)], "
       "any(t IN n.tags WHERE t = 'b'), CASE WHEN n:A THEN 1 ELSE 0 END"},
      {"schema command",
       "CREATE VECTOR INDEX emb IF NOT EXISTS ON :Doc(vec) METRIC cosine DIMENSION 384 "
       "WITH {r: 32, l_build: 64, alpha: 1.2}"},
  };

  std::printf("%-20s %14s\n", "query", "queries/s");
  for (const auto& [name, text] : queries) {
    // Checked once before timing, since a text that fails to parse would otherwise be measured on
    // its error path and print a plausible rate.
    if (!parse_query(text)) {
      std::printf("%-20s does not parse\n", name);
      return 1;
    }
    double qps = rate([&] { sink = parse_query(text).has_value(); });
    std::printf("%-20s %14.0f\n", name, qps);
  }
  // One operation here is a pass over all eight queries, so the rate is multiplied by the list
  // size to give single queries: 1000 passes per second print as 8000.
  double mix = rate([&] {
    for (const auto& [name, text] : queries) sink = parse_query(text).has_value();
  });
  std::printf("%-20s %14.0f\n", "mix (per query)", mix * static_cast<double>(queries.size()));

  // A single list literal of 20000 maps, so the text is dominated by literals rather than clauses.
  std::string big = "UNWIND [";
  for (int i = 0; i < 20000; ++i) {
    if (i) big += ", ";
    big += "{id: " + std::to_string(i) + ", name: 'item " + std::to_string(i) + "', w: 0.5}";
  }
  big += "] AS row CREATE (n:Item) SET n = row";
  const double mb = static_cast<double>(big.size()) / 1e6;
  std::printf("large request: %.2f MB\n", mb);
  std::printf("  tokenize %10.1f MB/s\n", mb * rate([&] { sink = korvel::cypher::lexer::tokenize(big)->size(); }));
  std::printf("  parse    %10.1f MB/s\n", mb * rate([&] { sink = parse_query(big).has_value(); }));

  auto q = parse_query(queries[1].second);
  // Depends on the order of the table above: entry 1 is the MATCH ... RETURN query, its clause 1
  // is the RETURN, and item 2 is count(*). std::get throws if another clause kind sits there. The
  // reference points into q, which must outlive the timing below.
  const Expr& column = std::get<ReturnClause>(q->statement.clauses[1].value).items[2].expr;
  std::printf("column name (%s) %12.0f /s\n", expr_to_cypher_text(column).c_str(),
              rate([&] { sink = expr_to_cypher_text(column).size(); }));
  return 0;
}
