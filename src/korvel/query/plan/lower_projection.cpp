// WITH and RETURN: `*` expansion, hoisted pattern comprehensions, the scope
// test, column names, aggregate extraction, ORDER BY resolution, SKIP and
// LIMIT, and the fixed stacking of Aggregate, TopN and Project. Afterwards
// only the projected columns are in scope.
#include <algorithm>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include "korvel/query/optimize/plan_names.h"
#include "korvel/query/parser/text_form.h"
#include "korvel/query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::CountSpec;
using plan::make_plan;


// One span goes on both the identifier and the expression, so an error about a read built here
// points at the query text it stands for.
Expr variable_expr(std::string name, Span span) {
  return Expr{Variable{Ident{std::move(name), span, false}}, span};
}

// Works on copies because the clause is const and later steps rewrite the items in place. Items
// other than `*` keep their position, and a `*` is replaced where it stands by one item per name
// in scope. With `a` and `b` in scope, `*, a.x AS x` becomes the columns a, b and x.
LowerResult<std::vector<ProjectionItem>> expand_star(std::span<const ProjectionItem> items,
                                                     const BindingScope& scope) {
  std::vector<ProjectionItem> out;
  out.reserve(items.size());
  for (const ProjectionItem& item : items) {
    if (!std::holds_alternative<Star>(item.expr.kind)) {
      out.push_back(ProjectionItem{clone_expr(item.expr), item.alias, item.span});
      continue;
    }
    Span star = item.expr.span;
    if (item.alias)
      return unexpected(
          make_error(LowerErrorKind::InvalidPattern, "`*` projection cannot carry an alias", star));
    // The whole scope is charged before the first copy, names skipped below as generated included,
    // so a huge scope is stopped before it is expanded.
    KORVEL_TRY(scope.charge(scope.names.size(), star));
    size_t expanded = 0;
    for (const std::string& name : scope.names) {
      if (is_generated_name(name)) continue;
      // The alias is set to the name itself, so lower_projection takes the column name from it and
      // does not render the variable as text.
      out.push_back(ProjectionItem{variable_expr(name, star), Ident{name, star, false}, star});
      ++expanded;
    }
    // A scope that is empty or holds only generated names is refused even when other items stand
    // beside the `*`.
    if (expanded == 0)
      return unexpected(make_error(LowerErrorKind::InvalidPattern,
                                   "`*` projection requires at least one named binding in scope",
                                   star));
  }
  return out;
}

// Expression nodes under `e`, the expressions inside patterns included.
uint64_t expr_size(const Expr& e);

// An absent optional child, such as the missing bound of a slice or a CASE without ELSE, counts as
// 0.
uint64_t size_of(const ExprPtr& p) { return p ? expr_size(*p) : 0; }

// Only properties written as a map add to the size, one subtree per entry value; the keys are not
// counted, and properties in another form add 0.
uint64_t properties_size(const std::optional<Properties>& props) {
  uint64_t n = 0;
  if (props)
    if (const auto* m = std::get_if<Properties::Map>(&props->value))
      for (const MapEntry& e : m->entries) n += expr_size(e.value);
  return n;
}

// The start node counts 1 and each link 2, one for the relationship and one for its node, with
// property values on top. For `(a {x: 1})-[r]->(b)` that is 1 + 1 + 2 = 4.
uint64_t pattern_size(const Pattern& p) {
  uint64_t n = 1 + properties_size(p.start.properties);
  for (const PatternLink& l : p.chain)
    n += 2 + properties_size(l.rel.properties) + properties_size(l.node.properties);
  return n;
}

