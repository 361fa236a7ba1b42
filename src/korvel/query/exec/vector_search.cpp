/*
 * Runs a vector search plan step: it asks the vector index first and, when that declines, scans
 * the candidate nodes and scores each one exactly. execute_vector_search evaluates the query
 * vector and the count, draws simple terms from the filter and passes a request to
 * vector_source_rows, which holds both paths. The terms serve only the index path and may cover
 * just part of the filter, so the filter itself still goes along and decides on the rows. Errors
 * from the index path are returned and do not lead to a scan.
 */
#include "korvel/query/exec/vector_search.h"

#include "korvel/query/eval/vector_pair.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/vector_index_search.h"
#include "korvel/query/exec/walker/order.h"
#include "korvel/query/plan/collect.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::walker {
namespace {

// Matches a single property step on the variable itself: with variable n, n.lang matches, but
// n.a.b does not, since its base is another property access. `property` is written only on a
// match.
bool is_property_of(const cypher::Expr& e, const std::string& variable, std::string* property) {
  const auto* access = std::get_if<cypher::PropertyAccess>(&e.kind);
  if (access == nullptr || !access->base) return false;
  const auto* var = std::get_if<cypher::Variable>(&access->base->kind);
  if (var == nullptr || var->name.name != variable) return false;
  *property = access->key.name;
  return true;
}

// Collects conditions that every passing node must meet. A conjunct it cannot use is skipped,
// which only makes the terms looser: n.lang = 'en' AND n.size > 3 gives the one term lang in
// {'en'}. It descends through AND only, because one side of an OR need not hold.
void conjunct_terms(const cypher::Expr& e, const std::string& variable, const QueryParams& params,
                    std::vector<VectorFilterTerm>& terms) {
  if (const auto* bin = std::get_if<cypher::BinaryExpr>(&e.kind)) {
    if (bin->op == cypher::BinaryOp::And) {
      conjunct_terms(*bin->left, variable, params, terms);
      conjunct_terms(*bin->right, variable, params, terms);
      return;
    }
    if (bin->op != cypher::BinaryOp::Eq) return;
    std::string property;
    const cypher::Expr* constant = nullptr;
    if (is_property_of(*bin->left, variable, &property)) {
      constant = bin->right.get();
    } else if (is_property_of(*bin->right, variable, &property)) {
      constant = bin->left.get();
    }
    if (constant == nullptr) return;
    auto v = constant_value(*constant, params);
    // Equality with a number or any other type gives no term and is left to the filter.
    if (!v || !(v->get_if<std::string>() || v->get_if<bool>())) return;
    terms.push_back(VectorFilterTerm{std::move(property), {std::move(*v)}});
    return;
  }
  if (const auto* in = std::get_if<cypher::InExpr>(&e.kind)) {
    std::string property;
    if (!is_property_of(*in->left, variable, &property)) return;
    auto v = constant_value(*in->right, params);
    auto* list = v ? v->get_if<RuntimeList>() : nullptr;
    if (list == nullptr) return;
    for (const RuntimeValue& e : *list) {
      // One element of another type gives up the whole list. Leaving out just that element would
      // make the term stricter than the filter and lose nodes that match it.
      if (!e.get_if<std::string>() && !e.get_if<bool>()) return;
    }
    terms.push_back(VectorFilterTerm{std::move(property), std::move(*list)});
  }
}

}  // namespace

