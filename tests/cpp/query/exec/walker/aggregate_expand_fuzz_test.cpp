// Random graphs whose node versions spread over several SSTs and the
// memtable (updates that drop properties, label changes, deletions, edges
// to nodes never written): the one-hop fold, by far-node lookups or by the
// scan merged by id, and the scan shortcuts for filters and counts must
// give what the same plan gives row by row.
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <set>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/profile.h"
#include "korvel/query/exec/walker/aggregate_expand.h"
#include "korvel/storage/read/edges/partner_pass.h"
#include "query/exec/query_table.h"

namespace korvel::exec_testing {
namespace {

// A pass-all Filter between every Aggregate and the Expand under it (or the
// filter on its far node), so the Expand's rows are built.
void build_rows(plan::LogicalPlan& p) {
  const auto over_expand = [](const plan::LogicalPlan& in) {
    const auto* f = in.get_if<plan::Filter>();
    return in.is<plan::Expand>() || (f != nullptr && f->input->is<plan::Expand>());
  };
  if (auto* a = p.get_if<plan::Aggregate>(); a != nullptr && over_expand(*a->input)) {
    cypher::Expr yes{cypher::Literal{true}, {}};
    a->input = plan::make_plan(plan::Filter{std::move(a->input), std::move(yes)});
  }
  for (plan::PlanPtr* c : plan::child_slots(p))
    if (c != nullptr && *c) build_rows(**c);
}

// Every Filter's predicate as `(p) AND true`, which passes the same rows but
// which no integer-comparison shortcut takes: the evaluator decides each row.
void evaluate_filters(plan::LogicalPlan& p) {
  if (auto* f = p.get_if<plan::Filter>()) {
    cypher::Expr yes{cypher::Literal{true}, {}};
    const Span span = f->predicate.span;
    f->predicate = cypher::Expr{cypher::BinaryExpr{cypher::BinaryOp::And,
                                                   std::make_unique<cypher::Expr>(std::move(f->predicate)),
                                                   std::make_unique<cypher::Expr>(std::move(yes))},
                                span};
  }
  for (plan::PlanPtr* c : plan::child_slots(p))
    if (c != nullptr && *c) evaluate_filters(**c);
}

// A pass-all Filter over every scan a TopN reads, so the scan's rows are
// built and the sort keys evaluated on them.
void sort_rows(plan::LogicalPlan& p) {
  if (auto* t = p.get_if<plan::TopN>(); t != nullptr && t->input->is<plan::NodeScan>()) {
    cypher::Expr yes{cypher::Literal{true}, {}};
    t->input = plan::make_plan(plan::Filter{std::move(t->input), std::move(yes)});
  }
  for (plan::PlanPtr* c : plan::child_slots(p))
    if (c != nullptr && *c) sort_rows(**c);
}

const char* kLabels[] = {"H", "P", "Q"};

struct Built {
  std::set<uint64_t> hub_targets;  // of the R edges from node 1, the one H
};

Built build(std::mt19937_64& rng, QueryGraph& graph) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  Built out;
  const uint64_t n = 4 + pick(90);
  const int batches = 1 + static_cast<int>(pick(4));
  for (int b = 0; b < batches; ++b) {
    std::vector<NodeSpec> nodes;
    for (uint64_t i = 1; i <= n; ++i) {
      if (b > 0 && pick(3) != 0) continue;
      std::vector<std::string> labels;
      if (i == 1) labels.push_back("H");
      for (const char* l : {kLabels[1], kLabels[2]})
        if (pick(3) == 0) labels.push_back(l);
      PropertyMap props;
      // Mostly integers; now and then a float, a text or a large integer,
      // so one property holds values of several types.
      if (pick(4)) {
        switch (pick(8)) {
          case 0: props.emplace("x", PropertyValue(static_cast<double>(pick(7)) + 0.5)); break;
          case 1: props.emplace("x", PropertyValue(std::string(1, static_cast<char>('0' + pick(7))))); break;
          case 2: props.emplace("x", PropertyValue(int64_t{(int64_t{1} << 53) + 1} - static_cast<int64_t>(pick(3)))); break;
          default: props.emplace("x", PropertyValue(static_cast<int64_t>(pick(7)))); break;
        }
      }
      if (pick(4)) props.emplace("y", PropertyValue(std::string(1, static_cast<char>('a' + pick(5)))));
      nodes.push_back(NodeSpec{i, std::move(labels), std::move(props)});
    }
    std::vector<EdgeSpec> edges;
    // Few far nodes, or a large share of them: both sides of the routes.
    const uint64_t hub_edges = pick(2) == 0 ? pick(3) : pick(n + 1);
    for (uint64_t k = 0; k < hub_edges; ++k) {
      const uint64_t to = 1 + pick(n + 3);  // a few never written
      edges.push_back(EdgeSpec{"R", 1, to, {}});
      out.hub_targets.insert(to);
    }
    for (uint64_t k = pick(n); k > 0; --k)
      edges.push_back(EdgeSpec{pick(2) ? "R" : "S", 1 + pick(n), 1 + pick(n), {}});
    graph.add(nodes, edges);
    if (pick(3) == 0) graph.tombstone(2 + pick(n - 1));
    if (pick(2) == 0) graph.flush();
  }
  // Now and then every version merged into one SST: the column scans then
  // read that one source's kept rows alone.
  if (pick(3) == 0) graph.compact();
  return out;
}

// Whether the node versions sit in one SST and nothing newer.
bool one_node_source(const Snapshot& snapshot) {
  size_t ssts = 0;
  for (const SstDescriptor& d : snapshot.manifest().ssts) ssts += d.kind == SstKind::Nodes;
  return ssts == 1 && snapshot.memtable_len() == 0 && snapshot.staged_len() == 0;
}

TEST(AggregateExpandRandom, FoldAndScanShortcutsEqualRowByRow) {
  const char* queries[] = {
      "MATCH (a:H)-[:R]->(b) RETURN b.y AS y, count(*) AS c, sum(b.x) AS s, min(b.x) AS lo, max(b.y) AS hi",
      "MATCH (a:H)-[:R]->(b:P) RETURN b.x AS x, count(*) AS c, count(DISTINCT b.y) AS d",
      "MATCH (a:H)-[:R]->(b) WHERE a.x > 2 RETURN b.y AS y, count(*) AS c",
      "MATCH (a)-[:R|S]-(b:Q) RETURN b.y AS y, b._id AS i, count(b) AS c",
      "MATCH (a:H)-[:R]->(b) RETURN toUpper(b.y) AS y, count(*) AS c",
      "MATCH (a:P) WHERE a.x >= 3 RETURN count(*) AS c",
      "MATCH (a) WHERE a.y < 'c' OR a.x = 1 RETURN a.y AS y, a.x AS x",
      "MATCH (a:H)-[:R]->(b) WHERE 2 < a.x RETURN b.y AS y, count(*) AS c",
      "MATCH (a)-[:R]->(b) WHERE a.x <= 3 RETURN b.y AS y, count(*) AS c",
      "MATCH (a) WHERE a.x = 4 RETURN count(*) AS c",
      "MATCH (a:Q) WHERE a.x <> 4 RETURN a._id AS i, a.x AS x",
      "MATCH (a) WHERE 9007199254740992 >= a.x RETURN count(*) AS c",
      "MATCH (a:P) WHERE a.x > 2 RETURN a.x AS x ORDER BY x DESC LIMIT 3",
      "MATCH (a:P)-[:R]->(b:Q) WHERE a.y >= 'b' RETURN b.x AS x, count(*) AS c",
      "MATCH (a:Q)-[:R|S]->(b:P) RETURN b._id AS i, b.y AS y, count(*) AS c",
      // Two hops: the second folds from the first's far nodes, weighted.
      "MATCH (a:H)-[:R]->(b)-[:R]->(c) RETURN count(*) AS c",
      "MATCH (a)-[:R|S]->(b:P)-[:S|R]->(c) WHERE a.x > 1 AND c.x < 4 RETURN count(*) AS c, count(DISTINCT c) AS d",
      "MATCH (a)<-[:R]-(b)<-[:R]-(c:Q) WHERE c.y >= 'b' RETURN c.y AS y, count(*) AS n, count(c.x) AS k",
      "MATCH (a:P)-[:R]->(b) WHERE b.x <> 2 MATCH (b)-[:S]-(c) RETURN count(*) AS c, count(b) AS d",
      "MATCH (a)-[]->(b)-[]->(c:P) WHERE a.y <> 'c' RETURN count(*) AS c",
      "MATCH (a)-[:R]-(b)-[:R]->(c) RETURN c.x AS x, count(*) AS c",
      "MATCH (a:Q)-[r:R]->(b)-[s:R]->(c) WHERE r <> s AND c.x = 1 RETURN count(*) AS c",
      // Ends compared cell to cell, mixed kinds and missing values included.
      "MATCH (a)-[:R]->(b) WHERE a.x = b.x RETURN count(*) AS c",
      "MATCH (a)-[:R|S]->(b:P) WHERE a.y < b.y RETURN b.y AS y, count(*) AS c",
      "MATCH (a)<-[:R]-(b) WHERE b.x >= a.x RETURN count(*) AS c",
      "MATCH (a:Q)-[:S]-(b) WHERE a.x <> b.x RETURN count(*) AS c",
      // Counts over an OPTIONAL MATCH, taken per source.
      "MATCH (a:P) WHERE a.x > 1 OPTIONAL MATCH (a)-[:R]->(b:Q) WHERE b.y <> 'c' "
      "RETURN count(*) AS c, count(b) AS d, count(a) AS e",
      "MATCH (a) OPTIONAL MATCH (a)<-[:R|S]-(b) RETURN count(b) AS d, count(*) AS c",
      "MATCH (a:H) OPTIONAL MATCH (a)-[:R]-(b:P) WHERE b.x = 1 RETURN count(*) AS c",
      // Distinct far nodes per group of source keys.
      "MATCH (a)-[:R]->(b) RETURN a.x AS x, count(DISTINCT b) AS d, count(*) AS c",
      "MATCH (a:P)-[:R|S]-(b:Q) WHERE a.y <> 'b' RETURN a.y AS y, a.x AS x, count(DISTINCT b) AS d, count(b) AS e",
      "MATCH (a)<-[:S]-(b:P) RETURN a.y AS y, count(DISTINCT b) AS d, count(a) AS c",
      // Counts of a hop's rows from the stored degrees.
      "MATCH ()-[r:R]->() RETURN count(r) AS c",
      "MATCH (a:P)-[:R|S]->(b:Q) RETURN count(*) AS c",
      "MATCH (a)<-[:S]-(b) WHERE a.x > 2 RETURN count(*) AS c, count(b) AS d",
      "MATCH (a:H)-[:R]->(b:P) RETURN count(*) AS c",
  };
  const uint64_t chained_before = recorded("walker::aggregate_over_two_hops.folded");
  const uint64_t optional_before = recorded("walker::count_optional_hop");
  const uint64_t distinct_before = recorded("walker::count_distinct_far_by_source");
  const uint64_t degrees_before = recorded("walker::count_hop_by_degrees");
  uint64_t scanned = 0, looked_up = 0, one_source = 0;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed * 7919 + 3);
    QueryGraph graph;
    const Built built = build(rng, graph);
    const Snapshot snapshot = graph.snapshot();
    if (!built.hub_targets.empty())
      ++(walker::scan_far_nodes(snapshot, built.hub_targets.size()) ? scanned : looked_up);
    one_source += one_node_source(snapshot);
    for (const char* q : queries) {
      for (bool factorize : {false, true}) {
        SCOPED_TRACE(std::string(q) + (factorize ? " [factorised]" : " [walker]"));
        plan::LogicalPlan fast = optimised(q, snapshot, factorize);
        plan::LogicalPlan rows = optimised(q, snapshot, factorize);
        build_rows(rows);
        evaluate_filters(rows);
        EXPECT_EQ(run_plan(fast, snapshot, {}, factorize, false), run_plan(rows, snapshot, {}, factorize, false));
      }
    }
  }
  EXPECT_GT(recorded("walker::aggregate_over_two_hops.folded") - chained_before, 100u);
  EXPECT_GT(recorded("walker::count_optional_hop") - optional_before, 100u);
  EXPECT_GT(recorded("walker::count_distinct_far_by_source") - distinct_before, 30u);
  EXPECT_GT(recorded("walker::count_hop_by_degrees") - degrees_before, 10u);
  // Both routes of the fold met their cases.
  EXPECT_GT(scanned, 3u);
  EXPECT_GT(looked_up, 3u);
  EXPECT_GT(one_source, 3u);
}