// One for the node itself plus the sizes of its children: `a.x + 1` is 4, for the addition, the
// property access, the variable and the literal. The count feeds scope.charge before sort keys are
// copied, so it has to follow every child that a copy would duplicate.
uint64_t expr_size(const Expr& e) {
  return 1 + std::visit(
                 [](const auto& k) -> uint64_t {
                   using K = std::decay_t<decltype(k)>;
                   if constexpr (std::is_same_v<K, PropertyAccess>) {
                     return size_of(k.base);
                   } else if constexpr (std::is_same_v<K, IndexExpr>) {
                     return size_of(k.base) + size_of(k.index);
                   } else if constexpr (std::is_same_v<K, SliceExpr>) {
                     return size_of(k.base) + size_of(k.from) + size_of(k.to);
                   } else if constexpr (std::is_same_v<K, UnaryExpr> ||
                                        std::is_same_v<K, IsNullExpr>) {
                     return size_of(k.operand);
                   } else if constexpr (std::is_same_v<K, BinaryExpr> ||
                                        std::is_same_v<K, InExpr> ||
                                        std::is_same_v<K, StringPredicate>) {
                     return size_of(k.left) + size_of(k.right);
                   } else if constexpr (std::is_same_v<K, FunctionCall>) {
                     uint64_t n = 0;
                     for (const Expr& a : k.args) n += expr_size(a);
                     return n;
                   } else if constexpr (std::is_same_v<K, CaseExpr>) {
                     uint64_t n = size_of(k.subject) + size_of(k.else_branch);
                     for (const CaseBranch& b : k.branches) n += expr_size(b.when) + expr_size(b.then);
                     return n;
                   } else if constexpr (std::is_same_v<K, ExistsPattern>) {
                     // The pattern is dereferenced without a null test, unlike the children that
                     // go through size_of, so an ExistsPattern must hold one.
                     return pattern_size(*k.pattern);
                   } else if constexpr (std::is_same_v<K, ExistsSubquery>) {
                     uint64_t n = k.match->where_clause ? expr_size(*k.match->where_clause) : 0;
                     for (const PathPattern& p : k.match->patterns) n += pattern_size(p.pattern);
                     return n;
                   } else if constexpr (std::is_same_v<K, ListExpr>) {
                     uint64_t n = 0;
                     for (const Expr& i : k.items) n += expr_size(i);
                     return n;
                   } else if constexpr (std::is_same_v<K, MapExpr>) {
                     uint64_t n = 0;
                     for (const MapEntry& m : k.entries) n += expr_size(m.value);
                     return n;
                   } else if constexpr (std::is_same_v<K, ListComprehension>) {
                     return size_of(k.source) + size_of(k.filter) + size_of(k.projection);
                   } else if constexpr (std::is_same_v<K, PatternComprehension>) {
                     return pattern_size(*k.pattern) + size_of(k.filter) + size_of(k.projection);
                   } else if constexpr (std::is_same_v<K, Quantifier>) {
                     return size_of(k.source) + size_of(k.predicate);
                   } else {
                     // Kinds not named above count as leaves. A new kind of expression that has
                     // children needs its own branch, or its subtree goes uncharged without any
                     // error.
                     return 0;
                   }
                 },
                 e.kind);
}

// What a variable of a sort key reads: the item it names, unless the keep
// set, or a comprehension or quantifier around it, holds its name.
const Expr* aliased_item(const Expr& sub, const AliasMap& aliases, const NameSet& keep, const NameSet& locals) {
  // Null means the sub-expression stays as written. The pointer leads to the caller's expression
  // and is not owned here. Both the size count and resolve_sort_expr ask this function, so what is
  // charged and what is copied follow the same rule.
  const auto* v = std::get_if<Variable>(&sub.kind);
  if (v == nullptr || keep.contains(v->name.name) || locals.contains(v->name.name)) return nullptr;
  auto it = aliases.find(v->name.name);
  return it == aliases.end() ? nullptr : it->second;
}

// The expression nodes resolve_sort_expr would copy for `e`: the key,
// with a whole aliased item per substitution.
LowerResult<uint64_t> sort_copy_size(const Expr& e, const AliasMap& aliases, const NameSet& keep) {
  // Each read of an alias adds the full size of its item, since each gets its own copy. If s names
  // `a.x + 1`, which has 4 nodes, the key `s + s` counts 3 + 4 + 4 = 11.
  uint64_t n = expr_size(e);
  // The replacer serves only as a visitor that also knows the local names at each point: it adds
  // to `n` and replaces nothing.
  Replacer count = [&](const Expr& sub, const NameSet& locals) -> LowerResult<std::optional<Expr>> {
    if (const Expr* item = aliased_item(sub, aliases, keep, locals)) n += expr_size(*item);
    return std::nullopt;
  };
  KORVEL_TRY(substitute(e, count, true));
  return n;
}

