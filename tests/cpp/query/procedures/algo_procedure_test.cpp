// The graph procedures through CALL: projection options and loading, each
// algorithm's rows and order, the argument checks and their messages.
#include <gtest/gtest.h>

#include "procedure_test_util.h"

namespace korvel::exec_testing {
namespace {

PropertyValue str(const char* s) { return PropertyValue(std::string(s)); }

// A: 1 -> 2 -> 3 -> 1 (R, 1 -> 2 weighs 2), a self-loop on 1; B: 4 -> 5 (S);
// 6 is isolated (label C).
class AlgoProcedureTest : public ::testing::TestWithParam<bool> {
 protected:
  // The bool parameter picks the storage state: false leaves the data as written, true flushes it.
  // Every expectation in the suite has to hold for both, so a result may not depend on where the
  // data lives.
  void SetUp() override {
    // The weights differ on purpose: 1 -> 2 has an integer, 4 -> 5 a float, 3 -> 1 a text, and the
    // other edges none. An edge without a weight counts as 1 in a weighted run, and the text on 3
    // -> 1 must not make loading fail.
    graph_.add(
        {
            {1, {"A"}, props({{"name", str("a")}})},
            {2, {"A"}, props({{"name", str("b")}})},
            {3, {"A"}, props({{"name", str("c")}})},
            {4, {"B"}, props({{"name", str("d")}})},
            {5, {"B"}, props({{"name", str("e")}})},
            {6, {"C"}, props({{"name", str("f")}})},
        },
        {
            {"R", 1, 2, props({{"weight", PropertyValue(int64_t{2})}})},
            {"R", 2, 3, {}},
            {"R", 3, 1, props({{"weight", str("heavy")}})},
            {"R", 1, 1, {}},
            {"S", 4, 5, props({{"weight", PropertyValue(0.5)}})},
        });
    if (GetParam()) graph_.flush();
  }
  // Takes a new snapshot on each call, so a test can add or delete data first and see it in the
  // next query.
  std::string run(const std::string& query, const QueryParams& params = {}) {
    return call(graph_.snapshot(), query, params);
  }
  QueryGraph graph_;
};

// The expected text lists the columns of a row by name, not in RETURN order, so component comes
// before node_id. The order of the rows is part of the check.
TEST_P(AlgoProcedureTest, AlgorithmRows) {
  // The expected string holds the full output, with rows separated by one space.
  struct Case {
    const char* query;
    const char* expected;
  };
  // In the degree case the self-loop counts once in each direction: node 1 has out edges to 2 and
  // 1, in edges from 3 and 1, so 2 + 2 = 4. With S reversed, 4 -> 5 counts as 5 -> 4, giving node
  // 4 the in-degree; both linked nodes come before those with degree 0. The weighted path from 1
  // costs 2 to node 2 and 2 + 1 = 3 to node 3, and nodes that cannot be reached have no row.
  // Reversed, node 3 is one step away and so precedes node 2.
  const Case cases[] = {
      {"CALL algo.wcc() YIELD node_id, component RETURN node_id, component",
       "{component=0, node_id=(n1)} {component=0, node_id=(n2)} {component=0, node_id=(n3)} "
       "{component=1, node_id=(n4)} {component=1, node_id=(n5)} {component=2, node_id=(n6)}"},
      // The bare name is the algo namespace.
      {"CALL wcc({labels: ['B']}) YIELD node_id, component RETURN node_id, component",
       "{component=0, node_id=(n4)} {component=0, node_id=(n5)}"},
      {"CALL algo.scc({labels: ['A']}) YIELD node_id, component RETURN component",
       "{component=0} {component=0} {component=0}"},
      {"CALL algo.degree({labels: ['A']}) YIELD node_id, in_degree, out_degree, degree "
       "RETURN node_id, in_degree, out_degree, degree",
       "{degree=4, in_degree=2, node_id=(n1), out_degree=2} "
       "{degree=2, in_degree=1, node_id=(n2), out_degree=1} "
       "{degree=2, in_degree=1, node_id=(n3), out_degree=1}"},
      {"CALL algo.degree({labels: ['A', 'B'], edge_types: ['S'], direction: 'REVERSE'}) "
       "YIELD node_id, in_degree, out_degree RETURN node_id, in_degree, out_degree",
       "{in_degree=1, node_id=(n4), out_degree=0} {in_degree=0, node_id=(n5), out_degree=1} "
       "{in_degree=0, node_id=(n1), out_degree=0} {in_degree=0, node_id=(n2), out_degree=0} "
       "{in_degree=0, node_id=(n3), out_degree=0}"},
      {"CALL algo.triangle_count({labels: ['A']}) YIELD node_id, triangles, coefficient "
       "RETURN node_id, triangles, coefficient",
       "{coefficient=1.0, node_id=(n1), triangles=1} {coefficient=1.0, node_id=(n2), triangles=1} "
       "{coefficient=1.0, node_id=(n3), triangles=1}"},
      {"CALL algo.shortest_path({source: $s, weighted: true}) YIELD node_id, distance, hops "
       "RETURN node_id, distance, hops",
       "{distance=0.0, hops=0, node_id=(n1)} {distance=2.0, hops=1, node_id=(n2)} "
       "{distance=3.0, hops=2, node_id=(n3)}"},
      {"CALL algo.shortest_path({source: $s, direction: 'reverse'}) YIELD node_id, distance "
       "RETURN node_id, distance",
       "{distance=0.0, node_id=(n1)} {distance=1.0, node_id=(n3)} {distance=2.0, node_id=(n2)}"},
      {"CALL algo.betweenness({labels: ['A'], direction: 'undirected'}) YIELD node_id, score "
       "RETURN score",
       "{score=0.0} {score=0.0} {score=0.0}"},
      {"CALL algo.label_propagation({labels: ['B']}) YIELD node_id, community "
       "RETURN node_id, community",
       "{community=0, node_id=(n4)} {community=0, node_id=(n5)}"},
      {"CALL algo.louvain({labels: ['B']}) YIELD community RETURN community",
       "{community=0} {community=0}"},
      {"CALL algo.fastRP({labels: ['C'], dimension: 2, iterations: 0}) YIELD node_id, embedding "
       "RETURN node_id, size(embedding) AS d",
       "{d=2, node_id=(n6)}"},
      // Yielding one column twice, and the node values carry the id only.
      {"CALL algo.wcc({labels: ['C']}) YIELD node_id AS a, node_id AS b "
       "RETURN a = b AS same, labels(a) AS l, a.name AS name",
       "{l=[], name=null, same=true}"},
      {"CALL algo.degree({labels: ['C']})", "{degree=0, in_degree=0, node_id=(n6), out_degree=0}"},
  };
  // The source is passed as the text form of the id of node 1. Queries that do not mention $s
  // ignore it.
  QueryParams params{{"s", RuntimeValue(node_n(1).to_string())}};
  for (const Case& c : cases) {
    // Adds the query to any failure message, as all cases share the one check below.
    SCOPED_TRACE(c.query);
    EXPECT_EQ(run(c.query, params), c.expected);
  }
}

// With s4 and s5 as the scores, node 5 passes its mass evenly to both nodes, as it has no out
// edge. So s4 = 0.075 + 0.425 * s5 and s5 = s4 + 0.85 * s4 = 1.85 * s4. The sum is 1, hence s4 = 1
// / 2.85 = 0.351 and s5 = 0.649. The tight tolerance and high iteration cap let the scores settle,
// and rounding to thousandths hides the remaining difference. The higher score comes first, so
// node 5 leads despite its larger id.
TEST_P(AlgoProcedureTest, PageRankOrderAndScores) {
  // 4 and 5 form a chain; the cycle 1-2-3 shares its score evenly except
  // for the self-loop on 1.
  std::string out = run(
      "CALL algo.pagerank({labels: ['B'], tolerance: 1e-12, max_iterations: 1000}) "
      "YIELD node_id, score RETURN node_id, round(score * 1000) AS s");
  // Score of 5 = 0.15/2 + 0.85 * (0.5 * ... ), 4 only gets teleport and dangling mass.
  EXPECT_EQ(out, "{node_id=(n5), s=649.0} {node_id=(n4), s=351.0}");
}

// Wrong arguments must give an error with an exact text, so rewording a message means changing it
// here too. Procedure and namespace names are case-sensitive, and an explicit null is not the same
// as leaving the argument out.
TEST_P(AlgoProcedureTest, ArgumentErrors) {
  // The message is the bare text without prefix or position. An empty one marks a query that must
  // succeed.
  struct Case {
    const char* query;
    const char* message;
  };
  // Some cases fix which error wins. algo.nope with labels: 5 reports the bad labels, so the
  // projection options are checked before the procedure name is looked up. With zeta and alpha
  // both unknown, alpha is named although it is written second. The last case sits exactly on the
  // dimension limit of 65536 and must run, which shows that the limit is inclusive.
  const Case cases[] = {
      {"CALL Algo.wcc() YIELD node_id RETURN node_id",
       "unknown procedure namespace `Algo` (supported: `algo`, `search`, `db.index.vector`)"},
      {"CALL algo.WCC() YIELD node_id RETURN node_id",
       "unknown procedure `algo.WCC` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, "
       "algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, "
       "algo.shortest_path, algo.fastRP)"},
      {"CALL algo.fast_RP() YIELD node_id RETURN node_id",
       "unknown procedure `algo.fast_RP` (supported: algo.wcc, algo.scc, algo.pagerank, "
       "algo.degree, algo.triangle_count, algo.label_propagation, algo.louvain, "
       "algo.betweenness, algo.shortest_path, algo.fastRP)"},
      {"CALL algo.nope({labels: 5}) YIELD node_id RETURN node_id",
       "algo projection `labels` must be a non-empty list of strings"},
      {"CALL algo.wcc({labels: []}) YIELD node_id RETURN node_id",
       "algo projection `labels` must be a non-empty list of strings"},
      {"CALL algo.wcc({edge_types: 'R'}) YIELD node_id RETURN node_id",
       "algo projection `edge_types` must be a non-empty list of strings"},
      {"CALL algo.wcc({direction: 'both'}) YIELD node_id RETURN node_id",
       "algo projection `direction` must be 'natural', 'reverse', or 'undirected'"},
      {"CALL algo.wcc({labels: ['Z']}) YIELD node_id RETURN node_id",
       "unknown label `Z` in algo projection (known: A, B, C)"},
      {"CALL algo.wcc({edge_types: ['T']}) YIELD node_id RETURN node_id",
       "unknown edge type `T` in algo projection (known: R, S)"},
      {"CALL algo.wcc({}, {}) YIELD node_id RETURN node_id",
       "algo.wcc takes at most one (map) argument"},
      {"CALL algo.wcc(null) YIELD node_id RETURN node_id",
       "algo.wcc accepts only a projection map argument, e.g. {labels: ['Person']}"},
      {"CALL algo.wcc({zeta: 1, alpha: 2}) YIELD node_id RETURN node_id",
       "algo.wcc accepts only projection options (labels, edge_types, direction); unknown option "
       "`alpha`"},
      {"CALL algo.wcc() YIELD node RETURN node",
       "procedure `algo.wcc` has no output column `node` (available: node_id, component)"},
      {"CALL algo.pagerank({damping: 'x'}) YIELD node_id RETURN node_id",
       "algo.pagerank `damping` must be a number"},
      {"CALL algo.pagerank({max_iterations: -1}) YIELD node_id RETURN node_id",
       "algo.pagerank `max_iterations` must be a non-negative integer"},
      {"CALL algo.pagerank({tolerance: null}) YIELD node_id RETURN node_id",
       "algo.pagerank `tolerance` must be a number"},
      {"CALL algo.pagerank(1) YIELD node_id RETURN node_id",
       "algo.pagerank expects a single map argument, e.g. {damping: 0.9}"},
      {"CALL algo.label_propagation({max_iterations: 1.5}) YIELD node_id RETURN node_id",
       "algo.label_propagation `max_iterations` must be a non-negative integer"},
      {"CALL algo.louvain({tolerance: 'x'}) YIELD node_id RETURN node_id",
       "algo.louvain `tolerance` must be a number"},
      {"CALL algo.louvain({max_levels: -2}) YIELD node_id RETURN node_id",
       "algo.louvain `max_levels` must be a non-negative integer"},
      {"CALL algo.shortest_path() YIELD node_id RETURN node_id",
       "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"},
      {"CALL algo.shortest_path({}) YIELD node_id RETURN node_id",
       "algo.shortest_path requires a `source` (node-id string or node)"},
      {"CALL algo.shortest_path({source: 'zz'}) YIELD node_id RETURN node_id",
       "algo.shortest_path `source` is not a valid node id: zz"},
      {"CALL algo.shortest_path({source: 1}) YIELD node_id RETURN node_id",
       "algo.shortest_path `source` must be a node-id string or a node"},
      {"CALL algo.shortest_path({source: $s, weighted: 1}) YIELD node_id RETURN node_id",
       "algo.shortest_path `weighted` must be a boolean"},
      {"CALL algo.fastRP({dimension: 0}) YIELD node_id RETURN node_id",
       "algo.fastRP `dimension` must be >= 1"},
      {"CALL algo.fastRP({iteration_weights: []}) YIELD node_id RETURN node_id",
       "algo.fastRP `iteration_weights` must be non-empty"},
      {"CALL algo.fastRP({iteration_weights: [1, 'x']}) YIELD node_id RETURN node_id",
       "algo.fastRP `iteration_weights` must be a list of numbers"},
      {"CALL algo.fastRP({seed: -1}) YIELD node_id RETURN node_id",
       "algo.fastRP `seed` must be a non-negative integer"},
      {"CALL algo.fastRP({normalization_strength: true}) YIELD node_id RETURN node_id",
       "algo.fastRP `normalization_strength` must be a number"},
      // Option-sized allocations are bounded before anything is allocated.
      {"CALL algo.fastRP({iterations: 1000000000000}) YIELD node_id RETURN node_id",
       "algo.fastRP `iterations` must be at most 1000"},
      {"CALL algo.fastRP({dimension: 9223372036854775807}) YIELD node_id RETURN node_id",
       "algo.fastRP `dimension` must be at most 65536"},
      {"CALL algo.fastRP({dimension: 65536, labels: ['A', 'B', 'C']}) YIELD node_id RETURN node_id",
       ""},
  };
  // Needed by the case with weighted: 1, where the source has to be valid so that the check of
  // weighted is what fails.
  QueryParams params{{"s", RuntimeValue(node_n(1).to_string())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Adds the frame that these errors share in the output. The position is the empty range
    // [0..0), so the messages point at no place in the query.
    const std::string expected =
        std::string(c.message).empty() ? "" : "error: EvalError: " + std::string(c.message) + " at [0..0)";
    if (expected.empty()) {
      // Only the absence of an error is checked, since the rows themselves are not of interest
      // here.
      EXPECT_EQ(run(c.query, params).find("error"), std::string::npos);
    } else {
      EXPECT_EQ(run(c.query, params), expected);
    }
  }
}

// A negative weight matters only to a run that reads weights, so the same graph must fail with
// weighted: true and work without it.
TEST_P(AlgoProcedureTest, NegativeWeightRefusedOnlyWhenWeighted) {
  // Adds an edge back from 5 to 4, so the search from 4 reaches it through 4 -> 5. No flush
  // follows, so in the flushed variant this edge is newer than the flushed data.
  graph_.add({}, {{"S", 5, 4, props({{"weight", PropertyValue(-1.0)}})}});
  QueryParams params{{"s", RuntimeValue(node_n(4).to_string())}};
  EXPECT_EQ(run("CALL algo.shortest_path({source: $s, weighted: true}) YIELD node_id RETURN node_id",
                params),
            "error: EvalError: algo.shortest_path with weighted:true does not support negative edge "
            "weights at [0..0)");
  // Without weighted the search counts steps: 4 is at 0 and 5 at 1, and the edge back to 4 adds no
  // row.
  EXPECT_EQ(run("CALL algo.shortest_path({source: $s}) YIELD node_id, hops RETURN node_id, hops",
                params),
            "{hops=0, node_id=(n4)} {hops=1, node_id=(n5)}");
}

// A node deleted after its edges were written appears in no row; an edge
// to an id never written still projects that id.
TEST_P(AlgoProcedureTest, DeletedEndpointsAreNotProjected) {
  // Node 40 is never written as a node; it exists only as the target of this edge and joins the
  // component of 4 and 5.
  graph_.add({}, {{"S", 5, 40, {}}});
  // Removing 2 cuts the path 1 -> 2 -> 3, but 3 -> 1 remains and keeps 1 and 3 in one component.
  graph_.tombstone(2);
  // Flushes a second time, so that the deletion and the new edge are also read from flushed data
  // in that variant.
  if (GetParam()) graph_.flush();
  // Rows are grouped by component before id, which is why node 40 in component 1 comes before node
  // 6 in component 2.
  EXPECT_EQ(run("CALL algo.wcc() YIELD node_id, component RETURN node_id, component"),
            "{component=0, node_id=(n1)} {component=0, node_id=(n3)} "
            "{component=1, node_id=(n4)} {component=1, node_id=(n5)} {component=1, node_id=(n40)} "
            "{component=2, node_id=(n6)}");
}

// Every procedure has to notice the deadline by itself, so a new one needs its own line in this
// list.
TEST_P(AlgoProcedureTest, PassedDeadlineEndsEveryProcedureWithTheTimeout) {
  QueryLimits limits;
  // The deadline already lies a second in the past, so the outcome does not depend on how fast the
  // machine is.
  limits.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
  // One parameter set serves all queries: $s for the shortest path, $v for the vector search.
  QueryParams params{{"s", RuntimeValue(node_n(1).to_string())},
                     {"v", RuntimeValue(std::vector<float>{1.0f, 0.0f})}};
  const char* queries[] = {
      "CALL algo.wcc() YIELD node_id RETURN node_id",
      "CALL algo.scc({labels: ['A']}) YIELD node_id RETURN node_id",
      "CALL algo.pagerank({labels: ['A']}) YIELD node_id RETURN node_id",
      "CALL algo.degree({labels: ['A']}) YIELD node_id RETURN node_id",
      "CALL algo.triangle_count({labels: ['A']}) YIELD node_id RETURN node_id",
      "CALL algo.label_propagation({labels: ['A']}) YIELD node_id RETURN node_id",
      "CALL algo.louvain({labels: ['A']}) YIELD node_id RETURN node_id",
      "CALL algo.betweenness({labels: ['A']}) YIELD node_id RETURN node_id",
      "CALL algo.shortest_path({source: $s, labels: ['A']}) YIELD node_id RETURN node_id",
      "CALL algo.fastRP({labels: ['A']}) YIELD node_id RETURN node_id",
      "CALL search.bm25({label: 'A', text_property: 'name', query: 'a'}) YIELD node RETURN node",
      "CALL search.vector({label: 'A', property: 'v', query: $v}) YIELD node RETURN node",
      "CALL search.hybrid({label: 'A', query_text: 'a', text_property: 'name'}) YIELD node RETURN node",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    // The timeout text has neither the EvalError prefix nor a position, unlike the argument errors
    // above.
    EXPECT_EQ(call(graph_.snapshot(), q, params, limits), "error: query exceeded the configured timeout");
  }
}

// Counts over a call are answered from the procedure's columns by the plan
// walker and from rows by the factorised executor; both must agree.
TEST_P(AlgoProcedureTest, CountsOverCalls) {
  // The expected string is either the single count row or the full error text, prefix and position
  // included.
  struct Case {
    const char* query;
    const char* expected;
  };
  // The counts follow from the rows in AlgorithmRows: degrees 4, 2, 2 hold two distinct values,
  // and the wcc components are 0, 1 and 2. The shortest path starts at node 1, which is outside
  // the projection of label B, so the call gives no rows, yet count still returns one row with 0.
  // The last two cases make sure that counting does not skip the checks of column and procedure
  // names.
  const Case cases[] = {
      {"CALL algo.wcc() YIELD node_id, component RETURN count(DISTINCT component) AS c", "{c=3}"},
      {"CALL algo.wcc() YIELD node_id, component "
       "RETURN count(*) AS n, count(node_id) AS m, count(DISTINCT node_id) AS d",
       "{d=6, m=6, n=6}"},
      {"CALL algo.wcc() YIELD component AS x RETURN count(DISTINCT x) AS c", "{c=3}"},
      {"CALL algo.degree({labels: ['A']}) YIELD degree RETURN count(DISTINCT degree) AS c", "{c=2}"},
      {"CALL algo.pagerank({labels: ['B']}) YIELD score RETURN count(DISTINCT score) AS c", "{c=2}"},
      {"CALL algo.fastRP({labels: ['C'], dimension: 2}) YIELD embedding "
       "RETURN count(DISTINCT embedding) AS c",
       "{c=1}"},
      {"CALL algo.shortest_path({source: $s, labels: ['B']}) YIELD node_id RETURN count(*) AS c",
       "{c=0}"},
      {"CALL wcc() YIELD node_id RETURN count(*) AS c", "{c=6}"},
      {"CALL algo.wcc() YIELD node RETURN count(*) AS c",
       "error: EvalError: procedure `algo.wcc` has no output column `node` (available: node_id, "
       "component) at [0..0)"},
      {"CALL algo.WCC() YIELD node_id RETURN count(*) AS c",
       "error: EvalError: unknown procedure `algo.WCC` (supported: algo.wcc, algo.scc, algo.pagerank, "
       "algo.degree, algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, "
       "algo.shortest_path, algo.fastRP) at [0..0)"},
  };
  QueryParams params{{"s", RuntimeValue(node_n(1).to_string())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(run(c.query, params), c.expected);
  }
  // The plan walker counts the call's rows against the row cap though none
  // is built.
  QueryLimits limits;
  // The call yields six rows, one per node, while the query returns a single count. A cap of 5 can
  // therefore only be exceeded by the rows of the call.
  limits.row_cap = 5;
  EXPECT_EQ(run_query("CALL algo.wcc() YIELD node_id RETURN count(*) AS c", graph_.snapshot(), {}, false,
                      true, limits),
            "error: query exceeded the configured row cap of 5");
}

// Bool() supplies false and true, so each TEST_P above runs once on unflushed and once on flushed
// data.
INSTANTIATE_TEST_SUITE_P(CommittedAndFlushed, AlgoProcedureTest, ::testing::Bool());

}  // namespace
}  // namespace korvel::exec_testing