// ORDER BY ... LIMIT straight over a labelled scan reads typed key columns
// into a bounded heap: the same rows, in the same order, as sorting the
// scan's rows, whatever the versions, missing values and mixed types.
TEST(AggregateExpandRandom, ScanTopNEqualsSortedRows) {
  const char* queries[] = {
      "MATCH (a:P) RETURN a.y AS y, a.x AS x ORDER BY a.x DESC, a.y LIMIT 3",
      "MATCH (a:P) RETURN a.y AS y, a.x AS x ORDER BY a.x, a.y DESC LIMIT 5",
      "MATCH (a:Q) RETURN a._id AS i, a.y AS y ORDER BY a.y LIMIT 4",
      "MATCH (a:Q) RETURN a ORDER BY a.x DESC LIMIT 2",
      "MATCH (a:P) RETURN a.x AS x ORDER BY a.x LIMIT 0",
      "MATCH (a:P) RETURN a.x AS x, a.y AS y ORDER BY a.y, a.x LIMIT 1000",
      "MATCH (a:Q) RETURN a.x AS x, a.y AS y ORDER BY a.x DESC, a.y DESC SKIP 2 LIMIT 3",
      "MATCH (a:H) RETURN a.x AS x ORDER BY a.x SKIP 1 LIMIT 1",
      "MATCH (a:P) WHERE a.x > 2 RETURN a.x AS x, a.y AS y ORDER BY a.y DESC, a.x LIMIT 3",
  };
  uint64_t one_source = 0;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed * 6151 + 11);
    QueryGraph graph;
    build(rng, graph);
    const Snapshot snapshot = graph.snapshot();
    one_source += one_node_source(snapshot);
    for (const char* q : queries) {
      for (bool factorize : {false, true}) {
        SCOPED_TRACE(std::string(q) + (factorize ? " [factorised]" : " [walker]"));
        plan::LogicalPlan fast = optimised(q, snapshot, factorize);
        plan::LogicalPlan rows = optimised(q, snapshot, factorize);
        sort_rows(rows);
        const auto want = run_plan(rows, snapshot, {}, false, false);
        EXPECT_EQ(run_plan(fast, snapshot, {}, factorize, false), want);
      }
    }
  }
  EXPECT_GT(one_source, 3u);
}

