// Query tables for the read executors: a small graph committed through a
// writer session, and cases of (query, parameters, expected rows or error)
// run through the parser, lowering and both executors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../storage/session/session_fixture.h"
#include "korvel/core/profile.h"
#include "korvel/core/ticket_mutex.h"
#include "korvel/query/cost/planner_statistics.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/optimize/optimizer.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/query/plan/lower.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/manifest/manifest_store.h"

namespace korvel::exec_testing {

using korvel::testing::node_n;

struct NodeSpec {
  uint64_t n;
  std::vector<std::string> labels;
  PropertyMap props;
};

struct EdgeSpec {
  std::string type;
  uint64_t from;
  uint64_t to;
  PropertyMap props;
};

// A namespace on an in-memory store holding one committed graph.
class QueryGraph {
 public:
  QueryGraph() : store_(korvel::testing::Backend::Memory) { session_ = store_.open(); }

  void add(const std::vector<NodeSpec>& nodes, const std::vector<EdgeSpec>& edges = {}) {
    for (const NodeSpec& n : nodes) {
      auto r = session_->upsert_node_with_labels(n.labels, node_n(n.n),
                                                 korvel::testing::node_record(n.props));
      ASSERT_TRUE(r) << r.error().to_string();
    }
    for (const EdgeSpec& e : edges) {
      auto r = session_->upsert_edge(e.type, node_n(e.from), node_n(e.to),
                                     korvel::testing::edge_record(e.props));
      ASSERT_TRUE(r) << r.error().to_string();
    }
    commit();
  }
  void tombstone(uint64_t n) {
    ASSERT_TRUE(session_->tombstone_node(node_n(n)));
    commit();
  }
  void tombstone_edge(const std::string& type, uint64_t from, uint64_t to) {
    ASSERT_TRUE(session_->tombstone_edge(type, node_n(from), node_n(to)));
    commit();
  }
  // Writes the memtable to level-0 SSTs.
  void flush() {
    auto f = flush::flush_session(*session_);
    ASSERT_TRUE(f) << f.error().to_string();
  }
  // Flushes, then compacts until a pass finds nothing to do.
  void compact() {
    flush();
    TicketMutex compaction, writer;
    for (int pass = 0; pass < 16; ++pass) {
      auto r = compact::run_pass(session_->runtime(), compaction, writer, *session_);
      ASSERT_TRUE(r) << r.error().to_string();
      if (!r->applied) return;
    }
  }
  // Opens the namespace again, as a new process would.
  void reopen() {
    session_.reset();
    session_ = store_.open();
  }
  void commit() {
    auto c = session_->commit_batch();
    ASSERT_TRUE(c) << c.error().to_string();
  }
  Snapshot snapshot() const { return session_->snapshot(); }
  WriterSession& session() { return *session_; }
  // Declares `property` of `label` indexed text through a committed manifest.
  void declare_text_index(const std::string& label, const std::string& property) {
    auto done = session_->install_compaction<int>(
        [&](const ManifestState& base, const WriterIdentity& id, WriterSession&)
            -> Result<std::pair<ManifestState, int>, StorageError> {
          Manifest next = base.manifest.successor(id.writer_id);
          KORVEL_TRY(next.schema.upsert_property_def(label, property,
                                                     DataType::of(DataType::Kind::Utf8), false, true));
          auto state = ManifestStore(store_.handle()).commit(std::move(next), id, base);
          if (!state) return unexpected(std::move(state).error());
          return std::pair{std::move(*state), 0};
        });
    ASSERT_TRUE(done) << done.error().to_string();
  }

 private:
  korvel::testing::SessionStore store_;
  std::unique_ptr<WriterSession> session_;
};

// Values as the tables write them: 1, 1.5, 'x', null, [..], {k: v}, a node
// as (its name property, else its id), a relationship as [:TYPE].
inline void append_value(std::string& out, const RuntimeValue& v) {
  if (v.is_null()) {
    out += "null";
  } else if (const auto* s = v.get_if<std::string>()) {
    out += "'" + *s + "'";
  } else if (const auto* l = v.get_if<RuntimeList>()) {
    out += "[";
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out += ", ";
      append_value(out, (*l)[i]);
    }
    out += "]";
  } else if (const auto* m = v.get_if<RuntimeMap>()) {
    out += "{";
    bool first = true;
    for (const auto& [k, x] : *m) {
      out += (first ? "" : ", ") + k + ": ";
      first = false;
      append_value(out, x);
    }
    out += "}";
  } else if (const auto* n = v.get_if<NodeValue>()) {
    auto it = n->properties.find("name");
    out += "(";
    if (it != n->properties.end()) {
      append_runtime_value_text(out, it->second);
    } else {
      out += n->id.to_string();
    }
    out += ")";
  } else if (const auto* r = v.get_if<RelValue>()) {
    out += "[:" + r->edge_type + "]";
  } else if (const auto* p = v.get_if<PathValue>()) {
    out += "<";
    for (size_t i = 0; i < p->items.size(); ++i) {
      if (i) out += ",";
      append_value(out, p->items[i]);
    }
    out += ">";
  } else if (const auto* f = v.get_if<double>()) {
    std::string d = runtime_value_debug(RuntimeValue(*f));  // Float(1.0)
    out += d.substr(6, d.size() - 7);
  } else {
    append_runtime_value_text(out, v);
  }
}

