#include "korvel/query/request/cypher_request.h"

#include <charconv>
#include <functional>
#include <optional>
#include <utility>

#include "korvel/core/large_stack.h"
#include "korvel/core/read_context.h"
#include "korvel/query/cost/cardinality.h"
#include "korvel/query/cost/planner_statistics.h"
#include "korvel/query/cost/statistics_memo.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/optimize/optimizer.h"
#include "korvel/query/parser/diagnostics.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/query/plan/lower.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/plan/plan_text.h"
#include "korvel/query/query_error.h"
#include "korvel/query/request/plan_cache.h"
#include "korvel/query/request/schema_commands.h"
#include "korvel/query/write/write_executor.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::request {

namespace {

CypherFailure parse_failure(const std::vector<cypher::ParseDiagnostic>& diagnostics) {
  if (diagnostics.empty()) return {FailureKind::Parse, "Cypher parse error (empty diagnostic list)"};
  const auto& d = diagnostics.front();
  return {FailureKind::Parse, "Cypher parse error [" + std::string(cypher::kind_name(d.kind)) +
                                  "]: " + d.message + " at [" + std::to_string(d.span.start) +
                                  ".." + std::to_string(d.span.end) + ")"};
}

CypherFailure execution_failure(const QueryError& e) {
  return {FailureKind::Execution, "Cypher execution error: " + e.to_string()};
}

CypherFailure cancelled() { return {FailureKind::Cancelled, "request cancelled"}; }

// A lone schema clause: no UNION, no EXPLAIN, one clause.
const cypher::Clause* schema_clause(const cypher::Query& q) {
  if (!q.unions.empty() || q.explain) return nullptr;
  if (q.statement.clauses.size() != 1) return nullptr;
  const cypher::Clause& c = q.statement.clauses.front();
  return c.is_schema_command() ? &c : nullptr;
}

// The names of the final projection, looking through TopN and Distinct,
// and through a UNION to its first branch, whose order the result keeps.
std::optional<std::vector<std::string>> plan_columns(const plan::LogicalPlan& root) {
  const plan::LogicalPlan* at = &root;
  for (;;) {
    if (const auto* t = at->get_if<plan::TopN>(); t && t->input) {
      at = t->input.get();
    } else if (const auto* d = at->get_if<plan::Distinct>(); d && d->input) {
      at = d->input.get();
    } else if (const auto* u = at->get_if<plan::Union>(); u && u->left) {
      at = u->left.get();
    } else {
      break;
    }
  }
  const auto* p = at->get_if<plan::Project>();
  if (p == nullptr) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(p->items.size());
  for (const auto& item : p->items) names.push_back(item.alias);
  return names;
}

bool is_write(const plan::LogicalPlan& root) {
  if (root.is<plan::Create>() || root.is<plan::Merge>() || root.is<plan::Set>() ||
      root.is<plan::Remove>() || root.is<plan::Delete>() || root.is<plan::Foreach>()) {
    return true;
  }
  for (const plan::LogicalPlan* child : plan::children(root)) {
    if (child != nullptr && plan::is_write_plan(*child)) return true;
  }
  return false;
}

// Discards the session's batch unless the request's commit finished.
class DiscardUnlessCommitted {
 public:
  explicit DiscardUnlessCommitted(WriterSession& session) : session_(session) {}
  ~DiscardUnlessCommitted() {
    if (armed_) session_.discard_staged();
  }
  DiscardUnlessCommitted(const DiscardUnlessCommitted&) = delete;
  DiscardUnlessCommitted& operator=(const DiscardUnlessCommitted&) = delete;
  void disarm() { armed_ = false; }

