// SET, and the target refresh, map conversion and binding refresh that
// REMOVE shares.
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

// One node can be bound under several names in a row, so each binding with this id is replaced,
// not just the one the clause named. `changed_nodes` keeps one entry per id, the latest.
void refresh_node_bindings(Row& row, const NodeValue& node, WriteRun& r) {
  for (auto& [name, value] : row) {
    auto* n = value.get_if<NodeValue>();
    if (n != nullptr && n->id == node.id) value = node;
  }
  r.changed_nodes.insert_or_assign(node.id, node);
}

void refresh_rel_bindings(Row& row, const RelValue& rel, WriteRun& r) {
  for (auto& [name, value] : row) {
    auto* e = value.get_if<RelValue>();
    // A relationship is identified by its type and both ends, so A to B and B to A are different
    // ones. Only the properties are replaced, as the identity already agrees.
    if (e != nullptr && e->edge_type == rel.edge_type && e->src == rel.src && e->dst == rel.dst) {
      e->properties = rel.properties;
    }
  }
  r.changed_rels.insert_or_assign(std::make_tuple(rel.edge_type, rel.src, rel.dst), rel.properties);
}

namespace {

std::string deleted_message(const std::string& variable) {
  return "SET target `" + variable + "` was deleted earlier in this transaction";
}

}  // namespace

// Read-your-writes: a node target takes its newest version (staged, else
// committed), so that a binding carrying only an id (a procedure's output,
// say) keeps every label and property the node has; a relationship takes
// its newest properties the same way.
Result<void, QueryError> refresh_target(Row& row, const std::string& variable, WriteRun& r) {
  auto it = row.find(variable);
  if (it == row.end()) return {};
  if (const auto* n = it->second.get_if<NodeValue>()) {
    const NodeId id = n->id;
    // A lookup that finds nothing leaves the binding untouched further down, so a node deleted in
    // this batch has to be caught here to be refused.
    if (const MemValue* staged = r.session.staged_overlay().map().find(MemKey::node(id));
        staged != nullptr && staged->is_tombstone()) {
      return unexpected(runtime(deleted_message(variable)));
    }
    Snapshot snapshot = r.session.snapshot_with_staged();
    auto record = snapshot.lookup_node_by_id(id, r.ctx.read);
    if (!record) return unexpected(QueryError(std::move(record).error()));
    // Goes through refresh_node_bindings, so other names for the same node are brought up to date
    // as well, and the node enters `changed_nodes` before the item has altered it.
    if (*record) refresh_node_bindings(row, value::property_map_to_runtime(std::move(**record)), r);
    return {};
  }
  if (const auto* e = it->second.get_if<RelValue>()) {
    RelValue rel = *e;
    // The staged overlay has three answers: deleted is an error, live supplies the properties
    // directly, and anything else falls through to a snapshot lookup. Staged state comes first
    // because it is newer than the committed one.
    auto staged = memtable::lookup_edge(r.session.staged_overlay().map(), rel.edge_type, rel.src, rel.dst);
    if (!staged) return unexpected(QueryError(std::move(staged).error()));
    if (std::holds_alternative<EdgeDeleted>(*staged)) return unexpected(runtime(deleted_message(variable)));
    if (const auto* live = std::get_if<LiveEdge>(&*staged)) {
      rel.properties = to_runtime_map(live->properties);
    } else {
      Snapshot snapshot = r.session.snapshot_with_staged();
      auto found = snapshot.edge_point_lookup_with_properties(rel.edge_type, rel.src, rel.dst);
      if (!found) return unexpected(QueryError(std::move(found).error()));
      // With no stored edge to read from, the binding keeps the properties it has.
      if (!*found) return {};
      rel.properties = to_runtime_map((*found)->properties);
    }
    refresh_rel_bindings(row, rel, r);
  }
  return {};
}

