// Random graphs over several SSTs and the memtable (self-loops, deleted
// nodes and edges, edges to nodes never written, labels and properties that
// change between versions): the EXISTS semi-join over one hop and the
// Aggregate counted per source must give what the rows give, on both
// executors, with the keys on either end of the hop.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/profile.h"
#include "korvel/query/exec/semi_join_expand.h"
#include "query_table.h"
#include "storage/scoped_env.h"

namespace korvel::exec_testing {
namespace {

cypher::Expr is_not_null(const std::string& name) {
  auto v = std::make_unique<cypher::Expr>(cypher::Expr{cypher::Variable{cypher::Ident{name, {}, false}}, {}});
  return cypher::Expr{cypher::IsNullExpr{std::move(v), true}, {}};
}

// A Filter on the hop's source above every Expand under a HashSemiJoin or
// an Aggregate: it passes every row, but neither shortcut takes the plan, so
// the rows are built.
void build_rows(plan::LogicalPlan& p, bool under_join) {
  if (auto* a = p.get_if<plan::Aggregate>(); a != nullptr)
    if (const auto* e = a->input->get_if<plan::Expand>()) {
      const std::string source = e->source;
      a->input = plan::make_plan(plan::Filter{std::move(a->input), is_not_null(source)});
    }
  if (auto* f = p.get_if<plan::Filter>(); f != nullptr && under_join)
    if (const auto* e = f->input->get_if<plan::Expand>()) {
      const std::string source = e->source;
      f->input = plan::make_plan(plan::Filter{std::move(f->input), is_not_null(source)});
      return;
    }
  if (auto* j = p.get_if<plan::HashSemiJoin>()) {
    build_rows(*j->left, under_join);
    if (const auto* e = j->right->get_if<plan::Expand>()) {
      const std::string source = e->source;
      j->right = plan::make_plan(plan::Filter{std::move(j->right), is_not_null(source)});
    } else {
      build_rows(*j->right, true);
    }
    return;
  }
  for (plan::PlanPtr* c : plan::child_slots(p))
    if (c != nullptr && *c) build_rows(**c, under_join);
}

bool any_semi_join_hop(const plan::LogicalPlan& p) {
  if (const auto* j = p.get_if<plan::HashSemiJoin>(); j != nullptr && walker::semi_join_hop(*j)) return true;
  for (const plan::LogicalPlan* c : plan::children(p))
    if (c != nullptr && any_semi_join_hop(*c)) return true;
  return false;
}

bool any_keyed(const plan::LogicalPlan& p) {
  if (const auto* a = p.get_if<plan::Aggregate>())
    if (const auto* e = a->input->get_if<plan::Expand>(); e != nullptr && walker::keyed_end(*a, *e) != nullptr) return true;
  for (const plan::LogicalPlan* c : plan::children(p))
    if (c != nullptr && any_keyed(*c)) return true;
  return false;
}

void build(std::mt19937_64& rng, QueryGraph& graph) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  const uint64_t n = 3 + pick(80);
  // Some graphs mix kinds in one property: floats, texts among integers.
  const bool floats = pick(4) == 0;
  const bool texts = pick(3) == 0;
  // One batch flushed leaves one SST per direction, read in one pass.
  const int batches = pick(3) == 0 ? 1 : 1 + static_cast<int>(pick(4));
  std::vector<EdgeSpec> written;
  for (int b = 0; b < batches; ++b) {
    std::vector<NodeSpec> nodes;
    for (uint64_t i = 1; i <= n; ++i) {
      if (b > 0 && pick(3) != 0) continue;
      std::vector<std::string> labels;
      for (const char* l : {"P", "Q"})
        if (pick(2) == 0) labels.push_back(l);
      PropertyMap props;
      if (pick(4)) {
        if (floats && pick(10) == 0) {
          // Floats group by value: 0.0 with -0.0, never by their bytes.
          const double floats[] = {0.0, -0.0, 1.0, 2.5};
          props.emplace("x", PropertyValue(floats[pick(4)]));
        } else if (texts && pick(6) == 0) {
          props.emplace("x", PropertyValue(std::string(1, static_cast<char>('0' + pick(7)))));
        } else {
          props.emplace("x", PropertyValue(static_cast<int64_t>(pick(7))));
        }
      }
      if (pick(4)) props.emplace("y", PropertyValue(std::string(1, static_cast<char>('a' + pick(4)))));
      nodes.push_back(NodeSpec{i, std::move(labels), std::move(props)});
    }
    std::vector<EdgeSpec> edges;
    // Sparse or dense: nodes without edges, and far nodes many enough to be
    // read by a scan.
    const uint64_t count = pick(2) == 0 ? pick(n / 2 + 1) : pick(4 * n);
    // Sources in one band per batch: SSTs whose key ranges are disjoint.
    const bool banded = pick(2) == 0;
    const uint64_t band = std::max<uint64_t>(1, n / static_cast<uint64_t>(batches));
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t from = banded ? std::min<uint64_t>(n, 1 + static_cast<uint64_t>(b) * band + pick(band)) : 1 + pick(n);
      const uint64_t to = pick(8) == 0 ? from : 1 + pick(n + 3);  // self-loops; a few never written
      edges.push_back(EdgeSpec{pick(3) ? "R" : "S", from, to, {}});
    }
    written.insert(written.end(), edges.begin(), edges.end());
    graph.add(nodes, edges);
    if (pick(3) == 0) graph.tombstone(1 + pick(n));
    if (!written.empty() && pick(2) == 0) {
      const EdgeSpec& e = written[pick(written.size())];
      graph.tombstone_edge(e.type, e.from, e.to);
    }
    if (pick(2) == 0) graph.flush();
  }
  // Nodes deleted after the edges' only flush: the pass still applies.
  if (pick(3) == 0) graph.tombstone(1 + pick(n));
}