 private:
  WriterSession& session_;
  bool armed_ = true;
};

// Gathering the planner statistics merges every SST's sketches, and a
// namespace answers far more queries than it commits manifests: the last
// state's statistics are kept, shared by the clients of the process.
std::shared_ptr<const PlannerStatistics> planner_statistics(const WriterSession& session) {
  static PlannerStatisticsMemo memo;
  std::shared_ptr<const LabelCounts> live;
  if (const auto& m = session.memo()) {
    if (auto cell = m->attach().label_counts) live = cell->counts();
  }
  return memo.get(session.manifest_state(), std::move(live));
}

PlanCache& plan_cache() {
  static PlanCache cache;
  return cache;
}

// The answer to EXPLAIN: one row whose column "plan" holds the text form of
// the plan that would run. RAW shows the plan as lowering built it, before
// the optimiser; VERBOSE adds the estimated row count of every operator.
CypherRows explained(plan::LogicalPlan lowered, const cypher::Query& query,
                     const PlannerStatistics& statistics, optimize::OptimizerSwitches switches,
                     const ReadContext* ctx) {
  const plan::LogicalPlan shown =
      query.explain_raw ? std::move(lowered)
                        : optimize::optimize_plan(std::move(lowered), statistics, switches,
                                                  nullptr, ctx);
  std::function<std::string(const plan::LogicalPlan&)> note;
  if (query.explain_verbose) {
    note = [&statistics](const plan::LogicalPlan& op) {
      const double rows = estimate_cardinality(op, statistics).rows;
      char buffer[32];
      const auto end =
          std::to_chars(buffer, buffer + sizeof buffer, rows, std::chars_format::general, 4).ptr;
      return "estimated_rows=" + std::string(buffer, end);
    };
  }
  Row row;
  row.insert_or_assign("plan", RuntimeValue(plan::plan_text(shown, note)));
  CypherRows out;
  out.columns.push_back("plan");
  out.rows.push_back(std::move(row));
  return out;
}

bool stopped(const ReadContext* ctx) { return ReadContext::check(ctx) != ReadContext::Status::Ok; }

Result<CypherRows, CypherFailure> drive(std::shared_ptr<CacheSet> cache, std::string_view text,
                                        WriterSession& session, const QueryParams& params,
                                        const ReadContext* outer) {
  if (stopped(outer)) return unexpected(cancelled());
  const optimize::OptimizerSwitches switches = optimize::OptimizerSwitches::from_environment();
  std::shared_ptr<const PlannerStatistics> statistics;
  std::shared_ptr<const plan::LogicalPlan> planned;
  // Only texts that planned before are cached, so a hit is never a schema
  // command; its plan serves while the statistics are the same.
  if (std::optional<PlanCache::Entry> hit = plan_cache().find(text, switches)) {
    statistics = planner_statistics(session);
    if (hit->statistics == statistics) planned = std::move(hit->plan);
  }
  if (!planned) {
    auto parsed = cypher::parse_query(text, outer);
    if (!parsed) {
      if (stopped(outer)) return unexpected(cancelled());
      return unexpected(parse_failure(parsed.error()));
    }
    const cypher::Query& query = *parsed;

    if (const cypher::Clause* clause = schema_clause(query)) {
      auto r = run_schema_command(*clause, session);
      if (!r) return unexpected(CypherFailure{FailureKind::Storage, "korvel storage error: " + r.error().to_string()});
      return CypherRows{std::move(r->columns), std::move(r->rows)};
    }

    if (!statistics) statistics = planner_statistics(session);
    auto lowered = lower::lower_statement(query, true, outer);
    if (stopped(outer)) return unexpected(cancelled());
    if (!lowered) return unexpected(CypherFailure{FailureKind::Lower, "Cypher lower error: " + lowered.error().to_string()});
    // EXPLAIN answers the plan and runs nothing, a write included; its text
    // never enters the plan cache, so no hit above can run it.
    if (query.explain) {
      CypherRows out = explained(std::move(*lowered), query, *statistics, switches, outer);
      if (stopped(outer)) return unexpected(cancelled());
      return out;
    }
    planned = std::make_shared<const plan::LogicalPlan>(
        optimize::optimize_plan(std::move(*lowered), *statistics, switches, nullptr, outer));
    // A plan the stop cut short is neither run nor kept.
    if (stopped(outer)) return unexpected(cancelled());
    plan_cache().insert(text, switches, PlanCache::Entry{statistics, planned});
  }
  const plan::LogicalPlan& optimised = *planned;
  std::optional<std::vector<std::string>> columns = plan_columns(optimised);

  // The caller's stop reaches the executors through their read context.
  ReadContext read;
  read.set_parent(outer);

  CypherRows out;
  if (is_write(optimised)) {
    if (stopped(outer)) return unexpected(cancelled());
    DiscardUnlessCommitted guard(session);
    const VariableUsage usage = VariableUsage::of(optimised);
    Snapshot snapshot = session.snapshot();
    const ExecContext ctx{snapshot, params, usage, &read};
    StatementWriteState state;
    auto rows = execute_write(optimised, session, params, state, ctx);
    if (stopped(outer)) return unexpected(cancelled());
    if (!rows) return unexpected(execution_failure(rows.error()));
    // From here the commit runs to its end whatever the caller does.
    auto committed = session.commit_batch();
    if (!committed) return unexpected(execution_failure(QueryError(std::move(committed).error())));
    guard.disarm();
    out.rows = std::move(*rows);
  } else {
    Snapshot snapshot = session.snapshot();
    if (cache) snapshot.set_cache_set(std::move(cache));
    auto rows = walker::execute(optimised, snapshot, params, &read);
    if (stopped(outer)) return unexpected(cancelled());
    if (!rows) return unexpected(execution_failure(rows.error()));
    out.rows = std::move(*rows);
  }
  if (columns) {
    out.columns = std::move(*columns);
  } else if (!out.rows.empty()) {
    for (const auto& [name, value] : out.rows.front()) out.columns.push_back(name);
  }
  return out;
}

}  // namespace

Result<CypherRows, CypherFailure> run_cypher(std::shared_ptr<CacheSet> cache, std::string_view query,
                                             WriterSession& session, const QueryParams& params,
                                             const ReadContext* outer) {
  if (query.size() < kLargeStackQueryBytes) return drive(std::move(cache), query, session, params, outer);
  std::optional<Result<CypherRows, CypherFailure>> out;
  run_on_large_stack([&] { out.emplace(drive(std::move(cache), query, session, params, outer)); }, outer);
  return std::move(*out);
}

Result<CypherRows, CypherFailure> run_cypher(std::shared_ptr<CacheSet> cache, std::string_view query,
                                             WriterSession& session, const QueryParams& params,
                                             std::stop_token stop) {
  ReadContext outer;
  std::stop_callback on_stop(stop, [&outer] { outer.cancel(); });
  return run_cypher(std::move(cache), query, session, params, &outer);
}

}  // namespace korvel::request