// Graphs for the fold on several threads: edges of a type stored in one
// SST or in SSTs of disjoint key bands (read in one pass, a piece per
// thread) or left in the memtable, tombstoned edges and nodes, far nodes
// never written, and float values whose sums depend on the row order.
void build_for_parts(std::mt19937_64& rng, QueryGraph& graph) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  const uint64_t n = 3 + pick(120);
  const int batches = 1 + static_cast<int>(pick(3));
  const uint64_t band = std::max<uint64_t>(1, n / static_cast<uint64_t>(batches));
  const bool banded = pick(3) != 0;
  std::vector<EdgeSpec> written;
  for (int b = 0; b < batches; ++b) {
    std::vector<NodeSpec> nodes;
    for (uint64_t i = 1; i <= n; ++i) {
      if (b > 0 && pick(3) != 0) continue;
      std::vector<std::string> labels;
      for (const char* l : {"P", "Q"})
        if (pick(2) == 0) labels.push_back(l);
      PropertyMap props;
      if (pick(5)) {
        switch (pick(6)) {
          case 0: props.emplace("x", PropertyValue(0.1 * static_cast<double>(pick(9)) + 1e15 * static_cast<double>(pick(2)))); break;
          case 1: props.emplace("x", PropertyValue(pick(2) ? 0.0 : -0.0)); break;
          case 2: props.emplace("x", PropertyValue(std::string(1, static_cast<char>('0' + pick(5))))); break;
          default: props.emplace("x", PropertyValue(static_cast<int64_t>(pick(9)))); break;
        }
      }
      if (pick(4)) props.emplace("y", PropertyValue(std::string(1, static_cast<char>('a' + pick(4)))));
      nodes.push_back(NodeSpec{i, std::move(labels), std::move(props)});
    }
    std::vector<EdgeSpec> edges;
    for (uint64_t k = pick(6 * n); k > 0; --k) {
      const uint64_t from = banded ? std::min<uint64_t>(n, 1 + static_cast<uint64_t>(b) * band + pick(band)) : 1 + pick(n);
      edges.push_back(EdgeSpec{pick(4) ? "R" : "S", from, 1 + pick(n + 4), {}});
    }
    written.insert(written.end(), edges.begin(), edges.end());
    graph.add(nodes, edges);
    if (pick(3) == 0) graph.tombstone(1 + pick(n));
    if (!written.empty() && pick(2) == 0) {
      const EdgeSpec& e = written[pick(written.size())];
      graph.tombstone_edge(e.type, e.from, e.to);
    }
    if (pick(4) != 0) graph.flush();
  }
  if (pick(3) == 0) graph.compact();
  // Node versions newer than the edges' SSTs.
  if (pick(3) == 0) graph.add({NodeSpec{1 + pick(n), {"P"}, {{"x", PropertyValue(0.7)}}}});
}

