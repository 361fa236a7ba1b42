// Random aggregates over inputs of a few thousand rows (UNWIND, scans,
// expansions, cross products, the correlated applies), with values that
// make the filters, keys and aggregates fail and with row caps: the Aggregate
// that folds its input as it streams must answer, rows and errors alike,
// what the whole-list form answers over the input run to completion.
#include <gtest/gtest.h>

#include <random>

#include "korvel/query/exec/factor/factor.h"
#include "korvel/query/exec/walker/aggregate.h"
#include "query_table.h"

namespace korvel::exec_testing {
namespace {

// Nodes 1..kNodes; most labelled L, with w an Integer 1..9 and v an Integer
// 0..9, a text, a Float or nothing, and two E edges each: the scans and
// expansions cross the stream's batch size.
constexpr uint64_t kNodes = 4500;

PropertyValue node_v(uint64_t i) {
  if (i % 997 == 0) return PropertyValue(std::string("a"));
  if (i % 89 == 0) return PropertyValue(0.5);
  return PropertyValue(static_cast<int64_t>(i % 10));
}

void build(QueryGraph& graph) {
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  for (uint64_t i = 1; i <= kNodes; ++i) {
    PropertyMap props;
    if (i % 13 != 0) props.emplace("v", node_v(i));
    props.emplace("w", PropertyValue(static_cast<int64_t>(1 + i % 9)));
    nodes.push_back(NodeSpec{i, i % 31 == 0 ? std::vector<std::string>{"M"} : std::vector<std::string>{"L"},
                             std::move(props)});
    edges.push_back(EdgeSpec{"E", i, 1 + (i * 7 + 3) % kNodes, {}});
    if (i % 3 != 0) edges.push_back(EdgeSpec{"E", i, 1 + i % kNodes, {}});
  }
  graph.add(nodes, edges);
}

plan::Aggregate* find_aggregate(plan::LogicalPlan& p) {
  if (auto* a = p.get_if<plan::Aggregate>()) return a;
  for (const plan::LogicalPlan* c : plan::children(p))
    if (c != nullptr)
      if (auto* a = find_aggregate(const_cast<plan::LogicalPlan&>(*c))) return a;
  return nullptr;
}

// The Aggregate as a whole list: its input run to completion on the
// executor, then every row grouped at once.
Result<Rows, QueryError> whole_list(const plan::LogicalPlan& root, const plan::Aggregate& a,
                                    const Snapshot& snapshot, const QueryParams& params, bool factorize,
                                    const ReadContext* read) {
  VariableUsage usage = VariableUsage::of(root);
  ExecContext ctx{snapshot, params, usage, read};
  KORVEL_TRY(limits::deadline_ok(read));
  Rows in;
  if (factorize) {
    in = KORVEL_TRY(walker::execute_factor(*a.input, ctx, nullptr)).flatten();
  } else {
    in = KORVEL_TRY(walker::execute_plan(*a.input, ctx, nullptr));
  }
  Rows out = KORVEL_TRY(walker::aggregate_operator(std::move(in), a.group_keys, a.aggregates, params));
  KORVEL_TRY(limits::row_cap_ok(read, out.size()));
  return out;
}

struct Generator {
  std::mt19937_64 rng;
  uint64_t pick(uint64_t n) { return rng() % n; }

  RuntimeValue value() {
    switch (pick(14)) {
      case 0: return RuntimeValue{};
      case 1: return RuntimeValue("a");
      case 2: return RuntimeValue(0.5);
      case 3: return RuntimeValue(RuntimeList{RuntimeValue(int64_t{1}), RuntimeValue(int64_t{2})});
      case 4: return RuntimeValue(int64_t{9223372036854775807});
      default: return RuntimeValue(static_cast<int64_t>(pick(10)));
    }
  }

  // Mostly clean values, now and then one of any kind.
  RuntimeList values(uint64_t n) {
    RuntimeList out;
    const uint64_t noise = pick(3) == 0 ? 1 + pick(4) * pick(2000) : UINT64_MAX;
    for (uint64_t i = 0; i < n; ++i)
      out.push_back(pick(noise) == 0 ? value() : RuntimeValue(static_cast<int64_t>(1 + pick(9))));
    return out;
  }

  uint64_t size() {
    const uint64_t sizes[] = {0, 1, 7, 4095, 4097, 6000, 9000};
    return sizes[pick(std::size(sizes))];
  }