uint64_t one_pass_reads() { return recorded("read::partners_in_one_pass.answered"); }

// Work cut into a fixed number of parts while it lives.
struct ForcedParts {
  explicit ForcedParts(size_t parts) { set_parts_for_testing(parts); }
  ~ForcedParts() { set_parts_for_testing(0); }
};

TEST(SemiJoinExpandRandom, OneHopShortcutsEqualRows) {
  const char* queries[] = {
      "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:R]->(b:Q) WHERE b.x > 2 } RETURN a._id AS i",
      "MATCH (a:P) WHERE EXISTS { (a)-[:R]->() } RETURN a._id AS i, a.y AS y",
      "MATCH (a:P) WHERE NOT EXISTS { (a)-[:R|S]-() } RETURN a._id AS i",
      "MATCH (a:Q) WHERE NOT EXISTS { MATCH (a)<-[:S]-(b) WHERE b.y = 'a' AND b.x < 5 } RETURN count(*) AS c",
      "MATCH (a:P) WHERE EXISTS { MATCH (a)-[]-(b:P:Q) WHERE b.y IS NULL } RETURN a._id AS i",
      "MATCH (a:P) WHERE a.x > 1 AND EXISTS { MATCH (a)-[:R]->(b) WHERE b.x > a.x } RETURN a._id AS i",
      "MATCH (a:P)-[:S]->(c) WHERE EXISTS { MATCH (a)-[:R]->(b) WHERE b.x >= 3 } RETURN a._id AS i, c._id AS j",
      // A filter that fails on some far node: the same error as the rows give.
      "MATCH (a:Q) WHERE EXISTS { MATCH (a)-[:R]->(b) WHERE b.x / (b.x - b.x) > 0 } RETURN a._id AS i",
      "MATCH (a:P)<-[:R]-(b) RETURN a.y AS y, count(b) AS c ORDER BY c DESC, y LIMIT 3",
      "MATCH (a:P)-[:R|S]-(b:Q) RETURN a.x AS x, count(*) AS c, count(a) AS d",
      "MATCH (a:Q)<-[]-(b:P) RETURN a._id AS i, count(*) AS c",
      "MATCH (a:P)-[:R]->(b) RETURN count(b) AS c",
      // Counts over EXISTS without rows; far filters read as columns.
      "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:R]->(b:Q) WHERE b.x > 2 } RETURN count(a) AS c, count(*) AS d",
      "MATCH (a) WHERE NOT EXISTS { MATCH (a)-[:S]->(b) WHERE b.y = 'b' OR b.x = 3 } RETURN count(*) AS c",
      "MATCH (a:Q) WHERE EXISTS { MATCH (a)<-[:R|S]-(b:P) WHERE b.x IN [1, 2, '3'] } RETURN count(a) AS c",
      // Groups that cannot reach the window are left out: ties at its
      // boundary, ascending counts, SKIP, several keys, unlabelled sources.
      "MATCH (a:P)<-[:R]-(b) RETURN a.x AS x, count(b) AS c ORDER BY c DESC LIMIT 2",
      "MATCH (a:P)<-[:R]-(b) RETURN a.x AS x, count(b) AS c ORDER BY c LIMIT 1",
      "MATCH (a)<-[:R|S]-(b) RETURN a.y AS y, count(*) AS c ORDER BY c DESC, y SKIP 1 LIMIT 2",
      "MATCH (a:Q)-[:S]->(b) RETURN a.x AS x, a.y AS y, count(b) AS c ORDER BY c DESC, x, y LIMIT 3",
      "MATCH (a:P)<-[:R]-(b) RETURN a.y AS y, count(b) AS c ORDER BY c DESC LIMIT 0",
      "MATCH (a:P)<-[:R]-(b:Q) RETURN a.x AS x, count(b) AS c ORDER BY c DESC, x LIMIT 2",
      // Many groups, few rows kept: exact counts beyond the first bounds.
      "MATCH (a:P)<-[:R|S]-(b) RETURN a.x AS x, a.y AS y, count(b) AS c ORDER BY c DESC LIMIT 1",
      "MATCH (a:Q)<-[:S]-(b:Q) RETURN a.y AS y, a.x AS x, count(*) AS c ORDER BY c DESC, x DESC SKIP 2 LIMIT 1",
      // Keys of the hop's target: counted from the target's side.
      "MATCH (b)-[:R]->(a:P) RETURN a.y, count(b) AS c ORDER BY c DESC, a.y LIMIT 2",
      "MATCH (b)-->(a:P) RETURN a.x AS x, count(*) AS c ORDER BY c DESC, x LIMIT 3",
      "MATCH (b:Q)<-[:R|S]-(a) RETURN a.y AS y, count(a) AS c ORDER BY c DESC LIMIT 1",
      "MATCH (b)-[:S]-(a:Q) RETURN a.x AS x, a.y AS y, count(b) AS c",
      "MATCH (b:P)-[:R]->(a) RETURN a._id AS i, count(*) AS c ORDER BY c, i LIMIT 4",
      "MATCH (b)-[:R]->(a:P:Q) RETURN a.y AS y, count(b) AS c ORDER BY c DESC, y LIMIT 2",
  };
  uint64_t semi = 0, keyed = 0, errors = 0;
  const uint64_t passes_before = one_pass_reads();
  const uint64_t several_before = recorded("read::partners_in_one_pass.several");
  const uint64_t columns_before = recorded("walker::aggregate_by_source.columns");
  const uint64_t widened_before = recorded("walker::aggregate_by_source.widened");
  const uint64_t reversed_before = recorded("walker::aggregate_by_source.reversed");
  const uint64_t cut_passes_before = recorded("read::partners_in_one_pass.parts");
  const uint64_t cut_degrees_before = recorded("read::degrees_in_one_pass.parts");
  const uint64_t cut_scans_before = recorded("read::scan_node_columns.parts");
  for (uint64_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed * 104729 + 11);
    // Small row groups on odd seeds: column scans then read many batches,
    // which threads fill in parts.
    const testing::ScopedEnv row_groups("KORVEL_NODE_SST_ROW_GROUP_ROWS",
                                        seed % 2 ? std::optional<std::string>("5") : std::nullopt);
    QueryGraph graph;
    build(rng, graph);
    const Snapshot snapshot = graph.snapshot();
    for (const char* q : queries) {
      std::string first;
      for (bool factorize : {false, true}) {
        SCOPED_TRACE(std::string(q) + (factorize ? " [factorised]" : " [walker]"));
        plan::LogicalPlan fast = optimised(q, snapshot, factorize);
        semi += any_semi_join_hop(fast);
        keyed += any_keyed(fast);
        plan::LogicalPlan rows = optimised(q, snapshot, factorize);
        build_rows(rows, false);
        ASSERT_FALSE(any_semi_join_hop(rows) || any_keyed(rows));
        std::string got;
        {
          const ForcedParts one(1);
          got = run_plan(fast, snapshot, {}, factorize, false);
        }
        // Sources counted in runs on threads of their own: the same answer
        // whatever the number of runs, more runs than sources included.
        for (size_t parts : {2, 3, 7}) {
          const ForcedParts forced(parts);
          EXPECT_EQ(got, run_plan(fast, snapshot, {}, factorize, false)) << parts << " parts";
        }
        errors += got.starts_with("error:");
        EXPECT_EQ(got, run_plan(rows, snapshot, {}, factorize, false));
        // The subquery run per row, as lowering leaves it.
        EXPECT_EQ(got, run_query(q, snapshot, {}, factorize, false));
        if (factorize) {
          EXPECT_EQ(got, first);
        }
        first = got;
      }
    }
  }
  // The shortcuts met their cases.
  EXPECT_GT(semi, 100u);
  EXPECT_GT(keyed, 100u);
  EXPECT_GT(errors, 10u);
  EXPECT_GT(one_pass_reads() - passes_before, 50u);
  EXPECT_GT(recorded("read::partners_in_one_pass.several") - several_before, 10u);
  EXPECT_GT(recorded("walker::aggregate_by_source.columns") - columns_before, 50u);
  // Exact counts taken beyond the first groups the bounds picked.
  EXPECT_GT(recorded("walker::aggregate_by_source.widened") - widened_before, 10u);
  EXPECT_GT(recorded("walker::aggregate_by_source.reversed") - reversed_before, 50u);
  EXPECT_GT(recorded("read::partners_in_one_pass.parts") - cut_passes_before, 50u);
  EXPECT_GT(recorded("read::degrees_in_one_pass.parts") - cut_degrees_before, 50u);
  EXPECT_GT(recorded("read::scan_node_columns.parts") - cut_scans_before, 50u);
}

