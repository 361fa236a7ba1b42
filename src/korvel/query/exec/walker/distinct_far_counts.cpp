/*
 * Answers a grouped count over one hop without building the hop's rows. The plan's shape is
 * checked first, then the source scan sorts its rows into classes by key cells, and classes with
 * equal key text are folded into groups. Each passing source's partners are looked up in an index
 * over the far scan, and every hit adds to its group's row count and leaves one packed pair.
 * Sorting the pairs at the end lets repeats be skipped, which gives the distinct counts. An empty
 * optional declines the plan, while an engaged one with no rows is a complete answer.
 */
#include "korvel/query/exec/walker/distinct_far_counts.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/profile.h"
#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/edge_fetch.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/aggregate_expand.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/row_index.h"

namespace korvel::walker {
namespace {

enum class DistinctItem : uint8_t { Rows, DistinctFar };

struct DistinctGroup {
  std::string composite;
  uint64_t rows = 0;
  uint64_t distinct = 0;
  uint32_t shown = UINT32_MAX;  // the class of its first row
};

}  // namespace

Result<std::optional<Rows>, QueryError> count_distinct_far_by_source(const plan::Aggregate& aggregate,
                                                                     const ExecContext& ctx, const Row* outer) {
  using Out = std::optional<Rows>;
  if (outer != nullptr || ctx.deleted != nullptr || aggregate.group_keys.empty()) return Out();
  const auto* e = aggregate.input->get_if<plan::Expand>();
  if (e == nullptr || !one_plain_hop(*e) || e->source == e->target || !scans_source(*e))
    return Out();
  std::vector<std::string> names;
  std::vector<const cypher::Expr*> keys;
  for (const plan::GroupKey& key : aggregate.group_keys) {
    const std::string* name = plain_property(key.expr, e->source);
    if (name == nullptr || *name == "_id") return Out();
    names.push_back(*name);
    keys.push_back(&key.expr);
  }
  // Only the names to scan are sorted and deduplicated; keys keeps the order of group_keys, since
  // the output loop pairs the two by index.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Holds one entry per aggregate in plan order, because any other item returns early, so items[k]
  // belongs to aggregates[k].
  std::vector<DistinctItem> items;
  bool any_distinct = false;
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const auto* count = std::get_if<plan::AggregateFunction::Count>(&item.function.value);
    if (count == nullptr) return Out();
    // Neither end of a matched hop is null.
    if (!count->argument || (!count->distinct && (is_variable(*count->argument, e->source) ||
                                                  is_variable(*count->argument, e->target)))) {
      items.push_back(DistinctItem::Rows);
    } else if (count->distinct && is_variable(*count->argument, e->target)) {
      items.push_back(DistinctItem::DistinctFar);
      any_distinct = true;
    } else {
      // Reached by count(DISTINCT a) of the source too, as well as by a count of any other
      // expression.
      return Out();
    }
  }
  if (!any_distinct) return Out();
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  auto scanned = KORVEL_TRY(scanned_input_columns(*e->input, ctx, names));
  if (!scanned || scanned->narrowed) return Out();
  const std::vector<std::string> types = KORVEL_TRY(expand_edge_types(*e, ctx));
  // Few sources reach few far nodes: their rows cost less than a scan of all.
  if (!scan_far_nodes(ctx.snapshot, expected_far_rows(ctx.snapshot, types, e->direction, scanned->passing.size())))
    return Out();
  std::vector<uint32_t> class_of;
  auto classes = KORVEL_TRY(cell_classes(*scanned, keys, ctx, &class_of));
  if (!classes) return Out();
  std::vector<const std::vector<ColumnCell>*> key_cells;
  for (const cypher::Expr* key : keys) {
    key_cells.push_back(scanned->columns.column(*plain_property(*key, e->source)));
    if (key_cells.back() == nullptr) return Out();
  }
  // Classes whose key values are equal (1 and 1.0, NaNs) are one group,
  // shown with its first row's values (0.0 or -0.0).
  std::vector<DistinctGroup> groups;
  // Maps class to group, completing the path from passing source through class_of to group.
  std::vector<uint32_t> group_of(classes->size());
  {
    std::unordered_map<std::string, uint32_t, KeyedHash, std::equal_to<>> by_text;
    for (size_t c = 0; c < classes->size(); ++c) {
      DistinctGroup g;
      for (const std::vector<ColumnCell>* column : key_cells) {
        value_sort_key(cell_value((*column)[(*classes)[c].first]), g.composite);
        g.composite.push_back('|');
      }
      // The map copies the text as its key, so g.composite is still whole when g moves into
      // groups, where the final sort needs it.
      auto [at, fresh] = by_text.try_emplace(g.composite, static_cast<uint32_t>(groups.size()));
      if (fresh) groups.push_back(std::move(g));
      group_of[c] = at->second;
    }
  }
  // Every node with the hop's labels: a far end that is not among them is
  // gone or unlabelled, and makes no row.
  const NodeColumns far = KORVEL_TRY(scan_node_columns(ctx, e->target_labels, {}, {}));
  // Both numbers must fit in 32 bits, as they share one 64-bit pair below.
  if (far.size() >= std::numeric_limits<uint32_t>::max() || groups.size() >= std::numeric_limits<uint32_t>::max())
    return Out();
  const RowIndex far_rows(far.ids);
  // (group, far row) of every row, packed, to be told apart per group.
  std::vector<uint64_t> pairs;
  PartnerFetch partners(ctx, types, e->direction);
  std::vector<NodeId> found;
  std::vector<size_t> slots;
  const std::optional<uint64_t> cap = limits::row_cap(ctx.read);
  for (size_t i = 0; i < scanned->passing.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
    found.clear();
    KORVEL_TRY(partners.fetch(scanned->columns.ids[scanned->passing[i]], found));
    slots.resize(found.size());
    // All slots are computed and prefetched before the first lookup, so the memory loads overlap
    // instead of each being waited for in turn.
    for (size_t j = 0; j < found.size(); ++j) far_rows.prefetch(slots[j] = far_rows.slot_of(found[j]));
    const uint64_t g = group_of[class_of[i]];
    for (size_t j = 0; j < found.size(); ++j) {
      const size_t at = far_rows.find_at(found[j], slots[j]);
      if (at == RowIndex::kNone) continue;
      // The old count is tested, so shown is set by the first partner that is found, not by a
      // source whose partners all miss.
      if (groups[g].rows++ == 0) groups[g].shown = class_of[i];
      // Group 2 with far row 5 packs to 8589934597, and shifting right by 32 gives back 2.
      pairs.push_back(g << 32 | at);
    }
    // One pair is held per row, so this compares the hop's total rows so far, once after each
    // source.
    if (cap && pairs.size() > *cap) return Out();
  }
  std::sort(pairs.begin(), pairs.end());
  // Equal pairs are now adjacent and only the first of a run counts: far rows 5, 5, 7 in one group
  // make three rows but two distinct.
  for (size_t p = 0; p < pairs.size(); ++p)
    if (p == 0 || pairs[p] != pairs[p - 1]) ++groups[pairs[p] >> 32].distinct;
  std::sort(groups.begin(), groups.end(), [](const DistinctGroup& a, const DistinctGroup& b) { return a.composite < b.composite; });
  Rows out;
  for (DistinctGroup& g : groups) {
    // Such a group still has shown at UINT32_MAX, which would index past the end of classes.
    if (g.rows == 0) continue;
    Row row;
    for (size_t k = 0; k < keys.size(); ++k)
      row.insert_or_assign(aggregate.group_keys[k].alias, cell_value((*key_cells[k])[(*classes)[g.shown].first]));
    for (size_t k = 0; k < items.size(); ++k)
      row.insert_or_assign(aggregate.aggregates[k].alias,
                           RuntimeValue(static_cast<int64_t>(items[k] == DistinctItem::Rows ? g.rows : g.distinct)));
    out.push_back(std::move(row));
  }
  // Counted always, so that tests can see this path taken.
  profile_record("walker::count_distinct_far_by_source", 0);
  return Out(std::move(out));
}

}  // namespace korvel::walker