LowerResult<void> charge_sort_keys(std::span<const SortItem> order_by, const AliasMap& aliases,
                                   const NameSet& keep, const BindingScope& scope) {
  for (const SortItem& item : order_by)
    KORVEL_TRY(scope.charge(KORVEL_TRY(sort_copy_size(item.expr, aliases, keep)), item.span));
  return {};
}

// An aggregate as text, so that two calls of the same function with the same
// argument are told to be one whatever their spans and letter case.
std::string aggregate_text(const plan::AggregateFunction& f) {
  return std::visit(
      [&f](const auto& fn) {
        using F = std::decay_t<decltype(fn)>;
        // The index of the variant's alternative leads the text, so sum and avg over the same
        // argument stay apart.
        std::string out = std::to_string(f.value.index());
        // Only functions that have a distinct flag write it, which keeps count(n) and
        // count(DISTINCT n) two separate aggregates.
        if constexpr (requires { fn.distinct; }) out += fn.distinct ? " distinct " : " ";
        if constexpr (std::is_same_v<F, plan::AggregateFunction::Count>) {
          out += fn.argument ? expr_to_cypher_text(*fn.argument) : "*";
        } else {
          out += expr_to_cypher_text(fn.argument);
        }
        return out;
      },
      f.value);
}

// ORDER BY after aggregation: the rows hold only the grouping columns and
// the aggregates. A sort key may name a column, repeat a grouping
// expression (replaced by its column) or use aggregates: one the projection
// computes is read from its column, another is computed alongside it.
// Anything else is not in scope.
LowerResult<std::vector<plan::SortKey>> aggregating_sort_keys(
    std::span<const SortItem> order_by, const AliasMap& aliases,
    std::span<const plan::GroupKey> keys, std::vector<plan::AggregateItem>& aggregates,
    const BindingScope& scope) {
  // The grouping expressions are rendered once here, index for index with `keys`, and compared as
  // text with the sub-expressions of every sort key.
  std::vector<std::string> key_texts;
  key_texts.reserve(keys.size());
  for (const plan::GroupKey& k : keys) key_texts.push_back(expr_to_cypher_text(k.expr));
  // Holds every projected column, those computed from aggregates included, whereas `allowed` below
  // holds only what the rows out of the Aggregate really carry.
  NameSet column_names;
  for (const auto& [name, expr] : aliases) column_names.insert(name);
  std::vector<plan::SortKey> out;
  out.reserve(order_by.size());
  for (const SortItem& item : order_by) {
    // Placeholders number the aggregates of this key after the others.
    std::vector<plan::AggregateItem> found(aggregates.size());
    Expr extracted = KORVEL_TRY(rewrite_aggregates(item.expr, found));
    std::map<std::string, std::string, std::less<>> rename;
    // The start index is read once, before the body appends to `aggregates`, so the loop covers
    // exactly the aggregates found in this key.
    for (size_t j = aggregates.size(); j < found.size(); ++j) {
      const std::string text = aggregate_text(found[j].function);
      std::string alias;
      for (const plan::AggregateItem& a : aggregates)
        if (aggregate_text(a.function) == text) alias = a.alias;
      // An aggregate that matched nothing is appended for the Aggregate to compute. The next sort
      // key, or a repeat within this one, then finds it and shares its column.
      if (alias.empty()) {
        alias = "__agg" + std::to_string(aggregates.size());
        aggregates.push_back(plan::AggregateItem{alias, std::move(found[j].function)});
      }
      // Placeholder and final alias can differ. Say `aggregates` holds one count(*) and the key is
      // `count(*) + sum(n.x)`: the count placeholder maps back to the existing alias, and the sum
      // becomes `__agg1` because the list has one entry at that moment.
      rename.emplace(found[j].alias, std::move(alias));
    }
    // Rebuilt for each key, because the loop above may have added aggregates.
    NameSet allowed;
    for (const plan::GroupKey& k : keys) allowed.insert(k.alias);
    for (const plan::AggregateItem& a : aggregates) allowed.insert(a.alias);
    Replacer replace = [&](const Expr& sub, const NameSet& locals) -> LowerResult<std::optional<Expr>> {
      // A sub-expression that reads a comprehension's own variable is not a grouping expression,
      // even if its text is the same, so it must not be swapped for a column.
      if (reads_local(sub, locals)) return std::nullopt;
      // Column names win over a textual match. With `n.x AS n`, the sort key `n.x` reads property
      // x of column n and is not replaced by the grouping expression `n.x`.
      if (!std::holds_alternative<Variable>(sub.kind) && reads_columns_only(sub, column_names, locals))
        return std::nullopt;
      if (const auto* v = std::get_if<Variable>(&sub.kind)) {
        const std::string& name = v->name.name;
        // Tested before `allowed`, since a placeholder may have the same name as the final alias
        // of another aggregate and would then read the wrong column.
        if (auto it = rename.find(name); it != rename.end())
          return variable_expr(it->second, sub.span);
        if (allowed.contains(name)) return std::nullopt;
        // A column computed from aggregates does not exist yet where the sort runs, below the
        // Project, so its expression is put in its place: for `count(*) + 1 AS c`, the key c
        // becomes the aggregate's alias plus 1.
        if (auto it = aliases.find(name); it != aliases.end()) {
          Expr mapped = clone_expr(*it->second);
          mapped.span = sub.span;
          return mapped;
        }
      }
      // Without grouping keys there is nothing to match, and a literal or parameter is as cheap to
      // evaluate as a column read. Returning here saves rendering and charging the text.
      if (keys.empty() || std::holds_alternative<Literal>(sub.kind) ||
          std::holds_alternative<cypher::Parameter>(sub.kind))
        return std::nullopt;
      const std::string text = expr_to_cypher_text(sub);
      // Text is rendered again at each level of a nested key, so the cost can grow much faster
      // than the key itself and is charged every time.
      KORVEL_TRY(scope.charge(text.size(), item.span));
      for (size_t i = 0; i < keys.size(); ++i)
        if (key_texts[i] == text) return variable_expr(keys[i].alias, sub.span);
      return std::nullopt;
    };
    Expr resolved = KORVEL_TRY(substitute(extracted, replace, true));
    // Names that were neither replaced nor allowed are refused here, which is how a read of a
    // variable lost in the aggregation ends in an error.
    KORVEL_TRY(check_reads_columns(resolved, allowed, scope));
    out.push_back(plan::SortKey{std::move(resolved), item.descending});
  }
  return out;
}

