// REMOVE: properties and labels; only the NOT NULL rule applies.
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

Result<Row, QueryError> remove_item(const RemoveItem& item, Row row, WriteRun& r) {
  // A target bound to Null, such as one left by an unmatched optional pattern, passes the row
  // through without an error or a staged write.
  if (bound_to_null(row, item.variable())) return row;
  KORVEL_TRY(refresh_target(row, item.variable(), r));
  // Looked up after the refresh so that the item works on the newest version. An unbound variable
  // leaves `bound` null and ends in one of the type errors below.
  auto it = row.find(item.variable());
  const RuntimeValue* bound = it == row.end() ? nullptr : &it->second;
  if (const auto* labels = std::get_if<RemoveItem::RemoveLabels>(&item.value)) {
    const NodeValue* n = bound == nullptr ? nullptr : bound->get_if<NodeValue>();
    if (n == nullptr) {
      return unexpected(runtime("REMOVE " + labels->variable + ":Label target must be a Node, got " +
                                optional_debug(bound)));
    }
    // Edited as a copy, because refresh_node_bindings later assigns over the very value that `n`
    // points to.
    NodeValue node = *n;
    uint64_t removed = 0;
    for (const std::string& label : labels->labels) {
      auto pos = std::find(node.labels.begin(), node.labels.end(), label);
      // Labels the node lacks are skipped and not counted. Removing A, A and Z from a node with
      // labels {A, B} counts one. Erasing in place also keeps the order that the binary search in
      // set_labels depends on.
      if (pos == node.labels.end()) continue;
      node.labels.erase(pos);
      ++removed;
    }
    PropertyMap map = KORVEL_TRY(to_stored_map(node.properties));
    // Fewer labels bring no rule the node did not obey already.
    KORVEL_TRY(stage_node(r, node, std::move(map), NodeRuleScope::nothing()));
    r.state.labels_changed += removed;
    refresh_node_bindings(row, node, r);
    return row;
  }
  const auto& prop = std::get<RemoveItem::RemoveProperty>(item.value);
  if (bound != nullptr) {
    if (const auto* n = bound->get_if<NodeValue>()) {
      NodeValue node = *n;
      // One label that declares the property NOT NULL is enough to refuse, whichever of the node's
      // labels it is.
      for (const std::string& label : node.labels) {
        if (not_null_declared(schema_of(r), label, prop.property)) {
          return unexpected(QueryError::constraint_violation(
              label + "." + prop.property +
              " is declared NOT NULL and cannot be removed (not-null constraint)"));
        }
      }
      PropertyMap map = KORVEL_TRY(to_stored_map(node.properties));
      // `map` is what gets staged and `node.properties` is what the row will show, so the property
      // has to leave both.
      map.erase(prop.property);
      node.properties.erase(prop.property);
      // The NOT NULL rule of a removed property is checked above.
      KORVEL_TRY(stage_node(r, node, std::move(map), NodeRuleScope::nothing()));
      ++r.state.properties_set;
      refresh_node_bindings(row, node, r);
      return row;
    }
    // Labels, and with them NOT NULL, belong to nodes, so a relationship property is dropped
    // without that check.
    if (const auto* e = bound->get_if<RelValue>()) {
      RelValue rel = *e;
      PropertyMap map = KORVEL_TRY(to_stored_map(rel.properties));
      map.erase(prop.property);
      rel.properties.erase(prop.property);
      KORVEL_TRY(stage_edge(r, rel, std::move(map)));
      ++r.state.properties_set;
      refresh_rel_bindings(row, rel, r);
      return row;
    }
  }
  return unexpected(runtime("REMOVE target `" + prop.variable +
                            "` must be a Node or Relationship, got " + optional_debug(bound)));
}

}  // namespace

// Items run in order, each on the row the previous one returned, and the first error ends the
// clause. Entries staged by earlier items are not withdrawn here.
Result<Row, QueryError> execute_remove(const std::vector<RemoveItem>& items, Row row, WriteRun& r) {
  for (const RemoveItem& item : items) row = KORVEL_TRY(remove_item(item, std::move(row), r));
  return row;
}

}  // namespace korvel::writer