// count(DISTINCT a) over a filtered hop, planned as a semi-join on a, and
// counts per node under a filter on the count, answered from per-node
// counts: what the rows give, near misses and failing filters included.
TEST(SemiJoinExpandRandom, HopExistenceCountsEqualRows) {
  const char* queries[] = {
      "MATCH (a:P)-[:R]->(b) WHERE b.x > 2 RETURN count(DISTINCT a) AS c",
      "MATCH (a:P)-[:R|S]-(b:Q) WHERE b.y = 'a' RETURN count(DISTINCT a) AS c, count(DISTINCT a) AS d",
      "MATCH (a)<-[:S]-(b) RETURN count(DISTINCT a) AS c",
      "MATCH (a:Q)-[:R]->(b) WHERE a.x < 4 AND b.x IN [1, 2] RETURN count(DISTINCT a) AS c",
      "MATCH (a:P)-[:R]->(b) WHERE b.x / (b.x - 2) > 0 RETURN count(DISTINCT a) AS c",
      "MATCH (a:P)-[:R]->(b) WHERE b.x > a.x RETURN count(DISTINCT a) AS c",
      "MATCH (a:P)-[:R]->(b) WITH b, count(*) AS c WHERE c > 1 RETURN count(b) AS n",
      "MATCH (a:P)-[:R]->(b:Q) WITH b AS m, count(a) AS c WHERE c >= 2 RETURN m._id AS i, c",
      "MATCH (a)-[:R|S]-(b) WITH a, count(b) AS c WHERE c % 2 = 1 RETURN a._id AS i, c",
      "MATCH (a:Q)<-[:S]-(b) WITH b, count(*) AS c WHERE 6 / (c - 2) > 1 RETURN count(*) AS n",
      "MATCH (a)-[:R]->(b) WITH b, count(*) AS c WHERE c > b.x RETURN count(*) AS n",
      "MATCH (a)-[:R]->(b) WITH b, count(DISTINCT a) AS c WHERE c > 1 RETURN count(*) AS n",
  };
  uint64_t semi = 0, errors = 0;
  const uint64_t answered_before = recorded("walker::counted_groups_passing.answered");
  for (uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed * 7919 + 5);
    QueryGraph graph;
    build(rng, graph);
    const Snapshot snapshot = graph.snapshot();
    for (const char* q : queries) {
      for (bool factorize : {false, true}) {
        SCOPED_TRACE(std::string(q) + (factorize ? " [factorised]" : " [walker]"));
        plan::LogicalPlan fast = optimised(q, snapshot, factorize);
        semi += any_semi_join_hop(fast);
        plan::LogicalPlan rows = optimised(q, snapshot, factorize);
        build_rows(rows, false);
        const std::string got = run_plan(fast, snapshot, {}, factorize, false);
        errors += got.starts_with("error:");
        EXPECT_EQ(got, run_plan(rows, snapshot, {}, factorize, false));
        EXPECT_EQ(got, run_query(q, snapshot, {}, factorize, false));
      }
    }
  }
  EXPECT_GT(semi, 300u);
  EXPECT_GT(errors, 20u);
  EXPECT_GT(recorded("walker::counted_groups_passing.answered") - answered_before, 200u);
}

