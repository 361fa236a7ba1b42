#include "korvel/query/exec/top_n_shortcuts.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "korvel/core/profile.h"
#include "korvel/core/saturating.h"
#include "korvel/query/exec/factor/factor.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/semi_join_expand.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/order.h"
#include "korvel/query/exec/walker/row_operators.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/plan/never_fails.h"
#include "korvel/storage/sst/paged_index/lookup.h"

namespace korvel::walker {
namespace {

using lower::never_fails;

Result<Rows, QueryError> run_unbudgeted(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                        const Row* outer, bool factorised) {
  if (!factorised) return execute_plan(plan, ctx, outer);
  FactorTree tree = KORVEL_TRY(execute_factor(plan, ctx, outer));
  return tree.flatten();
}

Result<Rows, QueryError> budgeted_lookup(const plan::NodeByPropertyValue& lookup,
                                         const ExecContext& ctx, const Row* outer, uint64_t k,
                                         bool factorised) {
  Rows input = KORVEL_TRY(run_unbudgeted(*lookup.input, ctx, outer, factorised));
  Rows out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(input.size(), k)));
  for (Row& row : input) {
    if (out.size() >= k) break;
    auto v = evaluate(lookup.value, row, ctx.params, ctx.deleted);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    if (v->is_null()) continue;
    const uint64_t remaining = k - out.size();
    auto nodes = KORVEL_TRY(lookup_nodes_by_property(ctx, lookup.label, lookup.property, *v));
    uint64_t taken = 0;
    for (NodeRecord& n : nodes) {
      if (taken++ >= remaining) break;
      Row copy = row;
      copy.insert_or_assign(lookup.variable,
                            RuntimeValue(value::property_map_to_runtime(std::move(n))));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// A few rows asked of a filter that cannot fail are looked for in prefixes
// of the scan up to this many rows before the label is tested whole.
constexpr uint64_t kMaxPrefixK = 1024;
constexpr uint64_t kMaxPrefixRows = 1024;
// A prefix costs about one decoded page run per column whatever the store;
// below this many stored node rows the cached columns answer sooner.
constexpr uint64_t kMinPrefixStoreRows = uint64_t{1} << 17;

// The first `k` rows of a filter straight over a node scan. A filter that
// keeps many nodes meets them early: short prefixes of the scan are tested
// first. Otherwise which nodes pass is read as columns, then only the
// first k are read as records.
Result<std::optional<Rows>, QueryError> budgeted_filtered_scan(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                                              uint64_t k) {
  const auto* filter = plan.get_if<plan::Filter>();
  const auto* scan = filter == nullptr ? nullptr : filter->input->get_if<plan::NodeScan>();
  if (scan == nullptr) return std::optional<Rows>{};
  if (k <= kMaxPrefixK && ctx.deleted == nullptr && never_fails(filter->predicate) &&
      stored_node_rows(ctx.snapshot) >= kMinPrefixStoreRows) {
    for (uint64_t budget = std::max<uint64_t>(k, 16); budget <= kMaxPrefixRows; budget = sat_mul(budget, 8)) {
      KORVEL_TRY(limits::deadline_ok(ctx.read));
      auto records = KORVEL_TRY(node_merge_cursor(ctx, scan->label, scan->predicates, scan->properties, budget));
      const bool whole = records.size() < budget;
      Rows rows = node_rows(std::move(records), scan->variable);
      KORVEL_TRY(keep_passing_rows(rows, filter->predicate, ctx));
      if (rows.size() >= k || whole) {
        profile_record("walker::limit_filter_prefix", 0);
        if (rows.size() > k) rows.erase(rows.begin() + static_cast<ptrdiff_t>(k), rows.end());
        return std::optional<Rows>(std::move(rows));
      }
    }
  }
  auto scanned = KORVEL_TRY(scanned_input_columns(plan, ctx, {}));
  if (!scanned) return std::optional<Rows>{};
  if (scanned->narrowed) {
    std::vector<NodeRecord>& records = *scanned->narrowed;
    if (records.size() > k) records.resize(static_cast<size_t>(k));
    return std::optional<Rows>(node_rows(std::move(records), scan->variable));
  }
  std::vector<NodeId> ids;
  ids.reserve(static_cast<size_t>(std::min<uint64_t>(k, scanned->passing.size())));
  for (uint32_t r : scanned->passing) {
    if (ids.size() >= k) break;
    ids.push_back(scanned->columns.ids[r]);
  }
  return std::optional<Rows>(node_rows(KORVEL_TRY(scan_records_by_id(*scan, ids, ctx)), scan->variable));
}

bool items_never_fail(const std::vector<plan::ProjectionItem>& items) {
  return std::all_of(items.begin(), items.end(),
                     [](const plan::ProjectionItem& item) { return never_fails(item.expr); });
}

bool predicates_never_fail(const plan::Expand& e) {
  return std::all_of(e.predicates.begin(), e.predicates.end(),
                     [](const cypher::Expr& p) { return never_fails(p); });
}

bool keys_never_fail(const plan::HashJoin& join) {
  return std::all_of(join.keys.begin(), join.keys.end(),
                     [](const plan::KeyPair& k) { return never_fails(k.left) && never_fails(k.right); }) &&
         (!join.residual || never_fails(*join.residual));
}

// Whether a subquery run for one row can fail: one made of scans, expands,
// and filters and projections that cannot fail, cannot.
bool plan_never_fails(const plan::LogicalPlan& p) {
  if (p.is<plan::Argument>() || p.is<plan::NodeScan>()) return true;
  if (const auto* expand = p.get_if<plan::Expand>())
    return predicates_never_fail(*expand) && plan_never_fails(*expand->input);
  if (const auto* filter = p.get_if<plan::Filter>()) {
    return never_fails(filter->predicate) && plan_never_fails(*filter->input);
  }
  if (const auto* project = p.get_if<plan::Project>()) {
    return !project->distinct && items_never_fail(project->items) && plan_never_fails(*project->input);
  }
  return false;
}

// The row-by-row operators between a LIMIT without ORDER BY and the node
// scan they start from, bottom first: filters and projections that cannot
// fail, expands, applies whose subqueries cannot fail and optional joins
// whose built sides cannot; at the top also
// a DISTINCT projection. Over a prefix of the scan such a chain gives a
// prefix of its whole output (DISTINCT keeps first occurrences), and a row
// past the prefix could fail the whole run only by a storage fault, which
// the budgeted scan and expand leave unread as well.
struct PrefixChain {
  const plan::NodeScan* scan = nullptr;
  std::vector<const plan::LogicalPlan*> ops;
  bool distinct = false;  // the top operator is a DISTINCT projection
  bool reads = false;     // an operator that reads per row
};

std::optional<PrefixChain> prefix_chain(const plan::LogicalPlan& top) {
  PrefixChain chain;
  bool& reads = chain.reads;
  for (const plan::LogicalPlan* at = &top;;) {
    if (const auto* scan = at->get_if<plan::NodeScan>()) {
      chain.scan = scan;
      break;
    }
    const plan::LogicalPlan* below = nullptr;
    if (const auto* filter = at->get_if<plan::Filter>()) {
      if (!never_fails(filter->predicate)) return std::nullopt;
      below = filter->input.get();
    } else if (const auto* expand = at->get_if<plan::Expand>()) {
      if (!predicates_never_fail(*expand)) return std::nullopt;
      reads = true;
      below = expand->input.get();
    } else if (const auto* project = at->get_if<plan::Project>()) {
      if (project->distinct && at != &top) return std::nullopt;
      if (!items_never_fail(project->items)) return std::nullopt;
      chain.distinct = project->distinct;
      below = project->input.get();
    } else if (const auto* apply = at->get_if<plan::Apply>()) {
      if (!plan_never_fails(*apply->right)) return std::nullopt;
      reads = true;
      below = apply->left.get();
    } else if (const auto* semi = at->get_if<plan::SemiApply>()) {
      if (!plan_never_fails(*semi->right)) return std::nullopt;
      reads = true;
      below = semi->left.get();
    } else if (const auto* join = at->get_if<plan::HashSemiJoin>()) {
      // A pattern predicate decorrelated into a join that one hop decides
      // per input node.
      if (!semi_join_hop(*join) || !plan_never_fails(*join->right)) return std::nullopt;
      reads = true;
      below = join->left.get();
    } else if (const auto* join = at->get_if<plan::HashJoin>(); join && join->optional) {
      // Every probing row comes out of an optional join: its optional side
      // is built once, and the chain's rows probe it.
      if (!plan_never_fails(*join->left) || !keys_never_fail(*join)) return std::nullopt;
      reads = true;
      below = join->right.get();
    } else {
      return std::nullopt;
    }
    chain.ops.push_back(at);
    at = below;
  }
  // Without a per-row read the scan's own shortcuts serve better, but for
  // a DISTINCT on top, which they cannot stop early.
  if (!reads && !chain.distinct) return std::nullopt;
  std::reverse(chain.ops.begin(), chain.ops.end());
  return chain;
}

// The chain's rows over the given scan rows; the last operator, when an
// expand, stops at `k` rows.
Result<Rows, QueryError> run_chain(const PrefixChain& chain, Rows rows, const ExecContext& ctx, uint64_t k,
                                   BuiltJoins& built) {
  for (size_t i = 0; i < chain.ops.size(); ++i) {
    const plan::LogicalPlan& op = *chain.ops[i];
    if (const auto* filter = op.get_if<plan::Filter>()) {
      KORVEL_TRY(keep_passing_rows(rows, filter->predicate, ctx));
    } else if (const auto* expand = op.get_if<plan::Expand>()) {
      auto range = KORVEL_TRY(resolve_var_length_range(expand->var_length, ctx.params));
      EdgeFetch fetch = ctx.usage.relationship_mode(expand->rel_variable, expand->path_variable.has_value());
      const bool last = i + 1 == chain.ops.size();
      rows = KORVEL_TRY(execute_expand(std::move(rows), *expand, range, ctx, fetch,
                                       last ? std::optional<uint64_t>(k) : std::nullopt));
    } else if (const auto* apply = op.get_if<plan::Apply>()) {
      rows = KORVEL_TRY(apply_rows(std::move(rows), *apply, ctx));
    } else if (const auto* semi = op.get_if<plan::SemiApply>()) {
      rows = KORVEL_TRY(semi_apply_rows(std::move(rows), *semi->right, semi->anti, ctx));
    } else if (const auto* join = op.get_if<plan::HashSemiJoin>()) {
      rows = KORVEL_TRY(semi_join_hop_rows(std::move(rows), *join, ctx, nullptr));
    } else if (const auto* join = op.get_if<plan::HashJoin>()) {
      // The optional side is read once for all prefixes.
      const BuiltJoins::Side* side = KORVEL_TRY(built.side(*join, ctx));
      Rows joined;
      for (Row& row : rows)
        KORVEL_TRY(hash_join_row(side->rows, side->table, std::move(row), *join, ctx.params, ctx.deleted, joined));
      rows = std::move(joined);
    } else {
      // A DISTINCT projection's duplicates go once the rows are joined.
      const auto& project = *op.get_if<plan::Project>();
      rows = KORVEL_TRY(project_rows(rows, project.items, !project.keep_input, ctx.params, ctx.read, ctx.deleted));
    }
  }
  return rows;
}

// At least min(K, all) first rows of a prefix chain: its scan is read in
// growing prefixes, and each prefix's new rows go through the chain, until
// it has given K rows or the scan runs out; a LIMIT over hops then costs
// what its rows reach, not the whole label.
Result<std::optional<Rows>, QueryError> budgeted_prefix(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                                        uint64_t k) {
  if (k == 0 || ctx.deleted != nullptr) return std::optional<Rows>{};
  const std::optional<PrefixChain> chain = prefix_chain(plan);
  if (!chain) return std::optional<Rows>{};
  constexpr uint64_t kFirstPrefix = 16;
  constexpr uint64_t kGrowth = 8;
  constexpr uint64_t kDistinctAloneRows = 1024;
  // An equality on the scan may match a few nodes anywhere in the label:
  // the filter straight over the scan is then tested on the label's cached
  // columns, and only the nodes that pass are read as records, prefix by
  // prefix, instead of records read in key order up to the last match.
  const plan::LogicalPlan& bottom = *chain->ops.front();
  const bool equality = std::any_of(chain->scan->predicates.begin(), chain->scan->predicates.end(),
                                    [](const ScanPredicate& p) {
                                      return std::holds_alternative<ScanPredicate::Eq>(p.value) ||
                                             std::holds_alternative<ScanPredicate::In>(p.value);
                                    });
  std::optional<ScannedColumns> scanned;
  if (equality && bottom.is<plan::Filter>()) scanned = KORVEL_TRY(scanned_input_columns(bottom, ctx, {}));
  Rows out;
  DistinctRows distinct;  // the rows, when the chain ends in DISTINCT
  BuiltJoins built;
  auto have = [&] { return chain->distinct ? distinct.size() : out.size(); };
  size_t done = 0;  // scan rows already through the chain
  for (uint64_t budget = std::max(k, kFirstPrefix);; budget = sat_mul(budget, kGrowth)) {
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    // A DISTINCT straight over the scan beats the streamed whole run only
    // while its prefixes stay short: few values can leave it short of K.
    if (!chain->reads && budget > kDistinctAloneRows) return std::optional<Rows>{};
    std::vector<NodeRecord> fresh;
    bool whole = false;
    if (scanned) {
      const size_t end = static_cast<size_t>(std::min<uint64_t>(budget, scanned->size()));
      whole = end == scanned->size();
      if (scanned->narrowed) {
        fresh.assign(scanned->narrowed->begin() + static_cast<ptrdiff_t>(done),
                     scanned->narrowed->begin() + static_cast<ptrdiff_t>(end));
      } else {
        std::vector<NodeId> ids;
        ids.reserve(end - done);
        for (size_t i = done; i < end; ++i) ids.push_back(scanned->columns.ids[scanned->passing[i]]);
        fresh = KORVEL_TRY(scan_records_by_id(*chain->scan, ids, ctx));
        // The columns' nodes are the snapshot's: a missing record means
        // the read cannot stand for them.
        if (fresh.size() != ids.size()) return std::optional<Rows>{};
      }
      done = end;
    } else {
      auto records = KORVEL_TRY(
          node_merge_cursor(ctx, chain->scan->label, chain->scan->predicates, chain->scan->properties, budget));
      whole = records.size() < budget;
      if (records.size() > done)
        fresh.assign(std::make_move_iterator(records.begin() + static_cast<ptrdiff_t>(done)),
                     std::make_move_iterator(records.end()));
      done = std::max(done, records.size());
    }
    if (!fresh.empty()) {
      Rows rows = KORVEL_TRY(run_chain(*chain, node_rows(std::move(fresh), chain->scan->variable), ctx, k - have(), built));
      if (chain->distinct) {
        distinct.add(rows);
      } else {
        out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
      }
    }
    if (whole || have() >= k) {
      return std::optional<Rows>(chain->distinct ? std::move(distinct).finish() : std::move(out));
    }
  }
}

}  // namespace

Result<Rows, QueryError> execute_budgeted(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                          const Row* outer, uint64_t k, bool factorised) {
  if (const auto* scan = plan.get_if<plan::NodeScan>()) {
    auto records = KORVEL_TRY(
        node_merge_cursor(ctx, scan->label, scan->predicates, scan->properties, k));
    return node_rows(std::move(records), scan->variable);
  }
  if (const auto* lookup = plan.get_if<plan::NodeByPropertyValue>();
      lookup && lookup->lookup_kind == plan::LookupKind::Indexed)
    return budgeted_lookup(*lookup, ctx, outer, k, factorised);
  if (outer == nullptr) {
    if (auto rows = KORVEL_TRY(budgeted_prefix(plan, ctx, k))) return std::move(*rows);
  }
  // Cut at K rows, an expand would leave some of its failing tests unrun.
  if (const auto* expand = plan.get_if<plan::Expand>(); expand && predicates_never_fail(*expand)) {
    Rows in = KORVEL_TRY(run_unbudgeted(*expand->input, ctx, outer, factorised));
    auto range = KORVEL_TRY(resolve_var_length_range(expand->var_length, ctx.params));
    EdgeFetch fetch =
        ctx.usage.relationship_mode(expand->rel_variable, expand->path_variable.has_value());
    return execute_expand(std::move(in), *expand, range, ctx, fetch, k);
  }
  if (plan.is<plan::Filter>() && outer == nullptr && k > 0) {
    if (auto rows = KORVEL_TRY(budgeted_filtered_scan(plan, ctx, k))) return std::move(*rows);
  }
  if (const auto* project = plan.get_if<plan::Project>(); project && !project->distinct) {
    Rows in = KORVEL_TRY(execute_budgeted(*project->input, ctx, outer, k, factorised));
    return project_rows(in, project->items, !project->keep_input, ctx.params, ctx.read, ctx.deleted);
  }
  return run_unbudgeted(plan, ctx, outer, factorised);
}

namespace {

// An Aggregate counting a hop per source, ordered first by one of its
// counts: only the groups that can reach the first K rows are built.
Result<std::optional<Rows>, QueryError> counted_groups_top_n(const plan::LogicalPlan& input,
                                                            const std::vector<plan::SortKey>& items,
                                                            const ExecContext& ctx, uint64_t k) {
  const auto* aggregate = input.get_if<plan::Aggregate>();
  if (aggregate == nullptr || aggregate->group_keys.empty() || items.empty()) return std::optional<Rows>{};
  const auto* expand = aggregate->input->get_if<plan::Expand>();
  const std::string* end = expand == nullptr ? nullptr : keyed_end(*aggregate, *expand);
  if (end == nullptr) return std::optional<Rows>{};
  const auto* first = std::get_if<cypher::Variable>(&items.front().expr.kind);
  if (first == nullptr) return std::optional<Rows>{};
  const bool counted = std::any_of(aggregate->aggregates.begin(), aggregate->aggregates.end(),
                                   [&](const plan::AggregateItem& a) { return a.alias == first->name.name; });
  if (!counted) return std::optional<Rows>{};
  // Later keys name a count or a group key (as its alias or its property):
  // over keys of one kind each, the order is total, and a subset of the
  // groups sorts as it would among all.
  for (size_t i = 1; i < items.size(); ++i) {
    const cypher::Expr& e = items[i].expr;
    const bool named = std::any_of(aggregate->aggregates.begin(), aggregate->aggregates.end(),
                                   [&](const plan::AggregateItem& a) {
                                     const auto* v = std::get_if<cypher::Variable>(&e.kind);
                                     return v != nullptr && v->name.name == a.alias;
                                   }) ||
                       std::any_of(aggregate->group_keys.begin(), aggregate->group_keys.end(),
                                   [&](const plan::GroupKey& key) {
                                     const auto* v = std::get_if<cypher::Variable>(&e.kind);
                                     if (v != nullptr && v->name.name == key.alias) return true;
                                     const std::string* a = plain_property(e, *end);
                                     const std::string* b = plain_property(key.expr, *end);
                                     return a != nullptr && b != nullptr && *a == *b;
                                   });
    if (!named) return std::optional<Rows>{};
  }
  return aggregate_by_source(*aggregate, *expand, ctx, CountWindow{items.front().descending, k});
}

// The texts a node scan's comparisons of `property` with texts keep, as a
// key range of the property's index; none when some predicate is of
// another form or on another property. Only texts pass such comparisons.
std::optional<PagedKeyRange> text_range_of(const std::vector<ScanPredicate>& predicates, const std::string& property) {
  PagedKeyRange range;
  for (const ScanPredicate& p : predicates) {
    if (p.property() != property) return std::nullopt;
    const StatScalar* value = std::visit(
        [](const auto& c) -> const StatScalar* {
          if constexpr (requires { c.value.type(); }) return &c.value;
          return nullptr;
        },
        p.value);
    if (value == nullptr) return std::nullopt;
    const std::string* text = std::get_if<5>(&value->value);
    if (text == nullptr) text = std::get_if<6>(&value->value);
    if (text == nullptr) return std::nullopt;
    const uint8_t d = p.discriminant();
    // 0 Eq, 1 Lt, 2 Le, 3 Gt, 4 Ge.
    if (d == 0 || d == 3 || d == 4) {
      const bool inclusive = d != 3;
      if (*text > range.low || (*text == range.low && !inclusive)) {
        range.low = *text;
        range.low_inclusive = inclusive;
      }
    }
    if (d == 0 || d == 1 || d == 2) {
      const bool inclusive = d != 1;
      if (!range.high || *text < *range.high || (*text == *range.high && !inclusive)) {
        range.high = *text;
        range.high_inclusive = inclusive;
      }
    }
  }
  return range;
}

}  // namespace

Result<std::optional<Rows>, QueryError> ordered_index_top_n(
    const plan::LogicalPlan& input, const std::vector<plan::SortKey>& items,
    const ExecContext& ctx, uint64_t k) {
  const std::optional<Rows> decline;
  if (auto counted = KORVEL_TRY(counted_groups_top_n(input, items, ctx, k))) return counted;
  if (items.empty()) return decline;
  // A filter kept above the scan it pushed its tests into passes a subset
  // of the scan's nodes: when it passes all of the scan's first rows, they
  // are its first rows too.
  const auto* filter = input.get_if<plan::Filter>();
  if (filter != nullptr && !never_fails(filter->predicate)) return decline;
  const auto* scan = (filter != nullptr ? *filter->input : input).get_if<plan::NodeScan>();
  if (scan == nullptr || !scan->label) return decline;
  const auto* access = std::get_if<cypher::PropertyAccess>(&items.front().expr.kind);
  if (access == nullptr || !access->base) return decline;
  const auto* var = std::get_if<cypher::Variable>(&access->base->kind);
  if (var == nullptr || var->name.name != scan->variable) return decline;
  // Later keys are evaluated on the rows returned alone: one that could
  // fail on a row left out would change the answer.
  for (size_t i = 1; i < items.size(); ++i) {
    if (!never_fails(items[i].expr)) return decline;
  }
  std::optional<PagedKeyRange> within;
  if (!scan->predicates.empty()) {
    within = text_range_of(scan->predicates, access->key.name);
    if (!within) return decline;
  }
  // The ids start with the nodes whose values precede every listed one, in
  // id order, and with several keys they run through all ties of the k-th
  // value: TopN sorts the rows by all the keys, which leaves the listed
  // values' order as it is.
  auto ids = KORVEL_TRY(ordered_node_ids_by_property(ctx, *scan->label, access->key.name, k, items.front().descending,
                                                     items.size() > 1, within ? &*within : nullptr));
  if (!ids) return decline;
  auto hits = KORVEL_TRY(batch_lookup_nodes(ctx, *scan->label, *ids));
  std::vector<NodeRecord> records;
  records.reserve(hits.size());
  for (auto& h : hits) {
    if (!h) return decline;
    records.push_back(std::move(*h));
  }
  Rows rows = node_rows(std::move(records), scan->variable);
  if (filter != nullptr) {
    const size_t scanned = rows.size();
    KORVEL_TRY(keep_passing_rows(rows, filter->predicate, ctx));
    if (rows.size() != scanned) return decline;
  }
  profile_record("TopN.ordered_index", 0);
  return std::optional<Rows>(std::move(rows));
}

}  // namespace korvel::walker