// The fold reads and counts on any number of threads, its far nodes spread
// over few owners or many: the rows, their order of groups and every float
// sum are what one thread gives, and the rows are those built row by row.
TEST(AggregateExpandRandom, FoldGivesOneThreadsRowsOnAnyNumberOfThreads) {
  const char* queries[] = {
      "MATCH (a)-[:R]->(b) RETURN b.y AS y, count(*) AS c, sum(b.x) AS s, avg(b.x) AS m, min(b.x) AS lo, max(b.x) AS hi",
      "MATCH (a:P)-[:R]->(b) RETURN b.y AS y, count(*) AS c",
      "MATCH (a:P)-[:R]->(b:Q) WHERE a.x > 2 RETURN b.x AS x, count(*) AS c, sum(b.x) AS s",
      "MATCH (a)<-[:R]-(b:P) RETURN b.y AS y, sum(b.x) AS s, count(DISTINCT b.x) AS d",
      "MATCH (a:Q)-[:R|S]->(b) RETURN b.y AS y, avg(b.x) AS m, max(b.y) AS hi",
      "MATCH (a)-[:S]-(b) RETURN b.x AS x, count(b) AS c",
      "MATCH (a:P)-[:R]->(b) RETURN b._id AS i, count(*) AS c, min(b.x) AS lo",
      "MATCH (a)-[:R]->(b) RETURN sum(b.x) AS s, count(*) AS c",
      "MATCH (a)-[:R]->(b) RETURN toUpper(b.y) AS y, sum(b.x) AS s",
      "MATCH (a:P)-[:R]->(b) RETURN b.y AS y, collect(b.x) AS xs",
      // Counts alone: keys of 0.0 and -0.0, null keys, far filters.
      "MATCH (a:P)-[:R]->(b) RETURN b.x AS x, count(*) AS c",
      "MATCH (a)-[:R|S]->(b:Q) RETURN b.y AS y, count(b) AS c, count(DISTINCT b.x) AS d",
      "MATCH (a:P)-[:R]->(b) WHERE a.x > 2 RETURN b.y AS y, count(*) AS c",
      "MATCH (a)<-[:R]-(b:P) WHERE b.y > 'a' RETURN b.y AS y, b._id AS i, count(a) AS c",
      "MATCH (a:Q)-[:R]->(b) RETURN count(*) AS c, count(b.x) AS n",
  };
  const uint64_t passes_before = recorded("walker::aggregate_over_expand.one_pass");
  const uint64_t unordered_before = recorded("walker::aggregate_over_expand.unordered");
  for (uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed * 15485863 + 5);
    QueryGraph graph;
    build_for_parts(rng, graph);
    const Snapshot snapshot = graph.snapshot();
    for (const char* q : queries) {
      for (bool factorize : {false, true}) {
        SCOPED_TRACE(std::string(q) + (factorize ? " [factorised]" : " [walker]"));
        const plan::LogicalPlan fast = optimised(q, snapshot, factorize);
        plan::LogicalPlan rows = optimised(q, snapshot, factorize);
        build_rows(rows);
        set_parts_for_testing(1);
        const std::string want = run_plan(fast, snapshot, {}, factorize, true);
        const std::string built_rows = run_plan(rows, snapshot, {}, factorize, false);
        // Few far nodes to an owner: many owners to a thread.
        const std::pair<uint64_t, std::vector<size_t>> routes[] = {{0, {2, 3, 5, 16}}, {1, {1, 3}}, {3, {2}}};
        for (const auto& [per_owner, threads] : routes) {
          SCOPED_TRACE(per_owner);
          walker::set_far_per_owner_for_testing(per_owner);
          for (size_t parts : threads) {
            SCOPED_TRACE(parts);
            set_parts_for_testing(parts);
            EXPECT_EQ(run_plan(fast, snapshot, {}, factorize, true), want);
            if (per_owner != 0) {
              EXPECT_EQ(run_plan(fast, snapshot, {}, factorize, false), built_rows);
            }
          }
        }
        walker::set_far_per_owner_for_testing(0);
        set_parts_for_testing(0);
      }
    }
  }
  // The one-pass read and the counts out of row order met their cases.
  EXPECT_GT(recorded("walker::aggregate_over_expand.one_pass") - passes_before, 100u);
  EXPECT_GT(recorded("walker::aggregate_over_expand.unordered") - unordered_before, 100u);
}