// After DISTINCT or aggregation the rows hold only the columns: a column's
// name stays, and a sub-expression that repeats a projected item other than
// an aggregate reads that item's column.
LowerResult<Expr> read_projected_columns(const Expr& expr, std::span<const Expr> rewritten,
                                         std::span<const std::string> columns,
                                         const BindingScope& scope, Span span) {
  // An item that reads an aggregate keeps an empty text, and the search below skips empty texts,
  // so it is never matched.
  std::vector<std::string> texts(rewritten.size());
  for (size_t i = 0; i < rewritten.size(); ++i) {
    if (references_aggregate(rewritten[i])) continue;
    texts[i] = expr_to_cypher_text(rewritten[i]);
    KORVEL_TRY(scope.charge(texts[i].size(), span));
  }
  const NameSet column_names(columns.begin(), columns.end());
  Replacer replace = [&](const Expr& sub, const NameSet& locals) -> LowerResult<std::optional<Expr>> {
    // As in the sort keys, local variables and column names come before a textual match.
    // Otherwise, after `WITH DISTINCT n.x AS x`, the condition `n.x > 1` turns into `x > 1`.
    if (reads_local(sub, locals) || reads_columns_only(sub, column_names, locals)) return std::nullopt;
    if (std::holds_alternative<Literal>(sub.kind) ||
        std::holds_alternative<cypher::Parameter>(sub.kind))
      return std::nullopt;
    const std::string text = expr_to_cypher_text(sub);
    KORVEL_TRY(scope.charge(text.size(), span));
    // The last item of a column name wins, as in the projected row.
    for (size_t i = rewritten.size(); i-- > 0;)
      if (!texts[i].empty() && texts[i] == text) return variable_expr(columns[i], sub.span);
    return std::nullopt;
  };
  return substitute(expr, replace, true);
}