// Sources with many partners and a far filter few pass: EXISTS probes a
// source's partners a few at a time and holds back the rest, enough of
// them that the held-back partners are probed while the pass still runs.
TEST(SemiJoinExpandRandom, ExistsOverManyPartnersEqualsRows) {
  const char* queries[] = {
      "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:R]->(b:P) WHERE b.x > 5 } RETURN count(a) AS c",
      "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:R]->(b) WHERE b.x = 6 } RETURN a._id AS i",
      "MATCH (a:P) WHERE NOT EXISTS { MATCH (a)-[:R]->(b:P) WHERE b.x > 5 } RETURN count(*) AS c",
  };
  for (uint64_t seed = 0; seed < 2; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed + 7);
    constexpr uint64_t n = 6000;
    std::vector<NodeSpec> nodes;
    std::vector<EdgeSpec> edges;
    for (uint64_t i = 1; i <= n; ++i) {
      PropertyMap props;
      props.emplace("x", PropertyValue(static_cast<int64_t>(rng() % 7)));
      nodes.push_back(NodeSpec{i, {"P"}, std::move(props)});
      // Up to 24 partners, a few never written; repeats allowed.
      for (uint64_t k = rng() % 25; k > 0; --k) edges.push_back(EdgeSpec{"R", i, 1 + rng() % (n + 5), {}});
    }
    QueryGraph graph;
    graph.add(nodes, edges);
    graph.flush();
    const Snapshot snapshot = graph.snapshot();
    const uint64_t passes_before = one_pass_reads();
    for (const char* q : queries) {
      for (bool factorize : {false, true}) {
        SCOPED_TRACE(std::string(q) + (factorize ? " [factorised]" : " [walker]"));
        plan::LogicalPlan fast = optimised(q, snapshot, factorize);
        ASSERT_TRUE(any_semi_join_hop(fast));
        plan::LogicalPlan rows = optimised(q, snapshot, factorize);
        build_rows(rows, false);
        const std::string want = run_plan(rows, snapshot, {}, factorize, false);
        ASSERT_FALSE(want.starts_with("error:")) << want;
        for (size_t parts : {1, 2, 3, 7}) {
          const ForcedParts forced(parts);
          EXPECT_EQ(want, run_plan(fast, snapshot, {}, factorize, false)) << parts << " parts";
        }
      }
    }
    EXPECT_GT(one_pass_reads() - passes_before, 0u);
  }
}

}  // namespace
}  // namespace korvel::exec_testing