// Counts over many owners take the far nodes out of row order, yet a group
// keyed by a zero shows the sign its first row has, as the rows do, for
// keys alone and inside lists, over stored and memtable far nodes.
TEST(AggregateExpandRandom, ZeroKeysKeepTheirFirstRowsSignOverManyOwners) {
  const char* queries[] = {
      "MATCH (a:P)-[:R]->(b) RETURN b.x AS x, count(*) AS c",
      "MATCH (a:P)-[:R]->(b) RETURN [b.x] AS x, count(b) AS c",
      "MATCH (a:P)-[:R]->(b) RETURN {k: b.x} AS x, count(*) AS c",
  };
  for (uint64_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed * 104729 + 17);
    QueryGraph graph;
    const uint64_t n = 20 + rng() % 200;
    std::vector<NodeSpec> nodes;
    std::vector<EdgeSpec> edges;
    for (uint64_t i = 1; i <= n; ++i) {
      nodes.push_back(NodeSpec{i, {"P"}, {{"x", PropertyValue(rng() % 2 ? 0.0 : -0.0)}}});
      for (int k = 0; k < 3; ++k) edges.push_back(EdgeSpec{"R", i, 1 + rng() % n, {}});
    }
    graph.add(nodes, edges);
    graph.flush();
    // Newer versions of some far nodes left in the memtable.
    if (seed % 2 == 1) {
      std::vector<NodeSpec> later;
      for (uint64_t i = 1; i <= n; i += 1 + rng() % 3)
        later.push_back(NodeSpec{i, {"P"}, {{"x", PropertyValue(rng() % 2 ? 0.0 : -0.0)}}});
      graph.add(later);
    }
    const Snapshot snapshot = graph.snapshot();
    for (const char* q : queries) {
      for (bool factorize : {false, true}) {
        SCOPED_TRACE(std::string(q) + (factorize ? " [factorised]" : " [walker]"));
        // The hop as written, not turned to count from the far side.
        const plan::LogicalPlan fast = optimised(q, snapshot, factorize, false);
        plan::LogicalPlan rows = optimised(q, snapshot, factorize, false);
        build_rows(rows);
        const std::string want = run_plan(rows, snapshot, {}, factorize, true);
        walker::set_far_per_owner_for_testing(1);
        EXPECT_EQ(run_plan(fast, snapshot, {}, factorize, true), want);
        walker::set_far_per_owner_for_testing(0);
      }
    }
  }
}