inline std::string row_text(const Row& row) {
  std::string out;
  for (const auto& [k, v] : row) {
    if (!out.empty()) out += ", ";
    out += k + "=";
    append_value(out, v);
  }
  return "{" + out + "}";
}

// Rows joined by " "; sorted first unless `ordered`.
inline std::string rows_text(const Rows& rows, bool ordered) {
  std::vector<std::string> texts;
  for (const Row& r : rows) texts.push_back(row_text(r));
  if (!ordered) std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : " ") + t;
  return out;
}

inline Result<plan::LogicalPlan, std::string> plan_of(const std::string& query) {
  auto parsed = cypher::parse_query(query);
  if (!parsed) return unexpected("parse error: " + parsed.error().front().message);
  auto plan = lower::lower_statement(*parsed, true);
  if (!plan) return unexpected(plan.error().to_string());
  return std::move(*plan);
}

inline std::string result_text(const Result<Rows, QueryError>& r, bool ordered) {
  if (!r) return "error: " + r.error().to_string();
  return rows_text(*r, ordered);
}

inline std::string run_plan(const plan::LogicalPlan& plan, const Snapshot& snapshot,
                            const QueryParams& params, bool factorize, bool ordered,
                            const QueryLimits& limits = {}) {
  return limits::run_with_limits(limits, nullptr, [&](const ReadContext* ctx) {
    return result_text(walker::execute_with(plan, snapshot, params, factorize, ctx), ordered);
  });
}

inline std::string run_query(const std::string& query, const Snapshot& snapshot,
                             const QueryParams& params, bool factorize, bool ordered,
                             const QueryLimits& limits = {}) {
  auto plan = plan_of(query);
  if (!plan) return plan.error();
  return run_plan(*plan, snapshot, params, factorize, ordered, limits);
}

// The query's plan optimised as the request driver would for the
// executor: the factorised run with multiway joins allowed. Without
// `reverse_grouped_hops` a grouped hop runs as written rather than counted
// from its far side.
inline plan::LogicalPlan optimised(const std::string& query, const Snapshot& snapshot, bool factorize,
                                   bool reverse_grouped_hops = true) {
  auto plan = plan_of(query);
  EXPECT_TRUE(plan) << plan.error();
  optimize::OptimizerSwitches switches{factorize, factorize};
  switches.reverse_grouped_hops = reverse_grouped_hops;
  return optimize::optimize_plan(std::move(*plan), gather_planner_statistics(snapshot.manifest()), switches);
}

// How many times the profile counter `name` was recorded.
inline uint64_t recorded(std::string_view name) {
  const auto spans = profile_snapshot();
  const auto it = spans.find(name);
  return it == spans.end() ? 0 : it->second.count;
}

// The query optimised as the request driver would for the executor: the
// factorised run with multiway joins allowed.
inline std::string run_optimised(const std::string& query, const Snapshot& snapshot,
                                 const QueryParams& params, bool factorize, bool ordered) {
  auto plan = plan_of(query);
  if (!plan) return plan.error();
  optimize::OptimizerSwitches switches{factorize, factorize};
  plan::LogicalPlan optimised = optimize::optimize_plan(
      std::move(*plan), gather_planner_statistics(snapshot.manifest()), switches);
  return run_plan(optimised, snapshot, params, factorize, ordered);
}

struct QueryCase {
  const char* query;
  const char* expected;  // rows_text, or "error: " and the error's text
  QueryParams params = {};
  bool ordered = false;
};

// Every case on the walker and on the factorised executor.
inline void run_cases(const QueryGraph& graph, std::span<const QueryCase> cases) {
  Snapshot snapshot = graph.snapshot();
  for (const QueryCase& c : cases) {
    for (bool factorize : {false, true}) {
      SCOPED_TRACE(std::string(c.query) + (factorize ? " [factorised]" : " [walker]"));
      EXPECT_EQ(run_query(c.query, snapshot, c.params, factorize, c.ordered), c.expected);
    }
  }
}

}  // namespace korvel::exec_testing
