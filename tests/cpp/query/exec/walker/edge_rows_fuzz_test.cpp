// Random graphs (node and edge versions over several SSTs and the memtable,
// tombstones, ends never written, properties of mixed types on both ends
// and on the edges): an Aggregate or a projection whose filter, keys,
// arguments and items read the hop's ends and relationship by stored
// property must give what the same plan gives row by row, in the same
// order, on any number of threads.
#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/profile.h"
#include "query/exec/query_table.h"

namespace korvel::exec_testing {
namespace {

// A pass-through projection between every Aggregate, Project or TopN and
// the Filter or Expand under it, so that the Expand's rows are built.
void build_rows(plan::LogicalPlan& p) {
  // This stays null for any other kind of node, which then falls through to the walk over its
  // children at the end. The node a projection lands under is thus one of these three, and its
  // input is looked at through at most one Filter.
  plan::PlanPtr* input = nullptr;
  if (auto* a = p.get_if<plan::Aggregate>()) input = &a->input;
  if (auto* q = p.get_if<plan::Project>()) input = &q->input;
  if (auto* t = p.get_if<plan::TopN>()) input = &t->input;
  if (input != nullptr && *input) {
    const plan::LogicalPlan* in = input->get();
    if (const auto* f = in->get_if<plan::Filter>()) in = f->input.get();
    if (const auto* e = in->get_if<plan::Expand>()) {
      // The projection must name every variable the plan above may read: both ends, plus the
      // relationship where the pattern binds one. A name left out would be missing from the rows
      // above, and the two plans would differ for a reason that has nothing to do with the Expand.
      // The names are copied here, before the input they are read from is moved.
      std::vector<plan::ProjectionItem> items;
      for (const std::string* v : {&e->source, &e->target})
        items.push_back(plan::ProjectionItem{cypher::Expr{cypher::Variable{{*v, {}}}, {}}, *v});
      if (e->rel_variable)
        items.push_back(
            plan::ProjectionItem{cypher::Expr{cypher::Variable{{*e->rel_variable, {}}}, {}}, *e->rel_variable});
      plan::Project pass;
      pass.input = std::move(*input);
      pass.items = std::move(items);
      *input = plan::make_plan(std::move(pass));
      // Past the projection just put in.
      build_rows(*(*input)->get_if<plan::Project>()->input);
      // Recursing on the new projection itself would find a Project over a Filter or Expand again
      // and insert without end, so the walk goes on below it and leaves this node.
      return;
    }
  }
  for (plan::PlanPtr* c : plan::child_slots(p))
    if (c != nullptr && *c) build_rows(**c);
}

// Five draws in eight give a small integer; the others strain comparison and summing. Quarters are
// exact next to 1e15, but a sum past 2^51 has steps of 0.5, so 3e15 + 0.25 loses the quarter and
// the order of addition can show in the result. Two integers near 2^62 add up to at least 2^63,
// beyond int64_t, and 2^62, 2^62 + 1 and 2^62 + 2 all round to the same double.
PropertyValue mixed(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return PropertyValue(0.25 * static_cast<double>(rng() % 9) + 1e15 * static_cast<double>(rng() % 2));
    case 1: return PropertyValue(std::string(1, static_cast<char>('a' + rng() % 3)));
    case 2: return PropertyValue(int64_t{(int64_t{1} << 62)} + static_cast<int64_t>(rng() % 3));
    default: return PropertyValue(static_cast<int64_t>(rng() % 7));
  }
}

// Every choice is drawn from the one generator, so adding, dropping or reordering a draw changes
// the graphs of all seeds, and with them the counts that the test's closing checks rely on.
void build(std::mt19937_64& rng, QueryGraph& graph) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  const uint64_t n = 3 + pick(100);
  const int batches = 1 + static_cast<int>(pick(3));
  std::vector<EdgeSpec> written;
  for (int b = 0; b < batches; ++b) {
    std::vector<NodeSpec> nodes;
    for (uint64_t i = 1; i <= n; ++i) {
      // The first batch writes every node; later ones write about a third again, with fresh labels
      // and properties, as newer versions of the same ids.
      if (b > 0 && pick(3) != 0) continue;
      std::vector<std::string> labels;
      for (const char* l : {"P", "Q"})
        if (pick(2) == 0) labels.push_back(l);
      PropertyMap props;
      if (pick(5)) props.emplace("x", pick(3) ? PropertyValue(static_cast<int64_t>(pick(7))) : mixed(rng));
      if (pick(4)) props.emplace("y", PropertyValue(std::string(1, static_cast<char>('a' + pick(4)))));
      nodes.push_back(NodeSpec{i, std::move(labels), std::move(props)});
    }
    std::vector<EdgeSpec> edges;
    for (uint64_t k = pick(6 * n); k > 0; --k) {
      PropertyMap props;
      if (pick(4)) props.emplace("w", pick(3) ? PropertyValue(static_cast<int64_t>(pick(9))) : mixed(rng));
      // Sources are ids 1 to n, but targets run to n + 4, so some edges point at nodes that no
      // batch writes. With n = 3, targets 4 to 7 have no node.
      edges.push_back(EdgeSpec{pick(4) ? "R" : "S", 1 + pick(n), 1 + pick(n + 4), std::move(props)});
    }
    // Edges of all batches are kept, so the tombstone below can hit one written in an earlier
    // batch, possibly already flushed.
    written.insert(written.end(), edges.begin(), edges.end());
    graph.add(nodes, edges);
    if (pick(3) == 0) graph.tombstone(1 + pick(n));
    if (!written.empty() && pick(2) == 0) {
      const EdgeSpec& e = written[pick(written.size())];
      graph.tombstone_edge(e.type, e.from, e.to);
    }
    // One batch in four is not flushed, so it shares the memtable with the next batch or is still
    // there when the queries run.
    if (pick(4) != 0) graph.flush();
  }
  if (pick(3) == 0) graph.compact();
}

