// What a WITH or RETURN may not say although each item alone lowers:
// two columns of one name, aggregates where no aggregation happens, sort
// keys that read names DISTINCT has dropped, and reads beside an aggregate
// of names that are no grouping key.
#include <algorithm>
#include <functional>
#include <utility>

#include "korvel/query/parser/text_form.h"
#include "korvel/query/plan/collect.h"
#include "korvel/query/plan/expr_children.h"
#include "korvel/query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;

// Two layers are unpacked: an outer error means a malformed aggregate call, and an inner empty
// value means no aggregate at all.
bool is_aggregate_call(const Expr& e) {
  auto found = recognise_aggregate(e);
  // A malformed call (count(a, b)) is still an aggregate here.
  return !found.has_value() || found->has_value();
}

// An expression as written, and the column that holds its value.
struct Accepted {
  // Expressions are matched by their rendered text, so differences in span do not matter.
  std::string text;
  std::string column;
};

// `expr` where each sub-expression written as one of `accepted` reads its
// column instead; refused at a read of a name that is neither a column nor
// local to a comprehension.
LowerResult<Expr> reads_only(const Expr& expr, const NameSet& columns,
                             const std::vector<Accepted>& accepted,
                             const std::function<LowerError(const Variable&, Span)>& refuse,
                             const BindingScope& scope) {
  // Called for whole sub-expressions as well as single variables. A larger one without a match is
  // left alone here, and its own variables are then judged one by one.
  Replacer replace = [&](const Expr& sub, const NameSet& locals) -> LowerResult<std::optional<Expr>> {
    if (const auto* v = std::get_if<Variable>(&sub.kind)) {
      const std::string& name = v->name.name;
      // Generated names pass, which lets the aliases that replaced aggregate calls through.
      if (locals.contains(name) || columns.contains(name) || is_generated_name(name))
        return std::nullopt;
    } else if (std::holds_alternative<Literal>(sub.kind) ||
               std::holds_alternative<cypher::Parameter>(sub.kind) || accepted.empty()) {
      return std::nullopt;
    }
    // A comprehension's variable may share its name with a projected one. In `[x IN l | x.a]` the
    // inner `x.a` must not become the column of an outer `x.a`.
    if (reads_local(sub, locals) || reads_columns_only(sub, columns, locals)) return std::nullopt;
    const std::string text = expr_to_cypher_text(sub);
    KORVEL_TRY(scope.charge(text.size(), sub.span));
    for (const Accepted& a : accepted)
      if (a.text == text)
        return std::optional<Expr>{Expr{Variable{Ident{a.column, sub.span, false}}, sub.span}};
    // A variable is refused only after the textual match has failed. With `DISTINCT n AS m`, the
    // sort key `n.x` matches no item, but its n does, so the key becomes `m.x`.
    if (const auto* v = std::get_if<Variable>(&sub.kind)) return unexpected(refuse(*v, sub.span));
    return std::nullopt;
  };
  return substitute(expr, replace, true);
}

LowerError refuse_dropped(const Variable& v, Span span) {
  return dropped_by_projection(v.name.name, span);
}

}  // namespace

// True as soon as one variable read in `sub` is local. Without locals the tree is not walked at
// all.
bool reads_local(const Expr& sub, const NameSet& locals) {
  if (locals.empty()) return false;
  NameSet read;
  expr::collect_variables(sub, read);
  for (const std::string& name : read)
    if (locals.contains(name)) return true;
  return false;
}

bool reads_columns_only(const Expr& sub, const NameSet& columns, const NameSet& locals) {
  if (columns.empty()) return false;
  NameSet read;
  expr::collect_variables(sub, read);
  // An expression that reads no variable, such as `1 + 2`, answers false, so callers still try to
  // match it with a projected item.
  if (read.empty()) return false;
  for (const std::string& name : read)
    if (!columns.contains(name) && !locals.contains(name)) return false;
  return true;
}

// Looks at the call itself first, then at every depth below it, and stops at the first hit.
bool contains_aggregate(const Expr& expr) {
  if (is_aggregate_call(expr)) return true;
  return any_child(expr, [](const Expr& sub) { return contains_aggregate(sub); });
}

LowerResult<void> check_column_names(std::span<const cypher::ProjectionItem> items,
                                     std::span<const std::string> columns) {
  NameSet seen;
  // The error carries the span of the second item of the pair, so `items` must be as long as
  // `columns`.
  for (size_t i = 0; i < columns.size(); ++i)
    if (!seen.insert(columns[i]).second) return unexpected(column_name_conflict(columns[i], items[i].span));
  return {};
}

LowerResult<std::vector<Expr>> check_sort_after_distinct(
    std::span<const cypher::SortItem> order_by, std::span<const cypher::ProjectionItem> items,
    std::span<const Expr> exprs, std::span<const std::string> columns, const BindingScope& scope) {
  // Returns one key per ORDER BY item, in order, since the caller pairs them by index. `exprs`
  // supplies the texts and `items` only the spans, because the caller has already moved
  // expressions out of `items`.
  std::vector<Expr> keys;
  if (order_by.empty()) return keys;
  std::vector<Accepted> accepted;
  accepted.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    accepted.push_back(Accepted{expr_to_cypher_text(exprs[i]), columns[i]});
    KORVEL_TRY(scope.charge(accepted.back().text.size(), items[i].span));
  }
  const NameSet names(columns.begin(), columns.end());
  keys.reserve(order_by.size());
  for (const cypher::SortItem& item : order_by)
    keys.push_back(KORVEL_TRY(reads_only(item.expr, names, accepted, refuse_dropped, scope)));
  return keys;
}

LowerResult<void> check_reads_columns(const Expr& expr, const NameSet& columns,
                                      const BindingScope& scope) {
  // With nothing accepted no column can be substituted, so only the refusal matters and the
  // rewritten copy is dropped.
  KORVEL_TRY(reads_only(expr, columns, {}, refuse_dropped, scope));
  return {};
}

LowerResult<void> resolve_grouping_reads(std::span<Expr> rewritten,
                                         std::span<const plan::GroupKey> keys,
                                         const BindingScope& scope) {
  // Each key's text leads to the Aggregate column that holds its value.
  std::vector<Accepted> accepted;
  accepted.reserve(keys.size());
  for (const plan::GroupKey& key : keys) {
    accepted.push_back(Accepted{expr_to_cypher_text(key.expr), key.alias});
    KORVEL_TRY(scope.charge(accepted.back().text.size(), key.expr.span));
  }
  auto refuse = [](const Variable& v, Span span) {
    return make_error(LowerErrorKind::InvalidPattern,
                      "AmbiguousAggregationExpression: `" + v.name.name +
                          "` is read beside an aggregate but is not a grouping key",
                      span);
  };
  // Items change in place, and only those that read an aggregate. Beside the key `n.x AS x`, `n.x
  // + count(*)` becomes x plus the aggregate's alias, while `n.y + count(*)` is refused at n. The
  // column set is empty, so a sibling's alias does not count as readable.
  for (Expr& e : rewritten)
    if (references_aggregate(e)) e = KORVEL_TRY(reads_only(e, {}, accepted, refuse, scope));
  return {};
}

}  // namespace korvel::lower
