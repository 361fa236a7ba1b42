/*
 * Replaces a TopN that sorts by the similarity of a node property to a query vector with a
 * VectorSearch, where the statistics list a fitting vector index. rewrite_vector_search works from
 * the leaves up, and each TopN it reaches goes to vector_search_from_top_n. That function reads
 * the metric, property and query from the sort key, and the label, variable and filter from the
 * input, then requires both to name the same variable. It reads the TopN through a const reference
 * and clones what it keeps, so a failed check leaves the plan unchanged.
 */
#include "korvel/query/optimize/vector_search.h"

#include <memory>

#include "korvel/core/ascii_text.h"
#include "korvel/query/optimize/conjuncts.h"
#include "korvel/query/plan/plan_eq.h"

namespace korvel::optimize {

namespace {

using namespace plan;

// Accepts `n.v` but not `n.a.v`: callers read the base as a Variable without checking it again.
const cypher::PropertyAccess* variable_property(const Expr& e) {
  const auto* pa = std::get_if<cypher::PropertyAccess>(&e.kind);
  if (!pa || !pa->base || !std::holds_alternative<cypher::Variable>(pa->base->kind)) return nullptr;
  return pa;
}

bool same_similarity(const SimilarityMatch& a, const SimilarityMatch& b) {
  return a.metric == b.metric && a.variable == b.variable && a.property == b.property;
}

// The Project under the TopN must bind nothing the VectorSearch would not:
// the node itself and the similarity under the score alias.
bool passes_through_only(const std::vector<ProjectionItem>& items, const SimilarityMatch& m,
                         const std::string& score_alias) {
  // `n AS n` passes, but `n AS m` or `n.name` does not, since operators above would miss that
  // column after the rewrite. The same similarity under two aliases also fails, because the search
  // binds a single score name.
  for (const ProjectionItem& i : items) {
    if (const auto* v = std::get_if<cypher::Variable>(&i.expr.kind);
        v && v->name.name == m.variable && i.alias == m.variable)
      continue;
    auto s = detect_vector_similarity(i.expr);
    if (s && same_similarity(*s, m) && i.alias == score_alias) continue;
    return false;
  }
  return true;
}

}  // namespace

std::optional<SimilarityMatch> detect_vector_similarity(const Expr& expr) {
  const auto* f = std::get_if<cypher::FunctionCall>(&expr.kind);
  if (!f || f->args.size() != 2) return std::nullopt;
  std::string name;
  for (size_t i = 0; i < f->name.size(); ++i) name += (i ? "." : "") + f->name[i].name;
  name = ascii_lower(name);
  uint8_t metric;
  // These codes are compared with the metric of an index descriptor cast to uint8_t, so they must
  // stay in step with that enum.
  if (name == "cosine_similarity") metric = 0;
  else if (name == "dot_product") metric = 1;
  else if (name == "euclidean_distance") metric = 2;
  else return std::nullopt;
  const auto* a = variable_property(f->args[0]);
  const auto* b = variable_property(f->args[1]);
  // Exactly one argument must be a node property; it may be either one, and the other becomes the
  // query. `cosine_similarity(a.v, b.v)` is refused, as is a call on two parameters.
  if ((a == nullptr) == (b == nullptr)) return std::nullopt;
  const auto* access = a ? a : b;
  const Expr& query = a ? f->args[1] : f->args[0];
  return SimilarityMatch{access->key.name,
                         std::get<cypher::Variable>(access->base->kind).name.name, metric,
                         clone_expr(query)};
}

std::optional<std::string> find_score_alias(const std::vector<ProjectionItem>& items,
                                            const SimilarityMatch& match) {
  for (const ProjectionItem& i : items)
    if (auto s = detect_vector_similarity(i.expr); s && same_similarity(*s, match)) return i.alias;
  return std::nullopt;
}

// Reduces the input to a label, a variable and an optional filter. It accepts a labelled scan, a
// Filter directly over one, or a lookup by property value that has no outer rows.
std::optional<VectorSearchSource> vector_search_source(const LogicalPlan& p) {
  auto labelled_scan = [](const LogicalPlan& s) -> const NodeScan* {
    const auto* scan = s.get_if<NodeScan>();
    // An index is found by label, so a scan without one cannot be used. Predicates on the scan are
    // not passed on, so a scan that has them is refused.
    return scan && scan->label && scan->predicates.empty() ? scan : nullptr;
  };
  if (const NodeScan* s = labelled_scan(p)) return VectorSearchSource{std::nullopt, *s->label, s->variable};
  if (const auto* f = p.get_if<Filter>())
    if (const NodeScan* s = labelled_scan(*f->input))
      return VectorSearchSource{clone_expr(f->predicate), *s->label, s->variable};
  // unique_lookup_pass can turn an equality Filter into this lookup, so the equality is built
  // again as a filter for the search: a lookup of `n.lang` with the value 'en' becomes `n.lang =
  // 'en'`. Unique lookups are left alone.
  if (const auto* l = p.get_if<NodeByPropertyValue>();
      l && l->lookup_kind != LookupKind::Unique && l->input->is<plan::Empty>() && !l->label.empty()) {
    const cypher::Span span = l->value.span;
    Expr base{cypher::Variable{cypher::Ident{l->variable, span, false}}, span};
    Expr access{cypher::PropertyAccess{std::make_unique<Expr>(std::move(base)),
                                       cypher::Ident{l->property, span, false}, span},
                span};
    Expr eq{cypher::BinaryExpr{cypher::BinaryOp::Eq, std::make_unique<Expr>(std::move(access)),
                               std::make_unique<Expr>(clone_expr(l->value))},
            span};
    return VectorSearchSource{std::move(eq), l->label, l->variable};
  }
  return std::nullopt;
}

// Label, property and metric must all agree, and the first such descriptor wins. The pointer
// refers into `indexes`; vector_search_from_top_n uses it just to learn whether an index exists.
const VectorIndexDescriptor* find_vector_index(const std::vector<VectorIndexDescriptor>& indexes,
                                               std::string_view label, std::string_view property,
                                               uint8_t metric) {
  for (const VectorIndexDescriptor& d : indexes)
    if (d.label == label && d.property == property && static_cast<uint8_t>(d.metric) == metric)
      return &d;
  return nullptr;
}

// True also for an expression without variables.
bool mentions_only(const Expr& expr, const std::string& variable) {
  for (const std::string& n : expr_variables(expr))
    if (n != variable) return false;
  return true;
}

std::optional<VectorSearch> vector_search_from_top_n(
    const TopN& top, const std::vector<VectorIndexDescriptor>& indexes) {
  // A VectorSearch takes a limit but no skip, so `SKIP 5 LIMIT 10` stays a TopN, as does a sort
  // without a limit.
  if (!top.skip.is_integer(0) || top.limit.is_integer(CountSpec::kNoLimit)) return std::nullopt;
  if (top.sort_keys.size() != 1) return std::nullopt;
  auto m = detect_vector_similarity(top.sort_keys.front().expr);
  if (!m) return std::nullopt;
  // The best rows must come first: descending for metrics 0 and 1, ascending for the distance,
  // metric 2. An ascending cosine sort compares false with true and is refused.
  if (top.sort_keys.front().descending != (m->metric != 2)) return std::nullopt;
  const LogicalPlan& input = *top.input;
  std::string score_alias = "score";
  std::optional<VectorSearchSource> source;
  // A distinct Project takes the else branch, where vector_search_source does not know its shape,
  // so the rewrite stops. The score keeps the name "score" unless the Project gives it an alias.
  if (const auto* p = input.get_if<Project>(); p && !p->distinct) {
    if (auto alias = find_score_alias(p->items, *m)) score_alias = std::move(*alias);
    if (!passes_through_only(p->items, *m, score_alias)) return std::nullopt;
    source = vector_search_source(*p->input);
  } else {
    source = vector_search_source(input);
  }
  if (!source || source->variable != m->variable) return std::nullopt;
  // The search runs once for the whole plan, so its query vector cannot depend on a row.
  if (!expr_variables(m->query).empty()) return std::nullopt;
  if (!find_vector_index(indexes, source->label, m->property, m->metric)) return std::nullopt;
  if (source->filter && !mentions_only(*source->filter, m->variable)) return std::nullopt;
  return VectorSearch{std::move(source->label), std::move(m->variable), std::move(m->property),
                      std::move(m->query), top.limit, m->metric, std::move(score_alias),
                      std::move(source->filter)};
}

LogicalPlan rewrite_vector_search_node(LogicalPlan node,
                                       const std::vector<VectorIndexDescriptor>& indexes) {
  if (const auto* top = node.get_if<TopN>())
    if (auto search = vector_search_from_top_n(*top, indexes)) return std::move(*search);
  return node;
}

LogicalPlan rewrite_vector_search(LogicalPlan plan, const PlannerStatistics& statistics) {
  // Descent stops at any operator not listed here, and the plan below it is returned as it was. An
  // operator that may hold a TopN to rewrite must therefore be in this list.
  const bool descend = plan.is<Filter>() || plan.is<Project>() || plan.is<TopN>() ||
                       plan.is<Aggregate>() || plan.is<Distinct>() || plan.is<Unwind>() ||
                       plan.is<plan::Union>() || plan.is<CrossProduct>() || plan.is<HashJoin>() ||
                       plan.is<SemiApply>() || plan.is<Apply>();
  if (!descend) return plan;
  // The children come first, so a TopN nested inside another is replaced before the outer one is
  // examined.
  rewrite_children(plan, Reach::AllChildren, [&statistics](LogicalPlan child) {
    return rewrite_vector_search(std::move(child), statistics);
  });
  return rewrite_vector_search_node(std::move(plan), statistics.vector_indexes);
}

}  // namespace korvel::optimize