// The pieces of one pass, taken in order, visit what the whole pass visits,
// over one SST or several of disjoint key bands, for any number of pieces.
TEST(PartnerPassPieces, PiecesInOrderVisitWhatOnePassVisits) {
  using Visit = std::pair<size_t, std::vector<NodeId>>;
  uint64_t compared = 0;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed * 7727 + 1);
    QueryGraph graph;
    build_for_parts(rng, graph);
    const Snapshot snapshot = graph.snapshot();
    // Every other node id, ascending, and some never written.
    std::vector<NodeId> anchors;
    for (uint64_t n = 1 + rng() % 2; n < 130; n += 1 + rng() % 3) anchors.push_back(node_n(n));
    std::sort(anchors.begin(), anchors.end());
    for (EdgeDirection dir : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      std::vector<Visit> whole;
      auto one = read::partners_in_one_pass(snapshot, "R", dir, anchors, nullptr, [&](size_t a, std::span<const NodeId> p) {
        whole.emplace_back(a, std::vector<NodeId>(p.begin(), p.end()));
        return true;
      });
      ASSERT_TRUE(one) << one.error().to_string();
      for (size_t parts : {1, 2, 3, 7, 64}) {
        SCOPED_TRACE(parts);
        set_parts_for_testing(parts);
        std::vector<std::vector<Visit>> pieces(parts);
        auto cut = read::partners_in_parts(snapshot, "R", dir, anchors, nullptr, parts,
                                           [&](size_t part, size_t a, std::span<const NodeId> p) {
                                             pieces[part].emplace_back(a, std::vector<NodeId>(p.begin(), p.end()));
                                             return true;
                                           });
        ASSERT_TRUE(cut) << cut.error().to_string();
        ASSERT_EQ(*cut, *one);
        std::vector<Visit> joined;
        for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
        EXPECT_EQ(joined, whole);
        compared += *one && !whole.empty();
      }
      set_parts_for_testing(0);
    }
  }
  EXPECT_GT(compared, 100u);
}