// Stops at the first value that has no stored form and names its key. Callers run it before
// staging, so such a value ends the item with nothing staged for it.
Result<PropertyMap, QueryError> to_stored_map(const RuntimeMap& map) {
  PropertyMap out;
  for (const auto& [k, v] : map) {
    auto p = to_property_value_unkeyed(v);
    if (!p) return unexpected(runtime("property `" + k + "` cannot round-trip: " + p.error()));
    out.emplace(k, std::move(*p));
  }
  return out;
}

// A Null in `pairs` deletes its key. With current {a: 1, b: 2} and pairs {b: Null, c: 3}, merging
// gives {a: 1, c: 3}, while replacing starts from empty and gives {c: 3}.
RuntimeMap merge_property_pairs(bool replace, const RuntimeMap& current,
                                const std::vector<std::pair<std::string, RuntimeValue>>& pairs) {
  RuntimeMap out = replace ? RuntimeMap{} : current;
  for (const auto& [k, v] : pairs) {
    if (v.is_null()) {
      out.erase(k);
    } else {
      out.insert_or_assign(k, v);
    }
  }
  return out;
}

namespace {

using Pairs = std::vector<std::pair<std::string, RuntimeValue>>;

Result<Row, QueryError> set_property(const SetItem::SetProperty& item, Row row, WriteRun& r) {
  RuntimeValue value = KORVEL_TRY(eval(item.value, row, r));
  // Evaluated and converted before the target is looked at, so a value that cannot be stored is
  // reported ahead of an unbound or wrongly typed target.
  PropertyValue stored = KORVEL_TRY(storable(value, item.value));
  auto it = row.find(item.variable);
  if (it == row.end()) return unexpected(runtime("SET target `" + item.variable + "` is not bound"));
  if (const auto* n = it->second.get_if<NodeValue>()) {
    NodeValue node = *n;
    // The single-property check needs just the new value, so it can run before the map is built.
    // The composite check has to wait until the map holds the change.
    KORVEL_TRY(check_unique_update(r.session, node.labels, item.property, stored, node.id));
    if (stored.is_null()) {
      for (const std::string& label : node.labels) {
        if (not_null_declared(schema_of(r), label, item.property)) {
          return unexpected(QueryError::constraint_violation(
              label + "." + item.property +
              " is declared NOT NULL and cannot be set to null (not-null constraint)"));
        }
      }
    }
    PropertyMap map = KORVEL_TRY(to_stored_map(node.properties));
    // A Null is kept in the map as a value here, whereas the map forms of SET erase the key
    // through merge_property_pairs.
    map.insert_or_assign(item.property, std::move(stored));
    const std::optional<std::vector<std::string>> changed(std::vector<std::string>{item.property});
    // `changed` narrows the work to constraints that include this property, and the full map
    // supplies their other members.
    KORVEL_TRY(check_composite_uniqueness(r.session, node.labels, map, changed, node.id));
    // A Null is refused above with SET's own message; the dimension rule
    // looks at the changed property alone.
    const NodeRuleScope scope{std::nullopt, changed, false};
    KORVEL_TRY(check_node_rules(r, node, map, scope));
    // check_node_rules may have rewritten `map`, turning a list into an f32 vector, so the bound
    // properties are rebuilt from it to agree with what is stored. This must precede the next
    // line, which moves the map away.
    node.properties = to_runtime_map(map);
    KORVEL_TRY(stage_node(r, node, std::move(map), scope));
    ++r.state.properties_set;
    refresh_node_bindings(row, node, r);
    return row;
  }
  if (const auto* e = it->second.get_if<RelValue>()) {
    RelValue rel = *e;
    PropertyMap map = KORVEL_TRY(to_stored_map(rel.properties));
    map.insert_or_assign(item.property, std::move(stored));
    // Relationships go straight to staging, without the uniqueness checks and node rules applied
    // to nodes above.
    KORVEL_TRY(stage_edge(r, rel, std::move(map)));
    // The binding takes the value as evaluated. It is moved only now, after staging has succeeded
    // and its stored form is no longer needed.
    rel.properties.insert_or_assign(item.property, std::move(value));
    ++r.state.properties_set;
    refresh_rel_bindings(row, rel, r);
    return row;
  }
  return unexpected(runtime("SET target `" + item.variable + "` must be a Node or Relationship, got " +
                            std::string(runtime_value_type_name(it->second))));
}

Result<Row, QueryError> set_labels(const SetItem::SetLabels& item, Row row, WriteRun& r) {
  auto it = row.find(item.variable);
  const NodeValue* n = it == row.end() ? nullptr : it->second.get_if<NodeValue>();
  if (n == nullptr) {
    return unexpected(runtime("SET " + item.variable + ":Label target must be a Node, got " +
                              optional_debug(it == row.end() ? nullptr : &it->second)));
  }
  NodeValue node = *n;
  std::vector<std::string> added;
  for (const std::string& label : item.labels) {
    // Relies on the labels being sorted, and inserting at the lower bound keeps them so: adding B
    // to {A, C} gives {A, B, C}. A label listed twice is found on its second turn, so `added`
    // holds it once.
    if (std::binary_search(node.labels.begin(), node.labels.end(), label)) continue;
    node.labels.insert(std::lower_bound(node.labels.begin(), node.labels.end(), label), label);
    added.push_back(label);
  }
  PropertyMap map = KORVEL_TRY(to_stored_map(node.properties));
  // Only the added labels bring rules the node did not obey already.
  const NodeRuleScope scope{added, std::nullopt, true};
  KORVEL_TRY(check_node_rules(r, node, map, scope));
  // No value changes, but the added labels may declare existing properties unique. A node with an
  // `email` that gains a label where `email` is unique must be checked against that label's nodes.
  // Passing `added` instead of all labels avoids repeating lookups for labels it already had.
  for (const auto& [name, value] : map) {
    KORVEL_TRY(check_unique_update(r.session, added, name, value, node.id));
  }
  // Without a changed list each composite constraint of the added labels is tested, since none of
  // them applied to this node through those labels before.
  KORVEL_TRY(check_composite_uniqueness(r.session, added, map, std::nullopt, node.id));
  node.properties = to_runtime_map(map);
  KORVEL_TRY(stage_node(r, node, std::move(map), scope));
  r.state.labels_changed += added.size();
  refresh_node_bindings(row, node, r);
  return row;
}

Result<Row, QueryError> set_map(const std::string& variable, const cypher::Expr& expr, bool replace,
                                Row row, WriteRun& r) {
  const char* op = replace ? "=" : "+=";
  RuntimeValue value = KORVEL_TRY(eval(expr, row, r));
  // Maps, nodes and relationships are all reduced to key and value pairs, so the rest need not
  // know the source. The values are moved out of the local `value`, which leaves the row's
  // bindings intact.
  Pairs pairs;
  if (auto* m = value.get_if<RuntimeMap>()) {
    for (auto& [k, v] : *m) pairs.emplace_back(k, std::move(v));
  } else if (auto* n = value.get_if<NodeValue>()) {
    for (auto& [k, v] : n->properties) pairs.emplace_back(k, std::move(v));
  } else if (auto* e = value.get_if<RelValue>()) {
    for (auto& [k, v] : e->properties) pairs.emplace_back(k, std::move(v));
  } else if (value.is_null()) {
    // Merging Null changes nothing. Replacing with Null goes on with no pairs, which yields an
    // empty map and so clears the target's properties, still subject to the NOT NULL rule for a
    // node.
    if (!replace) return row;
  } else {
    return unexpected(runtime("SET " + variable + " " + op +
                              " requires a map, node, or relationship, got " +
                              std::string(runtime_value_type_name(value))));
  }
  auto it = row.find(variable);
  if (it == row.end()) return unexpected(runtime("SET target `" + variable + "` is not bound"));
  if (const auto* n = it->second.get_if<NodeValue>()) {
    NodeValue node = *n;
    RuntimeMap merged = merge_property_pairs(replace, node.properties, pairs);
    PropertyMap map = KORVEL_TRY(to_stored_map(merged));
    std::vector<std::string> filter;
    // Holds the names written in the source, including those set to Null, but not the properties
    // that a replace drops.
    for (const auto& [k, v] : pairs) filter.push_back(k);
    for (const std::string& name : filter) {
      auto found = map.find(name);
      // A name whose value was Null has been erased by the merge, so there is no value left to
      // look up.
      if (found == map.end()) continue;
      KORVEL_TRY(check_unique_update(r.session, node.labels, name, found->second, node.id));
    }
    const std::optional<std::vector<std::string>> changed(filter);
    // Properties dropped by a replace need not be in `changed`: a composite key that lost a member
    // is incomplete and would be skipped anyway. With a key over (a, b), replacing {a: 1, b: 2} by
    // {b: 2} leaves a missing, so no lookup is made.
    KORVEL_TRY(check_composite_uniqueness(r.session, node.labels, map, changed, node.id));
    // Not-null over the whole map (a replace may drop a property), the
    // dimension rule over the changed properties.
    const NodeRuleScope scope{std::nullopt, changed, true};
    KORVEL_TRY(check_node_rules(r, node, map, scope));
    node.properties = to_runtime_map(map);
    KORVEL_TRY(stage_node(r, node, std::move(map), scope));
    // Counts the pairs given, not the net difference: {a: 1, b: Null} adds two.
    r.state.properties_set += pairs.size();
    refresh_node_bindings(row, node, r);
    return row;
  }
  if (const auto* e = it->second.get_if<RelValue>()) {
    RelValue rel = *e;
    // Merged on the runtime side first, then converted, so a value that cannot be stored fails
    // before the edge is staged.
    rel.properties = merge_property_pairs(replace, rel.properties, pairs);
    PropertyMap map = KORVEL_TRY(to_stored_map(rel.properties));
    KORVEL_TRY(stage_edge(r, rel, std::move(map)));
    r.state.properties_set += pairs.size();
    refresh_rel_bindings(row, rel, r);
    return row;
  }
  return unexpected(runtime("SET target `" + variable + "` must be a Node or Relationship, got " +
                            std::string(runtime_value_type_name(it->second))));
}

}  // namespace

