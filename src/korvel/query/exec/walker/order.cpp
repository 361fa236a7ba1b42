#include "korvel/query/exec/walker/order.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/top_n_shortcuts.h"
#include "korvel/query/exec/walker/walker.h"

namespace korvel {

namespace {

bool is_nan(const RuntimeValue& v) {
  const double* d = v.get_if<double>();
  return d != nullptr && std::isnan(*d);
}

bool is_number(const RuntimeValue& v) { return v.get_if<double>() || v.get_if<int64_t>(); }

// The comparison of values, except that NaN sorts after every other number
// and level with itself: left incomparable, one NaN among numbers would tie
// with all of them and leave the sort (and a top-K cut) without an order.
ValueCmp sort_cmp(const RuntimeValue& a, const RuntimeValue& b) {
  const ValueCmp c = value_total_cmp(a, b);
  if (c != ValueCmp::Incomparable || !is_number(a) || !is_number(b)) return c;
  const bool an = is_nan(a), bn = is_nan(b);
  if (an && bn) return ValueCmp::Equal;
  if (an) return ValueCmp::Greater;
  if (bn) return ValueCmp::Less;
  return c;
}

}  // namespace

SortOrder compare_sort_keys(const SortKeys& a, const SortKeys& b, const std::vector<bool>& desc) {
  const size_t n = std::min({a.size(), b.size(), desc.size()});
  for (size_t i = 0; i < n; ++i) {
    const bool an = a[i].is_null(), bn = b[i].is_null();
    SortOrder o = SortOrder::Equal;
    if (an && bn) continue;
    if (an) {
      o = SortOrder::Greater;
    } else if (bn) {
      o = SortOrder::Less;
    } else {
      switch (sort_cmp(a[i], b[i])) {
        case ValueCmp::Less: o = SortOrder::Less; break;
        case ValueCmp::Greater: o = SortOrder::Greater; break;
        default: continue;
      }
    }
    if (desc[i]) o = o == SortOrder::Less ? SortOrder::Greater : SortOrder::Less;
    return o;
  }
  return SortOrder::Equal;
}

namespace walker {

Result<uint64_t, QueryError> resolve_count(const plan::CountSpec& count, const QueryParams& params,
                                           std::string_view label) {
  if (const uint64_t* n = std::get_if<uint64_t>(&count.value)) return *n;
  const std::string& name = std::get<plan::CountSpec::Parameter>(count.value).name;
  const std::string prefix = std::string(label) + " parameter `$" + name + "` ";
  auto it = params.find(name);
  if (it == params.end()) return unexpected(QueryError::runtime(prefix + "not provided"));
  if (const int64_t* i = it->second.get_if<int64_t>()) {
    if (*i < 0) return unexpected(QueryError::runtime(prefix + "must be non-negative"));
    return static_cast<uint64_t>(*i);
  }
  return unexpected(QueryError::runtime(prefix + "must be an integer, got " +
                                        std::string(runtime_value_type_name(it->second))));
}

Result<SortKeys, QueryError> sort_keys_of(const Row& row, const std::vector<plan::SortKey>& items,
                                          const QueryParams& params) {
  SortKeys keys;
  keys.reserve(items.size());
  for (const plan::SortKey& item : items) {
    auto v = evaluate(item.expr, row, params);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    keys.push_back(std::move(*v));
  }
  return keys;
}

std::vector<bool> descending_flags(const std::vector<plan::SortKey>& items) {
  std::vector<bool> flags;
  flags.reserve(items.size());
  for (const plan::SortKey& item : items) flags.push_back(item.descending);
  return flags;
}

Result<Rows, QueryError> order_by_rows(Rows rows, const std::vector<plan::SortKey>& items,
                                       const QueryParams& params) {
  struct Keyed {
    SortKeys keys;
    Row row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (Row& row : rows) {
    SortKeys keys = KORVEL_TRY(sort_keys_of(row, items, params));
    keyed.push_back(Keyed{std::move(keys), std::move(row)});
  }
  const std::vector<bool> desc = descending_flags(items);
  stable_merge_sort(keyed, [&desc](const Keyed& a, const Keyed& b) {
    return compare_sort_keys(a.keys, b.keys, desc) == SortOrder::Less;
  });
  Rows out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) out.push_back(std::move(k.row));
  return out;
}

Result<Rows, QueryError> top_n_rows(Rows rows, const std::vector<plan::SortKey>& items,
                                    const QueryParams& params, uint64_t k) {
  if (k == 0) return Rows{};
  auto desc = std::make_shared<const std::vector<bool>>(descending_flags(items));
  TopNHeap<Row> heap(k, static_cast<size_t>(std::min<uint64_t>({rows.size(), k, 64})));
  uint64_t seq = 0;
  for (Row& row : rows) {
    SortKeys keys = KORVEL_TRY(sort_keys_of(row, items, params));
    heap.offer(TopNEntry<Row>{std::move(keys), desc, seq++, std::move(row)});
  }
  Rows out;
  for (auto& e : heap.into_sorted()) out.push_back(std::move(e.payload));
  return out;
}

Rows distinct_rows(Rows rows) {
  if (rows.size() < 2) return rows;
  struct Keyed {
    std::string key;
    Row row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (Row& row : rows) {
    std::string key = row_sort_key(row);
    keyed.push_back(Keyed{std::move(key), std::move(row)});
  }
  stable_merge_sort(keyed, [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  Rows out;
  for (Keyed& k : keyed) {
    if (!out.empty() && runtime_map_eq(out.back(), k.row)) continue;
    out.push_back(std::move(k.row));
  }
  return out;
}

namespace {

// ORDER BY with a LIMIT straight over a node scan: each record becomes a row
// only on its way into the heap, so the scan's rows are never all held at
// once. The scan itself runs as the walker would run it (deadline first,
// row cap on its output), and keys are evaluated in scan order, so errors
// and ties come out as over the materialised rows.
// The properties the sort keys read when every key is `variable.name`;
// none when any key is another expression.
std::optional<std::vector<std::string>> key_properties(const std::vector<plan::SortKey>& items,
                                                       const std::string& variable) {
  std::vector<std::string> names;
  for (const plan::SortKey& item : items) {
    const std::string* name = plain_property(item.expr, variable);
    if (name == nullptr) return std::nullopt;
    names.push_back(*name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Whether a null stands in the cell, as evaluation would see it.
bool null_cell(const ColumnCell& c) {
  return c.kind == ColumnCell::Kind::Missing ||
         (c.kind == ColumnCell::Kind::Boxed && std::holds_alternative<std::monostate>(c.boxed->v));
}

// One ORDER BY item over two stored values, as compare_sort_keys orders
// their runtime values (Equal: the next item decides). Values of one plain
// kind compare in place; any other pair takes the runtime comparison.
SortOrder cell_order(const ColumnCell& a, const ColumnCell& b, bool descending) {
  using K = ColumnCell::Kind;
  const bool an = null_cell(a), bn = null_cell(b);
  SortOrder o = SortOrder::Equal;
  if (an && bn) return SortOrder::Equal;
  if (an) {
    o = SortOrder::Greater;
  } else if (bn) {
    o = SortOrder::Less;
  } else if (a.kind == b.kind && a.kind == K::Int) {
    o = a.i < b.i ? SortOrder::Less : a.i > b.i ? SortOrder::Greater : SortOrder::Equal;
  } else if (a.kind == b.kind && a.kind == K::Text) {
    const int c = a.view().compare(b.view());
    o = c < 0 ? SortOrder::Less : c > 0 ? SortOrder::Greater : SortOrder::Equal;
  } else if (a.kind == b.kind && a.kind == K::Float) {
    const bool x = std::isnan(a.f), y = std::isnan(b.f);
    if (x || y) {
      o = x && y ? SortOrder::Equal : x ? SortOrder::Greater : SortOrder::Less;
    } else {
      o = a.f < b.f ? SortOrder::Less : a.f > b.f ? SortOrder::Greater : SortOrder::Equal;
    }
  } else if (a.kind == b.kind && a.kind == K::Bool) {
    o = a.b == b.b ? SortOrder::Equal : a.b ? SortOrder::Greater : SortOrder::Less;
  } else {
    return compare_sort_keys({cell_value(a)}, {cell_value(b)}, {descending});
  }
  if (o == SortOrder::Equal || !descending) return o;
  return o == SortOrder::Less ? SortOrder::Greater : SortOrder::Less;
}

// Rows of the scan's columns under the sort items, then by scan order: the
// order TopNEntry gives the same rows with their keys evaluated.
struct CellRowOrder {
  const std::vector<const std::vector<ColumnCell>*>* keys;
  const std::vector<bool>* descending;
  SortOrder operator()(uint32_t a, uint32_t b) const {
    for (size_t i = 0; i < keys->size(); ++i) {
      const std::vector<ColumnCell>& col = *(*keys)[i];
      const SortOrder o = cell_order(col[a], col[b], (*descending)[i]);
      if (o != SortOrder::Equal) return o;
    }
    return a < b ? SortOrder::Less : a > b ? SortOrder::Greater : SortOrder::Equal;
  }
};

// Top-N over a labelled scan whose sort keys are plain properties: the scan
// reads only the keys' columns (and what its predicates test), a heap over
// typed keys keeps the rows of the K first, and only those K nodes are read
// whole, from the same snapshot. None when a winner no longer reads back
// (the caller then runs the plain path).
Result<std::optional<Rows>, QueryError> top_n_keys_first(const plan::NodeScan& scan,
                                                         const std::vector<plan::SortKey>& items,
                                                         const std::vector<std::string>& keys,
                                                         const ExecContext& ctx, uint64_t k) {
  const NodeColumns columns = KORVEL_TRY(node_scan_columns(scan, ctx, keys));
  KORVEL_TRY(limits::row_cap_ok(ctx.read, columns.size()));
  if (columns.size() > UINT32_MAX) return std::optional<Rows>();
  std::vector<const std::vector<ColumnCell>*> key_columns;
  for (const plan::SortKey& item : items) key_columns.push_back(columns.column(*plain_property(item.expr, scan.variable)));
  const std::vector<bool> desc = descending_flags(items);
  const CellRowOrder order{&key_columns, &desc};
  std::vector<uint32_t> winners;
  if (k >= columns.size()) {
    // Every row is kept: sorted in scan order as order_by_rows sorts them.
    winners.resize(columns.size());
    for (size_t row = 0; row < winners.size(); ++row) winners[row] = static_cast<uint32_t>(row);
    stable_merge_sort(winners, [&](uint32_t a, uint32_t b) { return order(a, b) == SortOrder::Less; });
  } else {
    BoundedHeap<uint32_t, CellRowOrder> heap(k, static_cast<size_t>(std::min<uint64_t>(k, 64)), order);
    for (size_t row = 0; row < columns.size(); ++row) {
      KORVEL_TRY(limits::deadline_ok_at(ctx.read, row));
      heap.offer(static_cast<uint32_t>(row));
    }
    winners = heap.into_sorted();
  }
  std::vector<NodeId> ids;
  for (uint32_t row : winners) ids.push_back(columns.ids[row]);
  auto hits = KORVEL_TRY(batch_lookup_nodes(ctx, *scan.label, ids));
  if (hits.size() != ids.size()) return std::optional<Rows>();
  std::optional<std::set<std::string, std::less<>>> retain;
  if (scan.properties) retain.emplace(scan.properties->begin(), scan.properties->end());
  Rows out;
  out.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    if (!hits[i] || hits[i]->id != ids[i]) return std::optional<Rows>();
    NodeRecord& record = *hits[i];
    if (retain) std::erase_if(record.properties, [&](const auto& p) { return !retain->contains(p.first); });
    out.push_back(node_row(std::move(record), scan.variable));
  }
  return std::optional<Rows>(std::move(out));
}

}  // namespace

Result<Rows, QueryError> top_n_over_scan(const plan::NodeScan& scan, const std::vector<plan::SortKey>& items,
                                         const ExecContext& ctx, uint64_t k) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  // Past a few thousand winners, reading them back one by one costs more
  // than decoding everything in the scan.
  constexpr uint64_t kMaxKeysFirst = 4096;
  if (const auto keys = key_properties(items, scan.variable); keys && scan.label && k <= kMaxKeysFirst) {
    auto rows = KORVEL_TRY(top_n_keys_first(scan, items, *keys, ctx, k));
    if (rows) return std::move(*rows);
  }
  std::vector<NodeRecord> records = KORVEL_TRY(node_scan_records(scan, ctx));
  KORVEL_TRY(limits::row_cap_ok(ctx.read, records.size()));
  if (k >= records.size()) return order_by_rows(node_rows(std::move(records), scan.variable), items, ctx.params);
  auto desc = std::make_shared<const std::vector<bool>>(descending_flags(items));
  TopNHeap<Row> heap(k, static_cast<size_t>(std::min<uint64_t>({records.size(), k, 64})));
  uint64_t seq = 0;
  for (NodeRecord& record : records) {
    Row row = node_row(std::move(record), scan.variable);
    SortKeys keys = KORVEL_TRY(sort_keys_of(row, items, ctx.params));
    heap.offer(TopNEntry<Row>{std::move(keys), desc, seq++, std::move(row)});
  }
  Rows out;
  for (auto& e : heap.into_sorted()) out.push_back(std::move(e.payload));
  return out;
}

Rows cut_rows(Rows rows, uint64_t skip, uint64_t limit) {
  Rows out;
  if (skip >= rows.size() || limit == 0) return out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 64)));
  for (uint64_t i = skip; i < rows.size() && i - skip < limit; ++i) out.push_back(std::move(rows[i]));
  return out;
}

Result<Rows, QueryError> execute_top_n(const plan::TopN& top, const ExecContext& ctx,
                                       const Row* outer) {
  const uint64_t skip = KORVEL_TRY(resolve_count(top.skip, ctx.params, "SKIP"));
  const uint64_t limit = KORVEL_TRY(resolve_count(top.limit, ctx.params, "LIMIT"));
  const uint64_t k = saturating_window(skip, limit);
  const bool limited = limit < plan::CountSpec::kNoLimit;
  Rows rows;
  if (limited && !top.sort_keys.empty()) {
    auto indexed = KORVEL_TRY(ordered_index_top_n(*top.input, top.sort_keys, ctx, k));
    if (indexed) {
      rows = std::move(*indexed);
    } else if (const auto* scan = top.input->get_if<plan::NodeScan>(); scan != nullptr && k > 0) {
      return cut_rows(KORVEL_TRY(top_n_over_scan(*scan, top.sort_keys, ctx, k)), skip, limit);
    } else {
      rows = KORVEL_TRY(execute_plan(*top.input, ctx, outer));
    }
  } else if (limited) {
    rows = KORVEL_TRY(execute_budgeted(*top.input, ctx, outer, k));
  } else {
    rows = KORVEL_TRY(execute_plan(*top.input, ctx, outer));
  }
  if (!top.sort_keys.empty()) {
    if (k == plan::CountSpec::kNoLimit || k >= rows.size()) {
      rows = KORVEL_TRY(order_by_rows(std::move(rows), top.sort_keys, ctx.params));
    } else {
      rows = KORVEL_TRY(top_n_rows(std::move(rows), top.sort_keys, ctx.params, k));
    }
  }
  return cut_rows(std::move(rows), skip, limit);
}

}  // namespace walker
}  // namespace korvel