// Whether `where` reads a name of `before` that no column shadows.
bool reads_hidden_names(const Expr& where, const NameSet& before,
                        std::span<const std::string> columns) {
  // Only free variables count, so a name bound inside a comprehension does not make the condition
  // look as if it reads the old scope.
  NameSet read;
  optimize::free_variables(where, read);
  for (const std::string& name : read)
    if (before.contains(name) && std::find(columns.begin(), columns.end(), name) == columns.end())
      return true;
  return false;
}

bool has_star(std::span<const ProjectionItem> items) {
  for (const ProjectionItem& item : items)
    if (std::holds_alternative<Star>(item.expr.kind)) return true;
  return false;
}

}  // namespace

// Takes over `input` and builds the plan upwards from it. `items`, `columns` and `rewritten` run
// in parallel, index for index. `scope` has to keep the incoming names until the items and sort
// keys are resolved and the WHERE has been tested for hidden names; replace_scope comes only after
// that. Any failure returns early and drops the plan built so far.
PlanResult lower_projection(const ProjectionClause& clause, PlanPtr input, BindingScope& scope) {
  std::vector<ProjectionItem> items;
  if (has_star(clause.items)) {
    items = KORVEL_TRY(expand_star(clause.items, scope));
  } else {
    items.reserve(clause.items.size());
    for (const ProjectionItem& item : clause.items)
      items.push_back(ProjectionItem{clone_expr(item.expr), item.alias, item.span});
  }

  // Each walk below visits every item's whole tree; a huge request stops
  // between them.
  const Span span = clause.items.empty() ? Span{} : clause.items.front().span;
  KORVEL_TRY(scope.stop_point(span));
  // Named as written, before any item is rewritten.
  std::vector<std::string> columns;
  // An unaliased pattern comprehension thus keeps its query text as its column name, although
  // hoisting replaces its expression below.
  columns.reserve(items.size());
  for (const ProjectionItem& item : items)
    columns.push_back(item.alias ? item.alias->name : expr_to_cypher_text(item.expr));
  KORVEL_TRY(check_column_names(items, columns));

  KORVEL_TRY(scope.stop_point(span));
  PlanPtr plan = std::move(input);
  uint64_t counter = 0;
  // Each name that starts with `__pc` adds 1, so with two of them in scope the counter starts at
  // 2.
  for (const std::string& name : scope.names) counter += name.starts_with("__pc");
  for (ProjectionItem& item : items) {
    // Only a comprehension that is the whole item is hoisted; one buried deeper in an item goes to
    // the rejection in the else branch.
    if (std::holds_alternative<PatternComprehension>(item.expr.kind)) {
      HoistedItem hoisted =
          KORVEL_TRY(hoist_pattern_comprehension(item.expr, std::move(plan), scope, counter));
      plan = std::move(hoisted.plan);
      item.expr = std::move(hoisted.expr);
    } else {
      KORVEL_TRY(reject_nested_pattern_comprehension(item.expr));
    }
  }

  KORVEL_TRY(scope.stop_point(span));
  for (ProjectionItem& item : items)
    if (has_pattern_predicate(item.expr))
      item.expr = KORVEL_TRY(hoist_pattern_predicates(item.expr, plan, scope));

  // Comes after both kinds of hoisting and before the aggregates are taken out, so the arguments
  // of aggregate calls are still in place and are checked too.
  for (const ProjectionItem& item : items) KORVEL_TRY(check_in_scope(item.expr, scope));
  KORVEL_TRY(scope.stop_point(span));

  std::vector<plan::AggregateItem> aggregates;
  std::vector<Expr> rewritten;
  // `aliases` will hold pointers to these elements, so the vector must not grow once the map is
  // filled.
  rewritten.reserve(items.size());
  for (ProjectionItem& item : items) {
    // An item without aggregates moves over as it is: rebuilding a huge one
    // would only copy it.
    if (!calls_aggregate(item.expr)) {
      // From here on `items` has lost these expressions; the later code uses only the spans and
      // the number of items.
      rewritten.push_back(std::move(item.expr));
      continue;
    }
    // All items add to one list, so the aggregates of the whole projection are numbered together.
    // What is left of the item reads them by alias.
    Expr e = KORVEL_TRY(rewrite_aggregates(item.expr, aggregates));
    rewritten.push_back(std::move(e));
  }
  const bool aggregating = !aggregates.empty();
  KORVEL_TRY(scope.stop_point(span));

  NameSet group_names;
  std::vector<plan::GroupKey> keys;
  if (aggregating) {
    for (size_t i = 0; i < rewritten.size(); ++i) {
      // Every item free of aggregates is a grouping key. `RETURN n.x, count(*)` groups by `n.x`,
      // while `RETURN count(*)` alone leaves `keys` empty.
      if (references_aggregate(rewritten[i])) continue;
      // Cloned because `rewritten` is still needed for the sort keys, the projected columns and
      // the WHERE.
      keys.push_back(plan::GroupKey{clone_expr(rewritten[i]), columns[i]});
      group_names.insert(columns[i]);
    }
  }

  std::vector<Expr> distinct_keys;
  if (aggregating) {
    KORVEL_TRY(resolve_grouping_reads(rewritten, keys, scope));
  } else {
    for (const SortItem& item : clause.order_by)
      if (contains_aggregate(item.expr))
        return unexpected(invalid_aggregation("in ORDER BY after a projection without aggregates",
                                              item.span));
    // The check runs for every DISTINCT without aggregation, but the keys it returns are used only
    // when there is also a SKIP or LIMIT.
    if (clause.distinct)
      distinct_keys = KORVEL_TRY(check_sort_after_distinct(clause.order_by, items, rewritten, columns, scope));
  }

  AliasMap aliases;
  // Column names are known to be distinct by now, so no entry overwrites another.
  for (size_t i = 0; i < rewritten.size(); ++i) aliases.insert_or_assign(columns[i], &rewritten[i]);
  // Charged before either branch below copies anything. Without aggregation `group_names` is empty
  // and every alias read counts its item; with it, a grouping column counts only as the name it
  // is.
  KORVEL_TRY(charge_sort_keys(clause.order_by, aliases, group_names, scope));
  std::vector<plan::SortKey> sort_keys;
  // The sort keys must be resolved before the Aggregate is built: resolving them may append to
  // `aggregates`, and building the node moves both lists away.
  if (aggregating) {
    sort_keys = KORVEL_TRY(
        aggregating_sort_keys(clause.order_by, aliases, keys, aggregates, scope));
    plan = make_plan(plan::Aggregate{std::move(plan), std::move(keys), std::move(aggregates)});
  } else {
    // The TopN will sit below the Project, where the columns do not exist yet, so each alias is
    // replaced by its expression: `n.x + 1 AS y ORDER BY y` sorts on `n.x + 1`.
    sort_keys = resolve_sort_keys(clause.order_by, aliases, group_names);
    // A key is evaluated only when rows come: check it now.
    for (const plan::SortKey& key : sort_keys) KORVEL_TRY(check_in_scope(key.expr, scope));
  }

  std::optional<CountSpec> skip = KORVEL_TRY(count_spec(clause.skip));
  std::optional<CountSpec> limit = KORVEL_TRY(count_spec(clause.limit));
  // A missing SKIP means 0 and a missing LIMIT means kNoLimit, so TopN always gets both counts.
  // Since only the values are compared below, a written `SKIP 0` alone opens no window.
  CountSpec skip_rows = skip ? std::move(*skip) : CountSpec::integer(0);
  CountSpec limit_rows = limit ? std::move(*limit) : CountSpec::integer(CountSpec::kNoLimit);
  const bool window = !(skip_rows.is_integer(0) && limit_rows.is_integer(CountSpec::kNoLimit));
  for (const SortItem& item : clause.order_by) {
    if (!has_pattern_predicate(item.expr)) continue;
    // Sort keys over the input rows take their lists from below the TopN.
    if (aggregating || (clause.distinct && window))
      return unexpected(make_error(LowerErrorKind::UnsupportedFeature,
                                   "a pattern predicate in ORDER BY after DISTINCT or aggregation "
                                   "is not supported; project it as a column and sort by that",
                                   item.span));
  }
  for (plan::SortKey& key : sort_keys)
    if (has_pattern_predicate(key.expr))
      key.expr = KORVEL_TRY(hoist_pattern_predicates(key.expr, plan, scope));

  KORVEL_TRY(scope.stop_point(span));
  // The projected items are clones, because `rewritten` is read again when a WHERE follows.
  std::vector<plan::ProjectionItem> projected = projection_items(rewritten, columns, aggregating);
  // Windowing first would lose rows: over the values 1, 1, 2, 3, DISTINCT with LIMIT 2 must give 1
  // and 2, but cutting first leaves only 1. Aggregated rows do not need this order, as every
  // grouping key is itself a column and two groups already differ in one.
  if (clause.distinct && window && !aggregating) {
    // The window applies to the de-duplicated rows, so it sorts on the
    // projected columns themselves.
    std::vector<plan::SortKey> keys;
    keys.reserve(clause.order_by.size());
    // check_sort_after_distinct returned one key per ORDER BY item in the same order, so index i
    // pairs each key with its direction.
    for (size_t i = 0; i < clause.order_by.size(); ++i)
      keys.push_back(plan::SortKey{std::move(distinct_keys[i]), clause.order_by[i].descending});
    plan = make_plan(plan::Project{true, false, std::move(plan), std::move(projected)});
    plan = make_plan(plan::TopN{std::move(plan), std::move(keys), std::move(skip_rows),
                                std::move(limit_rows)});
  } else if (!clause.order_by.empty() || window) {
    // Sorting below the Project lets a key read names that the projection drops, as in `RETURN n.x
    // AS x ORDER BY n.y`. An ORDER BY without a window comes here too, as a TopN with skip 0 and
    // no limit.
    plan = make_plan(plan::TopN{std::move(plan), std::move(sort_keys), std::move(skip_rows),
                                std::move(limit_rows)});
    plan = make_plan(plan::Project{clause.distinct, false, std::move(plan), std::move(projected)});
  } else {
    plan = make_plan(plan::Project{clause.distinct, false, std::move(plan), std::move(projected)});
  }

  // Must run before replace_scope, as it needs the incoming names. Ruling out DISTINCT also
  // guarantees that the top node is a Project and not a TopN, which the unchecked get_if below
  // depends on.
  if (clause.where && !aggregating && !clause.distinct &&
      reads_hidden_names(*clause.where, scope.names, columns)) {
    // The WHERE of a WITH that neither aggregates nor de-duplicates also
    // sees the names the WITH leaves behind: filter with both in the row,
    // then keep only the columns.
    plan->get_if<plan::Project>()->keep_input = true;
    // For the time of the filter the scope is the union of old names and columns. `WITH n.x AS x
    // WHERE n.y > 1` needs n, which is not a column.
    for (const std::string& name : columns) scope.names.insert(name);
    KORVEL_TRY(check_in_scope(*clause.where, scope));
    plan = KORVEL_TRY(lower_where(std::move(plan), *clause.where, scope));
    // This second Project reads each column back by its own name, which drops the input names that
    // keep_input let through.
    std::vector<plan::ProjectionItem> kept;
    kept.reserve(columns.size());
    for (const std::string& name : columns)
      kept.push_back(plan::ProjectionItem{variable_expr(name, clause.where->span), name});
    plan = make_plan(plan::Project{false, false, std::move(plan), std::move(kept)});
    replace_scope(scope, columns);
    return plan;
  }
  // From here the scope holds only the columns, so the checks below refuse every name the
  // projection dropped.
  replace_scope(scope, columns);
  if (clause.where) {
    Expr where = clone_expr(*clause.where);
    // The Project on these rows no longer passes the original expressions on, so a condition that
    // repeats one has to read its column, and whatever still reads another name is refused.
    if (clause.distinct || aggregating) {
      where = KORVEL_TRY(
          read_projected_columns(*clause.where, rewritten, columns, scope, clause.where->span));
      KORVEL_TRY(check_reads_columns(where, scope.names, scope));
    } else {
      KORVEL_TRY(check_in_scope(where, scope));
    }
    plan = KORVEL_TRY(lower_where(std::move(plan), where, scope));
  }
  return plan;
}

