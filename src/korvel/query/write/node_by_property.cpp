// NodeByPropertyValue inside write plans.
#include "korvel/query/write/write_operators.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "korvel/core/profile.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/write/merge_staging.h"
#include "korvel/query/write/node_staging.h"
#include "korvel/query/write/storable_value.h"
#include "korvel/query/write/write_context.h"
#include "korvel/storage/memtable/edge_ranges.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/read/edges/edge_point.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::writer {

using namespace plan;

namespace {

// Nodes of `label` (any label when empty) whose `property` equals `value`
// (numbers compare numerically): the answer for values no index keys.
Result<std::vector<NodeRecord>, QueryError> scan_for_value(const Snapshot& snapshot,
                                                            const std::string& label,
                                                            const std::string& property,
                                                            const RuntimeValue& value,
                                                            const WriteRun& r) {
  // No index helps here, so every node of the label, or of the whole graph, is read and compared
  // one by one.
  auto nodes = label.empty() ? snapshot.scan_all_nodes_filtered(std::nullopt, {}, r.ctx.read)
                             : snapshot.scan_label(label, r.ctx.read);
  if (!nodes) return unexpected(QueryError(std::move(nodes).error()));
  std::vector<NodeRecord> out;
  for (NodeRecord& n : *nodes) {
    if (value::property_equals_runtime(n.properties, property, value)) out.push_back(std::move(n));
  }
  return out;
}

// Between several holders, the newest version, then the smallest id.
std::optional<NodeRecord> newest(std::vector<NodeRecord> nodes) {
  // With (lsn 5, id 1), (lsn 7, id 3) and (lsn 7, id 2) the last one wins. The order is total over
  // distinct ids, so the result does not depend on scan order, and an empty list gives nullopt.
  std::optional<NodeRecord> best;
  for (NodeRecord& n : nodes) {
    if (!best || n.lsn > best->lsn || (n.lsn == best->lsn && n.id < best->id)) best = std::move(n);
  }
  return best;
}

// Finds at most one node, trying the cheapest source that can give a full answer: the unique keys,
// then the property lookup for strings under a label, then a scan.
Result<std::optional<NodeRecord>, QueryError> lookup_node_by_unique_value(
    const Snapshot& snapshot, const std::string& label, const std::string& property,
    const RuntimeValue& value, WriteRun& r) {
  // Null equals nothing, so it never reaches a lookup.
  if (value.is_null()) return std::optional<NodeRecord>();
  const bool unique = !label.empty() && [&] {
    auto names = unique_properties(schema_of(r), label);
    return std::find(names.begin(), names.end(), property) != names.end();
  }();
  if (unique) {
    auto stored = to_property_value_unkeyed(value);
    std::optional<std::vector<std::vector<PropertyPair>>> variants;
    // One number can be held under more than one key form, and each variant is a form to ask for.
    // If the value cannot be stored or yields no variants, the lookups further down take over.
    if (stored) variants = numeric_key_variants({PropertyPair{property, *stored}});
    if (variants) {
      std::set<NodeId> owners;
      bool answered = true;
      for (const auto& variant : *variants) {
        auto outcome = r.session.check_unique_keys(label, variant, std::nullopt);
        if (!outcome) return unexpected(QueryError(std::move(outcome).error()));
        // A single undecided variant spoils the whole answer, because its holder could be the node
        // sought. The owners gathered so far are dropped and the search falls through.
        if (outcome->state == CheckOutcome::State::Undecided) {
          answered = false;
          break;
        }
        // Being a set, it counts a node once even if two variants lead to it.
        if (outcome->state == CheckOutcome::State::Taken) owners.insert(outcome->holder);
      }
      if (answered) {
        std::vector<NodeRecord> candidates;
        for (const NodeId& id : owners) {
          auto found = snapshot.lookup_node(label, id, r.ctx.read);
          if (!found) return unexpected(QueryError(std::move(found).error()));
          // A key check only names a holder. The node is read from the snapshot and its value
          // compared again, so an id that is gone or holds another value is not returned.
          if (*found && value::property_equals_runtime((*found)->properties, property, value)) {
            candidates.push_back(std::move(**found));
          }
        }
        // When every variant was answered, no owner means no node, and the scan below is not
        // needed.
        return newest(std::move(candidates));
      }
    }
  }
  if (const auto* text = value.get_if<std::string>(); text != nullptr && !label.empty()) {
    auto found = snapshot.lookup_node_by_property(label, property, *text, r.ctx.read);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    return std::move(*found);
  }
  return newest(KORVEL_TRY(scan_for_value(snapshot, label, property, value, r)));
}

}  // namespace

