// Planning cost per query: lowering plus the optimiser on a corpus of
// typical queries and on large generated plans (200 UNION branches, a 50-hop
// pattern, a 10-way join, a 1000-item RETURN, a NaN literal that runs every
// round), and gather_planner_statistics over many node SSTs x properties.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "korvel/query/cost/planner_statistics.h"
#include "korvel/query/optimize/optimizer.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/query/plan/lower.h"
#include "korvel/query/plan/plan_eq.h"
#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/sst/hll.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace korvel;

// Runs `op` until about 0.3 s have passed; returns microseconds per call.
template <class F>
double micros(F&& op) {
  // An untimed call first, so that cold caches do not weigh on the average, which matters for slow
  // plans that run only a few times in 0.3 s.
  op();
  size_t iterations = 0;
  auto start = Clock::now();
  double seconds = 0;
  do {
    op();
    ++iterations;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 0.3);
  // Elapsed time over calls, scaled to microseconds: 1500 calls in 0.3 s give 200 us each.
  return seconds * 1e6 / static_cast<double>(iterations);
}

volatile size_t sink;

// Fixed statistics for the labels and properties that the queries in main mention, so that cost
// decisions have figures to work with. The total grows with each label and ends at 300000, keeping
// it equal to the sum of the per-label counts.
PlannerStatistics corpus_stats() {
  PlannerStatistics st;
  for (const char* l : {"Person", "Doc", "Item"}) {
    st.labels[l].node_count = 100000;
    st.total_nodes += 100000;
  }
  // These entries line up with the corpus: email with the unique lookup, city with the hash join
  // and the aggregate, lang and the embedding index with the vector top-k query. Renaming a
  // property in only one place would silently measure a different plan.
  st.labels["Person"].properties["email"].unique = true;
  st.labels["Person"].properties["city"].ndv = 200;
  st.labels["Doc"].properties["lang"].indexed = true;
  // 500000 edges over the 100000 Person nodes give the 5.0 used for both averages, so change these
  // numbers together with the node count.
  st.edge_types["KNOWS"] = EdgeTypeStatistics{500000, 5.0, 5.0};
  VectorIndexDescriptor v;
  v.label = "Doc";
  v.property = "embedding";
  st.vector_indexes.push_back(v);
  return st;
}

// total_us already contains the lowering, so the optimiser's share is total_us minus lower_us. All
// three fields are zero when the query could not be planned.
struct Timing {
  double lower_us;
  double total_us;
  size_t rounds;
};

Timing plan_query(const std::string& text, const PlannerStatistics& st) {
  auto parsed = cypher::parse_query(text);
  if (!parsed) {
    std::fprintf(stderr, "parse failed: %s\n", text.c_str());
    return {0, 0, 0};
  }
  // This trial lowering proves that the statement lowers at all. The timed lambdas below
  // dereference their results without a test and rely on it.
  auto probe = lower::lower_statement(*parsed, true);
  if (!probe) {
    std::fprintf(stderr, "lowering failed: %s\n", probe.error().to_string().c_str());
    return {0, 0, 0};
  }
  size_t rounds = 0;
  // The round count comes from this untimed run, which also uses up the trial plan.
  optimize::optimize_plan(std::move(*probe), st, {}, &rounds);
  double lower_us = micros([&] { sink = lower::lower_statement(*parsed, true)->index(); });
  // The optimiser takes its plan by move, so each iteration has to lower a new one. That is why
  // lowering is part of this figure and is also timed alone above.
  double total_us = micros([&] {
    auto p = lower::lower_statement(*parsed, true);
    sink = optimize::optimize_plan(std::move(*p), st, {}).index();
  });
  return {lower_us, total_us, rounds};
}

// Builds a manifest in memory with ssts x properties statistics records. Only the descriptors
// exist; no SST is written.
Manifest many_ssts(size_t ssts, size_t properties) {
  Manifest m;
  HllSketch sketch;
  // One sketch of 2000 distinct strings is built once and its bytes are copied into every record,
  // which keeps the set-up short even for 20000 records.
  for (int i = 0; i < 2000; ++i) sketch.add(std::to_string(i));
  std::string bytes = sketch.to_bytes();
  ByteString blob(bytes.begin(), bytes.end());
  m.label_dict = LabelDict::from_names({"Person"});
  for (size_t s = 0; s < ssts; ++s) {
    SstDescriptor d;
    d.kind = SstKind::Nodes;
    d.scope = "Person";
    d.row_count = 10000;
    // The property names repeat in each SST, so 1000 SSTs with 20 properties hold 20000 records
    // but only 20 distinct names. The upper bound is the SST's number, so the ranges differ from
    // one SST to the next.
    for (size_t p = 0; p < properties; ++p)
      d.property_stats.push_back(PropertyColumnStats{"prop_p" + std::to_string(p), 10,
                                                     StatScalar::int64(0),
                                                     StatScalar::int64(static_cast<int64_t>(s)),
                                                     blob});
    m.ssts.push_back(std::move(d));
  }
  return m;
}

// Joins part(0) to part(n - 1), with the separator before each part but the first. With n = 3, a
// part that prints its index and ", " as separator, the result is "0, 1, 2"; n = 0 gives an empty
// string.
std::string repeat(size_t n, const std::function<std::string(size_t)>& part, const char* sep) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? sep : "") + part(i);
  return out;
}

}  // namespace