// A pass cut into pieces stops at the deadline or on cancellation in every
// piece, and so does the fold over it, whatever the number of threads.
TEST(PartnerPassPieces, PiecesAndTheFoldStopAtTheDeadline) {
  QueryGraph graph;
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  for (uint64_t i = 1; i <= 400; ++i) {
    nodes.push_back(NodeSpec{i, {"P"}, {{"x", PropertyValue(static_cast<int64_t>(i % 7))}}});
    for (uint64_t k = 0; k < 400; ++k) edges.push_back(EdgeSpec{"R", i, 1 + (i * 31 + k * 17) % 400, {}});
  }
  graph.add(nodes, edges);
  graph.compact();
  const Snapshot snapshot = graph.snapshot();
  std::vector<NodeId> anchors;
  for (uint64_t i = 1; i <= 400; ++i) anchors.push_back(node_n(i));
  std::sort(anchors.begin(), anchors.end());
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  ReadContext cancelled;
  cancelled.cancel();
  const char* query = "MATCH (a:P)-[:R]->(b) RETURN b.x AS x, count(*) AS c";
  for (const ReadContext* read : {static_cast<const ReadContext*>(&past), static_cast<const ReadContext*>(&cancelled)}) {
    // Pieces of more than 65536 edges each.
    for (size_t parts : {1, 2}) {
      SCOPED_TRACE(parts);
      set_parts_for_testing(parts);
      uint64_t visited = 0;
      auto cut = read::partners_in_parts(snapshot, "R", EdgeDirection::Outgoing, anchors, read, parts,
                                         [&](size_t, size_t, std::span<const NodeId> p) {
                                           visited += p.size();
                                           return true;
                                         });
      ASSERT_FALSE(cut);
      EXPECT_TRUE(cut.error().is<StorageError::Timeout>());
      EXPECT_LT(visited, 160000u);
    }
  }
  QueryLimits past_limits;
  past_limits.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
  for (size_t parts : {1, 4}) {
    set_parts_for_testing(parts);
    for (bool factorize : {false, true}) {
      const plan::LogicalPlan plan = optimised(query, snapshot, factorize);
      EXPECT_EQ(run_plan(plan, snapshot, {}, factorize, false, past_limits), "error: query exceeded the configured timeout");
    }
  }
  set_parts_for_testing(0);
  // Without a limit the whole graph answers.
  set_parts_for_testing(3);
  const plan::LogicalPlan plan = optimised("MATCH (a:P)-[:R]->(b) RETURN count(*) AS c", snapshot, false);
  EXPECT_EQ(run_plan(plan, snapshot, {}, false, false), "{c=160000}");
  set_parts_for_testing(0);
}

}  // namespace
}  // namespace korvel::exec_testing
