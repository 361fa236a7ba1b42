// Helpers for optimiser tests: statistics built in a line or two, and the
// plan text of a query after one pass or after the whole pipeline.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "korvel/query/cost/planner_statistics.h"
#include "korvel/query/optimize/optimizer.h"
#include "korvel/query/optimize/pass.h"
#include "query/plan/plan_text.h"

namespace korvel::optimize::testing {

using plan::testing::plan_text;

// PlannerStatistics by chained calls: Stats().label("Person", 100).unique("Person", "email").
struct Stats {
  // Tests may set fields here directly when no chained call fits, as with a single edge_count.
  PlannerStatistics s;
  // Call it once per label. A second call replaces the label's count but still adds to the total:
  // 100 and then 50 leave a node_count of 50 and a total of 150.
  Stats& label(const std::string& l, uint64_t count) {
    s.labels[l].node_count = count;
    s.total_nodes += count;
    return *this;
  }
  // Creates the label and property entries on first use, so the chained calls may come in any
  // order. It leaves total_nodes alone.
  PropertyStatistics& prop(const std::string& l, const std::string& p) {
    return s.labels[l].properties[p];
  }
  Stats& unique(const std::string& l, const std::string& p) {
    prop(l, p).unique = true;
    return *this;
  }
  Stats& indexed(const std::string& l, const std::string& p) {
    prop(l, p).indexed = true;
    return *this;
  }
  Stats& ndv(const std::string& l, const std::string& p, uint64_t n) {
    prop(l, p).ndv = n;
    return *this;
  }
  Stats& range(const std::string& l, const std::string& p, StatScalar lo, StatScalar hi) {
    prop(l, p).min = std::move(lo);
    prop(l, p).max = std::move(hi);
    return *this;
  }
  Stats& edge(const std::string& t, uint64_t count, double out, double in) {
    // Replaces the whole entry, so a later call for the same type discards the earlier figures.
    s.edge_types[t] = EdgeTypeStatistics{count, out, in};
    return *this;
  }
  Stats& vector_index(const std::string& l, const std::string& p, VectorMetric m) {
    VectorIndexDescriptor d;
    d.name = l + "_" + p;
    d.label = l;
    d.property = p;
    d.metric = m;
    s.vector_indexes.push_back(d);
    return *this;
  }
  // The reference points into this object. That is fine for an argument of a call, but a reference
  // kept from a temporary chain would dangle after the statement.
  operator const PlannerStatistics&() const { return s; }
};

// An expression from its text (parsed as a RETURN item).
inline Expr ex(const std::string& text) {
  auto q = cypher::parse_query("RETURN " + text);
  if (!q) throw std::runtime_error("parse error: " + q.error().front().message);
  // The parse result owns the expression and dies on return, so a copy is handed out. Only the
  // first item is taken, and anything after a top-level comma is ignored.
  return clone_expr(std::get<cypher::ReturnClause>(q->statement.clauses[0].value).items[0].expr);
}

inline std::string text(const Expr& e) { return cypher::expr_to_cypher_text(e); }

inline plan::PlanPtr scan(const std::string& v, std::optional<std::string> label = std::nullopt) {
  return plan::make_plan(plan::NodeScan{std::move(label), v, {}, std::nullopt});
}

// Throws on a parse or lowering error, so a bad query ends its test with the message instead of
// yielding a plan to compare.
inline plan::LogicalPlan lowered(const std::string& query) {
  auto parsed = cypher::parse_query(query);
  if (!parsed) throw std::runtime_error("parse error: " + parsed.error().front().message);
  auto p = lower::lower_statement(*parsed, true);
  if (!p) throw std::runtime_error(p.error().to_string());
  return std::move(*p);
}

// Expected plans are raw strings that begin on the line after the opening bracket. Only that first
// newline is dropped; the last one stays, because plan_text ends with one too.
inline std::string trimmed(const char* expected) {
  std::string e = expected;
  if (!e.empty() && e.front() == '\n') e.erase(0, 1);
  return e;
}

// The plan text of `query` after `pass` alone.
inline std::string pass_text(const std::string& query, Pass pass,
                             const PlannerStatistics& stats = PlannerStatistics{}) {
  // The pass sees the plan exactly as lowering left it, with no other pass run before.
  return plan_text(pass(lowered(query), stats));
}

inline std::string optimized_text(const std::string& query,
                                  const PlannerStatistics& stats = PlannerStatistics{},
                                  OptimizerSwitches switches = {}) {
  return plan_text(optimize_plan(lowered(query), stats, switches));
}

struct PassCase {
  const char* query;
  const char* expected;
};

inline void run_pass_cases(std::span<const PassCase> cases, Pass pass,
                           const PlannerStatistics& stats = PlannerStatistics{}) {
  // A mismatch does not stop the loop, so one run shows every failing case along with its query.
  for (const PassCase& c : cases) EXPECT_EQ(pass_text(c.query, pass, stats), trimmed(c.expected)) << c.query;
}

}  // namespace korvel::optimize::testing