TEST(EdgeRowsRandom, EdgeRowsFoldProjectAndOrderAsBuiltRowsOnAnyNumberOfThreads) {
  const char* queries[] = {
      "MATCH (a)-[r:R]->(b) WHERE a.x < b.x RETURN count(*) AS c",
      "MATCH (a:P)-[r:R]->(b) RETURN a.y AS ay, b.y AS yb, count(*) AS c, sum(r.w) AS s, min(r.w) AS lo, "
      "max(b.x) AS hi",
      "MATCH (a)-[r:R|S]-(b:Q) WHERE r.w > 1 OR a.y = b.y RETURN b.y AS y, avg(r.w) AS m, count(DISTINCT a.x) AS d",
      "MATCH (a:Q)<-[r:S]-(b) RETURN a.x + b.x AS t, count(*) AS c, sum(a.x) AS s",
      "MATCH (a)-[r:R]->(b:P) WHERE r.w IS NULL RETURN a.x AS x, collect(DISTINCT b.y) AS ys, max(r.w) AS hi",
      "MATCH (a:P)-[r:R]->(b) RETURN r.w AS w, count(*) AS c, collect(a.y) AS ys, min(a.y) AS lo",
      "MATCH (a)-[:R]->(b) WHERE a.y <> b.y RETURN a.y AS y, sum(b.x) AS s, count(b.x) AS n",
      "MATCH (a:P)-[r:S]->(b) RETURN sum(r.w) AS s, avg(a.x) AS m, max(b.y) AS hi, count(DISTINCT r.w) AS d",
      "MATCH (a)-[r:R]->(b) WHERE r.w > a.x RETURN a.x AS x, b.y AS y, r.w AS w",
      "MATCH (a:Q)-[r:R|S]-(b) WHERE a.y = b.y RETURN a.x + r.w AS t, b.x AS x",
      "MATCH (a)<-[:R]-(b:P) RETURN a.y AS y, b.x * 2 AS x",
      "MATCH (a)-[r:R]->(b:Q) WHERE r.w < 5 RETURN b.y AS y, count(DISTINCT a) AS d, count(a) AS n, "
      "count(DISTINCT b) AS e",
      "MATCH (a)-[r:R]->(b) RETURN a.x AS x, r.w AS w ORDER BY r.w DESC, a.x LIMIT 7",
      "MATCH (a:P)-[r:R|S]-(b) WHERE a.y <> b.y RETURN b.x AS x, a.y AS y ORDER BY b.y, a.x DESC SKIP 3 LIMIT 5",
      "MATCH (a)<-[r:S]-(b:Q) RETURN a.x AS x, b.x AS bx ORDER BY a.x + r.w LIMIT 1000",
      "MATCH (a:Q)-[r:R]->(b) WHERE r.w > 0 RETURN b.y AS y ORDER BY a.y DESC, b.x LIMIT 1",
      // The relationship's one property alone, mixed kinds in the filter.
      "MATCH (a:P)-[r:R]->(b) RETURN avg(r.w) AS m, count(*) AS c, count(r.w) AS n, min(r.w) AS lo, max(r.w) AS hi",
      "MATCH (a)-[r:R]->(b:Q) WHERE r.w > 2 RETURN count(*) AS c, sum(r.w) AS s, collect(r.w) AS ws",
      "MATCH (a)-[r:S]->(b) WHERE r.w IS NULL OR r.w <> 'a' RETURN count(*) AS c, count(DISTINCT r.w) AS d",
  };
  // The counters are read first and compared as differences, so that counts left by earlier tests
  // in the same process do not help to pass the checks at the end.
  const uint64_t taken_before = recorded("walker::aggregate_over_edges");
  const uint64_t projected_before = recorded("walker::project_over_edges");
  const uint64_t one_pass_before = recorded("walker::aggregate_over_edges.one_pass");
  const uint64_t top_before = recorded("walker::project_top_over_edges");
  const uint64_t values_before = recorded("walker::aggregate_over_edges.values");
  for (uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed * 104729 + 7);
    QueryGraph graph;
    build(rng, graph);
    const Snapshot snapshot = graph.snapshot();
    for (const char* q : queries) {
      for (bool factorize : {false, true}) {
        SCOPED_TRACE(std::string(q) + (factorize ? " [factorised]" : " [walker]"));
        const plan::LogicalPlan fast = optimised(q, snapshot, factorize);
        // The plan is optimised a second time because build_rows changes it in place; apart from
        // the added projections the two start out the same.
        plan::LogicalPlan rows = optimised(q, snapshot, factorize);
        build_rows(rows);
        // The expected text is taken once, before a number of parts is set. The last argument asks
        // for rows in the order they came, so ties under ORDER BY and the order of groups must
        // agree too.
        const std::string want = run_plan(rows, snapshot, {}, factorize, true);
        for (size_t parts : {1, 2, 3, 5, 16}) {
          SCOPED_TRACE(parts);
          set_parts_for_testing(parts);
          EXPECT_EQ(run_plan(fast, snapshot, {}, factorize, true), want);
        }
        // The setting outlives the loop, so it is put back before the next plan's expected text is
        // computed. The check above is an EXPECT, not an ASSERT, so a mismatch still gets here.
        set_parts_for_testing(0);
      }
    }
  }
  // The edge rows answered most queries, and some took one pass after all.
  EXPECT_GT(recorded("walker::aggregate_over_edges") - taken_before, 1000u);
  // Equal answers alone would not show that a plan had stopped taking the edge rows, hence these
  // floors. There are 40 seeds, 19 queries, 2 executors and 5 part counts, or 7600 runs of the
  // fast plan; the four ORDER BY queries account for 1600 of them and the three plain projections
  // for 1200.
  EXPECT_GT(recorded("walker::project_over_edges") - projected_before, 500u);
  EXPECT_GT(recorded("walker::aggregate_over_edges.one_pass") - one_pass_before, 20u);
  EXPECT_GT(recorded("walker::project_top_over_edges") - top_before, 500u);
  EXPECT_GT(recorded("walker::aggregate_over_edges.values") - values_before, 100u);
}

}  // namespace
}  // namespace korvel::exec_testing