int main() {
  const PlannerStatistics st = corpus_stats();
  const std::vector<std::pair<const char*, std::string>> corpus = {
      {"unique lookup", "MATCH (n:Person) WHERE n.email = $e RETURN n.name"},
      {"filter + project",
       "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > 30 AND b.name STARTS WITH 'A' "
       "RETURN a.name, b.name, count(*) AS c ORDER BY c DESC LIMIT 10"},
      {"hash join", "MATCH (a:Person), (b:Item) WHERE a.city = b.city AND a.age < 40 RETURN a, b"},
      {"exists", "MATCH (a:Person) WHERE EXISTS { (a)-[:KNOWS]->(:Person) } RETURN a.name"},
      {"vector top-k",
       "MATCH (d:Doc) WHERE d.lang = 'en' RETURN d ORDER BY cosine_similarity(d.embedding, $q) "
       "DESC LIMIT 10"},
      {"edge count", "MATCH ()-[r:KNOWS]->() RETURN count(r)"},
      {"with + aggregate",
       "MATCH (n:Person) WITH n.city AS city, count(*) AS c WHERE c > 10 RETURN city, c"},
  };
  std::printf("%-24s %10s %12s %7s\n", "query", "lower us", "planned us", "rounds");
  // A query that fails to parse or lower prints its reason to stderr and a row of zeros here, and
  // the run goes on with the next one.
  for (const auto& [name, text] : corpus) {
    Timing t = plan_query(text, st);
    std::printf("%-24s %10.2f %12.2f %7zu\n", name, t.lower_us, t.total_us, t.rounds);
  }

  // Texts whose size comes from a count. In the 50-hop pattern part i names node i + 1, so the
  // nodes run from n0 to n50, and the RETURN of n50 holds only while the count stays 50.
  const std::vector<std::pair<const char*, std::string>> large = {
      {"200 UNION branches",
       repeat(200, [](size_t i) { return "MATCH (n:Person) WHERE n.x = " + std::to_string(i) + " RETURN n.name AS v"; },
              " UNION ")},
      {"50-hop pattern",
       "MATCH (n0:Person)" + repeat(50, [](size_t i) { return "-[:KNOWS]->(n" + std::to_string(i + 1) + ")"; }, "") +
           " RETURN n50.name"},
      {"10-way join",
       "MATCH " + repeat(10, [](size_t i) { return "(v" + std::to_string(i) + ":Person)"; }, ", ") +
           " WHERE " +
           repeat(9, [](size_t i) {
                    // Nine conditions chain the ten variables: i = 0 gives v0.k = v1.k and i = 8
                    // gives v8.k = v9.k, so each variable is tied to a neighbour.
                    return "v" + std::to_string(i) + ".k = v" + std::to_string(i + 1) + ".k";
                  }, " AND ") +
           " RETURN v0"},
      {"1000-item RETURN",
       "MATCH (n:Person) RETURN " + repeat(1000, [](size_t i) { return "n.p" + std::to_string(i) + " AS c" + std::to_string(i); }, ", ")},
  };
  for (const auto& [name, text] : large) {
    Timing t = plan_query(text, st);
    std::printf("%-24s %10.1f %12.1f %7zu\n", name, t.lower_us, t.total_us, t.rounds);
  }

  {
    // A NaN never equals its copy: every round differs, all 8 run.
    auto parsed = cypher::parse_query("MATCH (n:Person) WHERE n.x = 'a' RETURN n, 0.5 AS x");
    // Lowers a new plan per call because the optimiser consumes it, then overwrites the literal
    // 0.5 inside the plan with NaN. The literal has to stay the last RETURN item and the plan's
    // root a Project, or std::get throws.
    auto nan_plan = [&parsed] {
      auto p = lower::lower_statement(*parsed, true);
      auto& project = std::get<plan::Project>(p->op);
      std::get<cypher::Literal>(project.items.back().expr.kind).value = std::nan("");
      return std::move(*p);
    };
    size_t rounds = 0;
    optimize::optimize_plan(nan_plan(), st, {}, &rounds);
    // The lambda includes the lowering done by nan_plan, so this is comparable with the planned
    // column; the lowering column shows a dash.
    double us = micros([&] { sink = optimize::optimize_plan(nan_plan(), st, {}).index(); });
    std::printf("%-24s %10s %12.1f %7zu\n", "NaN literal", "-", us, rounds);
  }

  std::printf("\n%-28s %12s %14s\n", "gather_planner_statistics", "ms", "us per record");
  // The sizes separate the two factors: 250 x 20 and 1000 x 5 both make 5000 records, and 500 x 20
  // and 1000 x 10 both make 10000. Equal times per record within a pair mean the shape does not
  // matter.
  for (auto [ssts, props] : {std::pair<size_t, size_t>{250, 20}, {500, 20}, {1000, 20}, {1000, 10},
                             {1000, 5}}) {
    Manifest m = many_ssts(ssts, props);
    // The manifest is built outside the timed lambda, so only the gathering is measured.
    double us = micros([&] { sink = gather_planner_statistics(m).total_nodes; });
    std::printf("%5zu SSTs x %2zu properties    %12.2f %14.3f\n", ssts, props, us / 1000.0,
                us / static_cast<double>(ssts * props));
  }
  return 0;
}