Expr resolve_sort_expr(const Expr& expr, const AliasMap& aliases, const NameSet& keep) {
  // Every kind of expression is entered (CASE, lists, comprehensions...):
  // an alias means its item wherever it stands in the key.
  Replacer replace = [&](const Expr& sub, const NameSet& locals) -> LowerResult<std::optional<Expr>> {
    const Expr* item = aliased_item(sub, aliases, keep, locals);
    if (item == nullptr) return std::nullopt;
    Expr mapped = clone_expr(*item);
    // The copy takes the span of the alias read, so a later error points into ORDER BY and not at
    // the projected item.
    mapped.span = sub.span;
    return std::optional<Expr>(std::move(mapped));
  };
  auto resolved = substitute(expr, replace, true);
  // The replacer never fails, nor does a copy.
  return resolved ? std::move(*resolved) : clone_expr(expr);
}

// Keys keep the order in which ORDER BY lists them, each with its own direction.
std::vector<plan::SortKey> resolve_sort_keys(std::span<const SortItem> order_by,
                                             const AliasMap& aliases, const NameSet& keep) {
  std::vector<plan::SortKey> keys;
  keys.reserve(order_by.size());
  for (const SortItem& item : order_by)
    keys.push_back(plan::SortKey{resolve_sort_expr(item.expr, aliases, keep), item.descending});
  return keys;
}