// The value of an expression that refers to no variable, computed against an empty row. An
// evaluation error also gives no value, so it costs a term here and does not fail the query.
std::optional<RuntimeValue> constant_value(const cypher::Expr& expr, const QueryParams& params) {
  NameSet names;
  expr::collect_variables(expr, names);
  if (!names.empty()) return std::nullopt;
  auto v = evaluate(expr, Row{}, params);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Appends to `terms` without clearing it. The terms must hold together, while the values within
// one term are alternatives.
void vector_filter_terms(const cypher::Expr& filter, const std::string& variable,
                         const QueryParams& params, std::vector<VectorFilterTerm>& terms) {
  conjunct_terms(filter, variable, params, terms);
}

Result<Rows, QueryError> vector_source_rows(const ExecContext& ctx, const VectorSourceRequest& req) {
  // Returns before the query value is looked at, so an unusable query vector raises no error when
  // k is 0.
  if (req.k == 0) return Rows{};
  // The vector index first; it declines whenever it could answer wrongly.
  std::vector<korvel::VectorFilterTerm> index_terms;
  // Terms must hold only strings and booleans, as conjunct_terms builds them. Other values are
  // dropped in this copy, and a term left empty makes the index search answer with no rows.
  for (const VectorFilterTerm& t : req.terms) {
    korvel::VectorFilterTerm term{t.property, {}};
    for (const RuntimeValue& v : t.values) {
      if (const auto* s = v.get_if<std::string>()) {
        term.values.emplace_back(*s);
      } else if (const auto* b = v.get_if<bool>()) {
        term.values.emplace_back(*b);
      }
    }
    index_terms.push_back(std::move(term));
  }
  VectorSearchRequest search;
  search.node_binding = req.variable;
  if (req.label) search.label = *req.label;
  search.property = req.property;
  search.query = &req.query;
  search.score_binding = req.score_alias;
  search.params = &ctx.params;
  search.k = req.k;
  search.predicate = req.filter;
  // Borrows index_terms, which must stay alive and unchanged until the search returns.
  if (!index_terms.empty()) search.filter_terms = std::span<const korvel::VectorFilterTerm>(index_terms);
  search.ef = req.ef;
  search.span = req.query_span;
  search.metric = req.metric;
  search.ctx = ctx.read;
  if (req.node_properties) search.node_properties = std::span<const std::string>(*req.node_properties);
  VectorSearchAnswer answer = KORVEL_TRY(vector_index_search(ctx.snapshot, search));
  if (!answer.declined()) return std::move(*answer.rows);

  // Exact scan: every node of the label that passes the filter.
  std::vector<NodeRecord> records =
      req.label ? KORVEL_TRY(scan_label(ctx, *req.label, {}, std::nullopt))
                : KORVEL_TRY(scan_nodes_outer(ctx, {}, std::nullopt));
  std::vector<vector::ScoredRow> scored;
  for (NodeRecord& record : records) {
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    Row row;
    row.insert_or_assign(req.variable, RuntimeValue(value::property_map_to_runtime(std::move(record))));
    if (req.filter) {
      auto keep = evaluate(*req.filter, row, ctx.params, ctx.deleted);
      if (!keep) return unexpected(QueryError(std::move(keep).error()));
      const bool* b = keep->get_if<bool>();
      if (b == nullptr || !*b) continue;
    }
    // Refers into `row`, as does `it` below, so the row may be moved only after the score has been
    // taken.
    const auto& node = *row.at(req.variable).get_if<NodeValue>();
    auto it = node.properties.find(req.property);
    if (it == node.properties.end() || it->second.is_null()) continue;
    // The stored vector first, so a dimension mismatch names its size first.
    auto s = vector_pair_args(req.metric, it->second, req.query, req.query_span);
    if (!s) return unexpected(QueryError(std::move(s).error()));
    if (!*s) continue;
    const double score = (*s)->score;
    // Negating a similarity lets one ascending sort serve both kinds of score: 0.9 and 0.4 get the
    // keys -0.9 and -0.4, so 0.9 comes first, while a distance of 1.5 keeps 1.5. The unchanged
    // score is what the row later shows.
    scored.push_back(vector::ScoredRow{(*s)->similarity ? -score : score, score, std::move(row)});
  }
  vector::sort_hits_by_distance(scored);
  Rows out;
  for (vector::ScoredRow& s : scored) {
    if (out.size() >= req.k) break;
    s.row.insert_or_assign(req.score_alias, RuntimeValue(s.score));
    out.push_back(std::move(s.row));
  }
  return out;
}

// The request keeps a pointer to the plan's filter, so `search` must outlive the call to
// vector_source_rows.
Result<Rows, QueryError> execute_vector_search(const plan::VectorSearch& search,
                                               const ExecContext& ctx) {
  VectorSourceRequest req;
  auto q = evaluate(search.query, Row{}, ctx.params, ctx.deleted);
  if (!q) return unexpected(QueryError(std::move(q).error()));
  req.query = std::move(*q);
  req.k = KORVEL_TRY(resolve_count(search.k, ctx.params, "LIMIT"));
  if (auto it = ctx.params.find("__vector_ef"); it != ctx.params.end()) {
    const int64_t* ef = it->second.get_if<int64_t>();
    // A negative or non-integer value is ignored, which leaves the beam width at its default.
    if (ef != nullptr && *ef >= 0) req.ef = static_cast<uint64_t>(*ef);
  }
  if (search.filter) {
    vector_filter_terms(*search.filter, search.variable, ctx.params, req.terms);
    req.filter = &*search.filter;
  }
  req.variable = search.variable;
  req.label = search.label;
  req.property = search.property;
  req.score_alias = search.score_alias;
  // Codes above 2 are taken as 0, so a code of 5 selects the same metric as 0.
  req.metric = static_cast<VectorMetric>(search.metric > 2 ? 0 : search.metric);
  req.query_span = search.query.span;
  return vector_source_rows(ctx, req);
}

}  // namespace korvel::walker