  // The input binding `x` (or the expression `x` stands for), with its
  // parameters.
  std::pair<std::string, std::string> input(QueryParams& params) {
    const std::string v = pick(2) ? "v" : "w";
    switch (pick(10)) {
      case 0:
        params["xs"] = RuntimeValue(values(size()));
        return {"UNWIND $xs AS x", "x"};
      case 1: {
        // Every row of the inner UNWIND carries its list: many short ones.
        RuntimeList rows;
        const uint64_t n = pick(2) ? 1 + pick(4) : 60 + pick(60);
        for (uint64_t i = 0; i < n; ++i)
          rows.push_back(pick(40) == 0 ? value() : RuntimeValue(values(pick(120))));
        params["xs"] = RuntimeValue(std::move(rows));
        return {"UNWIND $xs AS r UNWIND r AS x", "x"};
      }
      case 2:
        params["lo"] = RuntimeValue(static_cast<int64_t>(pick(3)) - 1);
        params["hi"] = RuntimeValue(static_cast<int64_t>(size()));
        return {"UNWIND range($lo, $hi) AS x", "x"};
      case 3:
        return {"MATCH (n:L) WITH n." + v + " AS x", "x"};
      case 4:
        return {"MATCH (a:L)-[:E]->(b)", "b." + v};
      case 5:
        return {"MATCH (a:L)-[:E*1..2]->(b:L) WITH b." + v + " AS x", "x"};
      case 6:
        params["ys"] = RuntimeValue(values(pick(4)));
        return {"UNWIND $ys AS y MATCH (n:L) WHERE n.w < 3 WITH n." + v + " + y AS x", "x"};
      case 7:
        return {"MATCH (a:L) OPTIONAL MATCH (a)-[:E]->(b:M) WITH coalesce(b.v, a." + v + ") AS x", "x"};
      case 8:
        return {"MATCH (a) WHERE (a)-[:E]->(:M) WITH a." + v + " AS x", "x"};
      default:
        return {"MATCH p = (a:L)-[:E]->(b) WITH b." + v + " + length(p) AS x", "x"};
    }
  }

  std::string query(QueryParams& params) {
    auto [head, x] = input(params);
    std::string q = head;
    const bool unwound = head.rfind("UNWIND", 0) == 0 && head.find("MATCH") == std::string::npos;
    switch (pick(4)) {
      case 0: q += (unwound ? " WITH x" : "") + std::string(" WHERE 10 / ") + x + " > 1"; break;
      case 1: q += (unwound ? " WITH x" : "") + std::string(" WHERE ") + x + " <> 3"; break;
      default: break;
    }
    const std::string keys[] = {"", "", x + " % 3 AS k, ", "toString(" + x + ") AS k, ",
                                x + " AS k, ", "10 / " + x + " AS k, "};
    const std::string aggregates[] = {
        "count(*)", "count(" + x + ")", "sum(" + x + ")", "avg(" + x + ")", "min(" + x + ")",
        "max(" + x + ")", "collect(" + x + ")", "count(DISTINCT " + x + ")", "sum(DISTINCT " + x + ")",
        "collect(DISTINCT " + x + ")", "sum(10 / " + x + ")", "avg(" + x + " * 2)"};
    q += " RETURN " + keys[pick(std::size(keys))];
    const uint64_t n = 1 + pick(3);
    for (uint64_t i = 0; i < n; ++i) {
      // count(*) alone may take a counting shortcut: not the subject here.
      const uint64_t f = i == 0 ? 1 + pick(std::size(aggregates) - 1) : pick(std::size(aggregates));
      q += (i ? ", " : "") + aggregates[f] + " AS a" + std::to_string(i);
    }
    return q;
  }

  QueryLimits limits() {
    QueryLimits l;
    const uint64_t caps[] = {0, 1, 100, 4096, 5000, 20000};
    if (pick(4) == 0) l.row_cap = caps[pick(std::size(caps))];
    return l;
  }
};

class AggregateStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    graph_ = new QueryGraph();
    build(*graph_);
  }
  static void TearDownTestSuite() {
    delete graph_;
    graph_ = nullptr;
  }
  static QueryGraph* graph_;
};

QueryGraph* AggregateStreamTest::graph_ = nullptr;

// Each case reads thousands of rows: fewer under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kSeeds = 12;
#else
constexpr uint64_t kSeeds = 60;
#endif

TEST_F(AggregateStreamTest, RandomAggregatesMatchWholeLists) {
  Snapshot snapshot = graph_->snapshot();
  for (uint64_t seed = 0; seed < kSeeds; ++seed) {
    Generator g{std::mt19937_64(seed)};
    QueryParams params;
    const std::string query = g.query(params);
    const QueryLimits limits = g.limits();
    const bool optimise = g.pick(2) == 0;
    for (bool factorize : {false, true}) {
      SCOPED_TRACE(query + " seed " + std::to_string(seed) + (factorize ? " [factorised]" : " [walker]") +
                   (optimise ? " optimised" : "") +
                   (limits.row_cap ? " cap " + std::to_string(*limits.row_cap) : ""));
      auto p = plan_of(query);
      ASSERT_TRUE(p) << p.error();
      if (optimise) {
        optimize::OptimizerSwitches switches{factorize, factorize};
        *p = optimize::optimize_plan(std::move(*p), gather_planner_statistics(snapshot.manifest()), switches);
      }
      plan::Aggregate* found = find_aggregate(*p);
      ASSERT_NE(found, nullptr);
      const plan::LogicalPlan aggregate(std::move(*found));
      const plan::Aggregate& a = *aggregate.get_if<plan::Aggregate>();
      const std::string streamed = limits::run_with_limits(limits, nullptr, [&](const ReadContext* read) {
        return result_text(walker::execute_with(aggregate, snapshot, params, factorize, read), true);
      });
      const std::string whole = limits::run_with_limits(limits, nullptr, [&](const ReadContext* read) {
        return result_text(whole_list(aggregate, a, snapshot, params, factorize, read), true);
      });
      EXPECT_EQ(streamed, whole);
    }
  }
}

}  // namespace
}  // namespace korvel::exec_testing