// Null stands for an absent clause and gives nullopt, for which the caller fills in the default.
// Nothing is folded: `1 + 1` is refused like a negative number or a string.
LowerResult<std::optional<CountSpec>> count_spec(const Expr* expr) {
  if (!expr) return std::nullopt;
  if (const auto* lit = std::get_if<Literal>(&expr->kind)) {
    // The test for `*n >= 0` comes first, so the cast to unsigned cannot wrap.
    if (const int64_t* n = std::get_if<int64_t>(&lit->value); n && *n >= 0)
      return CountSpec::integer(static_cast<uint64_t>(*n));
  } else if (const auto* param = std::get_if<cypher::Parameter>(&expr->kind)) {
    return CountSpec::parameter(param->name);
  }
  return unexpected(make_error(LowerErrorKind::InvalidPattern,
                               "SKIP / LIMIT must be a non-negative integer literal or a "
                               "$parameter",
                               expr->span));
}

// Index i of both spans describes the same column. With `n.x AS x, count(*) + 1 AS c`, the first
// item becomes a plain read of x, because the Aggregate has already computed it, and the second
// stays an expression over the aggregate's alias.
std::vector<plan::ProjectionItem> projection_items(std::span<const Expr> rewritten,
                                                   std::span<const std::string> column_names,
                                                   bool aggregating) {
  std::vector<plan::ProjectionItem> items;
  items.reserve(rewritten.size());
  for (size_t i = 0; i < rewritten.size(); ++i) {
    // A grouping item's value is the Aggregate's column of the same name.
    if (aggregating && !references_aggregate(rewritten[i])) {
      items.push_back(plan::ProjectionItem{variable_expr(column_names[i], rewritten[i].span),
                                           column_names[i]});
    } else {
      items.push_back(plan::ProjectionItem{clone_expr(rewritten[i]), column_names[i]});
    }
  }
  return items;
}

// Drops every name that is not a column, generated ones included.
void replace_scope(BindingScope& scope, std::span<const std::string> column_names) {
  scope.replace(strings_to_sorted_set(column_names));
}

NameSet strings_to_sorted_set(std::span<const std::string> texts) {
  return NameSet(texts.begin(), texts.end());
}

}  // namespace korvel::lower