// Binds the looked-up node to each input row. A unique lookup under a label gives at most one
// output row per input row, any other lookup one per holder, and a row without a match disappears.
// One snapshot, taken at the start, serves all rows.
Result<Rows, QueryError> node_by_property_in_write(Rows input, const NodeByPropertyValue& lookup,
                                                   WriteRun& r) {
  Snapshot snapshot = r.session.snapshot_with_staged();
  Rows out;
  out.reserve(input.size());
  auto bind = [&](Row row, NodeRecord record) {
    // A value the row already has under this variable is replaced.
    row.insert_or_assign(lookup.variable, value::property_map_to_runtime(std::move(record)));
    out.push_back(std::move(row));
  };
  if (lookup.lookup_kind == LookupKind::Unique && !lookup.label.empty()) {
    auto pairs = KORVEL_TRY(walker::collect_property_lookup(std::move(input), lookup.value, r.params));
    // String values go into one batched call. Values of other types are looked up one at a time in
    // the loop below.
    std::vector<std::string> strings = walker::collect_string_values(pairs);
    std::vector<std::optional<BatchHit>> hits;
    if (!strings.empty()) {
      auto found = r.session.register_unique_keys_batch(lookup.label, lookup.property, strings);
      if (!found) return unexpected(QueryError(std::move(found).error()));
      hits = std::move(*found);
      if (hits.size() != strings.size()) {
        return unexpected(runtime("batch property lookup returned " + std::to_string(hits.size()) +
                                  " results for " + std::to_string(strings.size()) + " values"));
      }
    }
    // `hits` has slots for string values only, so it needs its own index. For the values "a", 7,
    // "b", the first pair takes hits[0], 7 is looked up alone, and "b" takes hits[1].
    size_t cursor = 0;
    for (walker::PropertyLookupPair& pair : pairs) {
      std::optional<NodeRecord> found;
      if (pair.value.get_if<std::string>() != nullptr) {
        // Running out of slots means pairs and hits no longer line up, and going on could bind a
        // node to the wrong row.
        if (cursor >= hits.size()) return unexpected(runtime(walker::kAlignmentLost));
        // The cursor moves on even when the slot is empty, as a miss also uses up its place.
        found = std::move(hits[cursor++]);
      } else {
        found = KORVEL_TRY(
            lookup_node_by_unique_value(snapshot, lookup.label, lookup.property, pair.value, r));
      }
      if (found) bind(std::move(pair.row), std::move(*found));
    }
    return out;
  }
  // Indexed lookups and lookups across labels: every holder yields a row.
  for (Row& row : input) {
    RuntimeValue v = KORVEL_TRY(eval(lookup.value, row, r));
    // A null lookup value matches no node, so the row is dropped without a read.
    if (v.is_null()) continue;
    std::vector<NodeRecord> nodes;
    if (const auto* text = v.get_if<std::string>()) {
      auto found = lookup.label.empty()
                       ? snapshot.lookup_nodes_by_property_any_label(lookup.property, *text, r.ctx.read)
                       : snapshot.lookup_nodes_by_property(lookup.label, lookup.property, *text, r.ctx.read);
      if (!found) return unexpected(QueryError(std::move(found).error()));
      nodes = std::move(*found);
    } else {
      nodes = KORVEL_TRY(scan_for_value(snapshot, lookup.label, lookup.property, v, r));
    }
    // The row is copied for each holder, not moved, because it is needed again: three holders give
    // three output rows that differ in the bound node, and no holder gives none.
    for (NodeRecord& n : nodes) bind(row, std::move(n));
  }
  return out;
}

}  // namespace korvel::writer