// An unbound variable gives false, so it goes on to the error for its clause instead of being
// skipped like a Null.
bool bound_to_null(const Row& row, const std::string& variable) {
  auto it = row.find(variable);
  return it != row.end() && it->second.is_null();
}

Result<Row, QueryError> apply_set_item(const SetItem& item, Row row, WriteRun& r) {
  if (bound_to_null(row, item.variable())) return row;
  // Must come before the dispatch. The setters copy the bound value, edit it and stage its whole
  // property map, so starting from an outdated binding would write old properties back over newer
  // ones.
  KORVEL_TRY(refresh_target(row, item.variable(), r));
  if (const auto* p = std::get_if<SetItem::SetProperty>(&item.value)) return set_property(*p, std::move(row), r);
  if (const auto* p = std::get_if<SetItem::SetLabels>(&item.value)) return set_labels(*p, std::move(row), r);
  if (const auto* p = std::get_if<SetItem::ReplaceProperties>(&item.value)) {
    return set_map(p->variable, p->value, true, std::move(row), r);
  }
  // The three tests above leave MergeProperties as the expected alternative. std::get throws on
  // any other, so a new kind of SET item needs its own branch before this.
  const auto& p = std::get<SetItem::MergeProperties>(item.value);
  return set_map(p.variable, p.value, false, std::move(row), r);
}

Result<Row, QueryError> execute_set(const std::vector<SetItem>& items, Row row, WriteRun& r) {
  // Each item sees the row as the previous one left it, so in SET n.a = 1, n.b = n.a the second
  // item reads 1. An error stops the loop without withdrawing what earlier items staged.
  for (const SetItem& item : items) row = KORVEL_TRY(apply_set_item(item, std::move(row), r));
  return row;
}

}  // namespace korvel::writer
