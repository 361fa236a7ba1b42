#include "korvel/query/exec/order.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/node_scan.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/top_n_shortcuts.h"
#include "korvel/query/exec/walker.h"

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

// Whether a scan of `scan`'s label would decode more than the sort keys need.
bool decodes_beyond(const plan::NodeScan& scan, const std::vector<std::string>& keys) {
  if (!scan.properties) return true;
  return std::any_of(scan.properties->begin(), scan.properties->end(), [&](const std::string& name) {
    return !std::binary_search(keys.begin(), keys.end(), name);
  });
}

// Top-N over a labelled scan whose rows carry more than the sort keys: the
// scan decodes only the keys' properties (and what its predicates test), the
// heap keeps the ids of the K first, and only those K nodes are read whole,
// from the same snapshot. None when a winner no longer reads back (the
// caller then runs the plain path).
Result<std::optional<Rows>, QueryError> top_n_keys_first(const plan::NodeScan& scan,
                                                         const std::vector<plan::SortKey>& items,
                                                         const std::vector<std::string>& keys,
                                                         const ExecContext& ctx, uint64_t k) {
  plan::NodeScan narrow = scan;
  narrow.properties = keys;
  std::vector<NodeRecord> records = KORVEL_TRY(node_scan_records(narrow, ctx));
  KORVEL_TRY(limits::row_cap_ok(ctx.read, records.size()));
  auto desc = std::make_shared<const std::vector<bool>>(descending_flags(items));
  TopNHeap<NodeId> heap(k, static_cast<size_t>(std::min<uint64_t>({records.size(), k, 64})));
  uint64_t seq = 0;
  // Every key is a plain property: read from the record as stored, with no
  // row to evaluate in.
  std::vector<const std::string*> names;
  for (const plan::SortKey& item : items) names.push_back(plain_property(item.expr, scan.variable));
  for (const NodeRecord& record : records) {
    SortKeys sort_keys;
    sort_keys.reserve(names.size());
    for (const std::string* name : names) sort_keys.push_back(node_property_value(record, *name));
    heap.offer(TopNEntry<NodeId>{std::move(sort_keys), desc, seq++, record.id});
  }
  std::vector<NodeId> ids;
  for (auto& e : heap.into_sorted()) ids.push_back(e.payload);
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

Result<Rows, QueryError> top_n_over_scan(const plan::NodeScan& scan, const std::vector<plan::SortKey>& items,
                                         const ExecContext& ctx, uint64_t k) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  // Past a few thousand winners, reading them back one by one costs more
  // than decoding everything in the scan.
  constexpr uint64_t kMaxKeysFirst = 4096;
  if (const auto keys = key_properties(items, scan.variable);
      keys && scan.label && k <= kMaxKeysFirst && decodes_beyond(scan, *keys)) {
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

}  // namespace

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
