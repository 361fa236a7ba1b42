/*
 * Carries out CREATE, SET, REMOVE, DELETE and MERGE for one row at a time by staging whole node
 * and edge versions in the writer session. SET and REMOVE first bring the target's binding up to
 * date, change a copy, apply the checks that concern it, stage it and then refresh the row. MERGE
 * searches for its pattern and turns to the CREATE code when nothing matches. The two batch
 * functions load likely matches for all rows beforehand and pass them to execute_merge through
 * hooks, whose caches are brought up to date after each result row so that later rows see earlier
 * writes.
 */
#include "korvel/query/write/write_operators.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "korvel/core/profile.h"
#include "korvel/query/exec/limits.h"
#include "korvel/storage/read/edge_point.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker.h"
#include "korvel/query/write/merge_staging.h"
#include "korvel/query/write/node_staging.h"
#include "korvel/query/write/storable_value.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::writer {

namespace {

using namespace plan;

// Stamped on each node and edge version staged from here.
constexpr uint64_t kSchemaVersion = 1;

QueryError runtime(std::string message) { return QueryError::runtime(std::move(message)); }

const Schema& schema_of(const WriteRun& r) { return r.session.manifest_state().manifest.schema; }
const std::vector<VectorIndexDescriptor>& vector_indexes(const WriteRun& r) {
  return r.session.manifest_state().manifest.vector_indexes;
}

const LabelDef* label_def(const Schema& schema, std::string_view label) {
  auto it = schema.labels.find(std::string(label));
  return it == schema.labels.end() ? nullptr : &it->second;
}

bool not_null_declared(const Schema& schema, std::string_view label, std::string_view property) {
  const LabelDef* def = label_def(schema, label);
  if (def == nullptr) return false;
  // True only for a property that is listed for the label and not nullable. An unlisted property
  // counts as optional, as does any property of an unknown label.
  return std::any_of(def->properties.begin(), def->properties.end(),
                     [&](const PropertyDef& p) { return p.name == property && !p.nullable; });
}

Result<RuntimeValue, QueryError> eval(const cypher::Expr& e, const Row& row, const WriteRun& r) {
  auto v = evaluate(e, row, r.params);
  if (!v) return unexpected(QueryError(std::move(v).error()));
  return std::move(*v);
}

Result<PropertyValue, QueryError> storable(const RuntimeValue& v, const cypher::Expr& e) {
  auto p = to_property_value(v, e);
  if (!p) return unexpected(runtime(std::move(p).error()));
  return std::move(*p);
}

std::string optional_debug(const RuntimeValue* v) {
  if (v == nullptr) return "None";
  return "Some(" + runtime_value_debug(*v) + ")";
}

RuntimeMap to_runtime_map(const PropertyMap& map) {
  RuntimeMap out;
  for (const auto& [k, v] : map) out.emplace(k, value::property_value_to_runtime(v));
  return out;
}

// set_labels looks labels up by binary search and inserts them in order, so a node's list has to
// be sorted and free of repeats from its creation on: B, A, B becomes A, B.
std::vector<std::string> sorted_labels(std::vector<std::string> labels) {
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

LabelSet label_set(const std::vector<std::string>& labels) {
  return LabelSet(labels.begin(), labels.end());
}

// The properties of a spread map into both maps; `id_message` refuses "_id"
// (relationships), otherwise it names the node.
Result<void, QueryError> apply_properties_spread(const cypher::Expr& expr, const Row& row,
                                                 const WriteRun& r, RuntimeMap& match,
                                                 PropertyMap* store, std::optional<NodeId>& id,
                                                 const char* id_message) {
  RuntimeValue v = KORVEL_TRY(eval(expr, row, r));
  // A null spread is not a map either, so it ends in the error below instead of counting as an
  // empty map.
  auto* map = v.get_if<RuntimeMap>();
  if (map == nullptr) {
    return unexpected(runtime("properties spread expects a MAP, got " +
                              std::string(runtime_value_type_name(v))));
  }
  for (auto& [key, value] : *map) {
    // _id is the node's identity and not a property, so it goes into neither map: it either fills
    // id or is refused with the caller's message.
    if (key == "_id") {
      if (id_message != nullptr) return unexpected(runtime(id_message));
      id = KORVEL_TRY(walker::node_id_from_value(value, expr.span));
      continue;
    }
    // The stored form is built even when the caller keeps none, so a value that cannot be stored
    // is refused in both modes. The runtime value is moved only after this has read it.
    PropertyValue stored = KORVEL_TRY(storable(value, expr));
    if (store != nullptr) store->insert_or_assign(key, std::move(stored));
    match.insert_or_assign(key, std::move(value));
  }
  return {};
}

// The spread, then the listed properties, of a pattern element.
Result<PatternProperties, QueryError> eval_properties(
    const std::vector<PropertyEntry>& listed, const std::optional<cypher::Expr>& spread,
    const Row& row, const WriteRun& r, const char* id_message, bool keep_store) {
  PatternProperties out;
  // match holds runtime values for comparing with existing entities and for the new binding, while
  // store holds the same keys in the form to be staged. With keep_store false the store map stays
  // empty.
  PropertyMap* store = keep_store ? &out.store : nullptr;
  // The spread goes first so that listed properties win: a spread of {a: 1, b: 2} with a listed as
  // 3 gives a = 3 and b = 2. A listed _id replaces one from the spread in the same way.
  if (spread) KORVEL_TRY(apply_properties_spread(*spread, row, r, out.match, store, out.id, id_message));
  for (const PropertyEntry& entry : listed) {
    if (entry.key == "_id" && id_message != nullptr) return unexpected(runtime(id_message));
    RuntimeValue v = KORVEL_TRY(eval(entry.value, row, r));
    if (entry.key == "_id") {
      out.id = KORVEL_TRY(walker::node_id_from_value(v, entry.value.span));
      continue;
    }
    PropertyValue stored = KORVEL_TRY(storable(v, entry.value));
    if (store != nullptr) store->insert_or_assign(entry.key, std::move(stored));
    out.match.insert_or_assign(entry.key, std::move(v));
  }
  return out;
}

void refresh_node_bindings(Row& row, const NodeValue& node) {
  for (auto& [name, value] : row) {
    auto* n = value.get_if<NodeValue>();
    // Every variable bound to this id is updated, not just the one the statement named. If n and m
    // hold the same node, a SET through n shows in m at once.
    if (n != nullptr && n->id == node.id) value = node;
  }
}

void refresh_rel_bindings(Row& row, const RelValue& rel) {
  for (auto& [name, value] : row) {
    auto* e = value.get_if<RelValue>();
    if (e != nullptr && e->edge_type == rel.edge_type && e->src == rel.src && e->dst == rel.dst) {
      // The three compared fields identify the edge and are equal already, so only the properties
      // need copying.
      e->properties = rel.properties;
    }
  }
}

std::string deleted_message(const std::string& variable) {
  return "SET target `" + variable + "` was deleted earlier in this transaction";
}

// Read-your-writes: a node target takes its newest version (staged, else
// committed), so that a binding carrying only an id (a procedure's output,
// say) keeps every label and property the node has; a relationship takes
// its newest properties the same way.
Result<void, QueryError> refresh_target(Row& row, const std::string& variable, WriteRun& r) {
  auto it = row.find(variable);
  // An unbound variable is no error at this point; the item handlers report it in their own words.
  if (it == row.end()) return {};
  if (const auto* n = it->second.get_if<NodeValue>()) {
    const NodeId id = n->id;
    // The staged tombstone is tested before the lookup, because a deleted node would merely come
    // back as not found there, and the old binding would stay usable as if nothing had happened.
    if (const MemValue* staged = r.session.staged_overlay().map().find(MemKey::node(id));
        staged != nullptr && staged->is_tombstone()) {
      return unexpected(runtime(deleted_message(variable)));
    }
    Snapshot snapshot = r.session.snapshot_with_staged();
    auto record = snapshot.lookup_node_by_id(id, r.ctx.read);
    if (!record) return unexpected(QueryError(std::move(record).error()));
    // When no record is found the binding stays as it is. Otherwise the whole node is replaced,
    // labels included, in each variable that holds it.
    if (*record) refresh_node_bindings(row, value::property_map_to_runtime(std::move(**record)));
    return {};
  }
  if (const auto* e = it->second.get_if<RelValue>()) {
    RelValue rel = *e;
    // The staged overlay has three answers: deleted, live with its properties, or nothing known.
    // Only the last one needs the lookup in a snapshot further down.
    auto staged = memtable::lookup_edge(r.session.staged_overlay().map(), rel.edge_type, rel.src, rel.dst);
    if (!staged) return unexpected(QueryError(std::move(staged).error()));
    if (std::holds_alternative<EdgeDeleted>(*staged)) return unexpected(runtime(deleted_message(variable)));
    if (const auto* live = std::get_if<LiveEdge>(&*staged)) {
      rel.properties = to_runtime_map(live->properties);
    } else {
      Snapshot snapshot = r.session.snapshot_with_staged();
      auto found = snapshot.edge_point_lookup_with_properties(rel.edge_type, rel.src, rel.dst);
      if (!found) return unexpected(QueryError(std::move(found).error()));
      // An edge found neither in the overlay nor in the snapshot keeps the properties it was bound
      // with.
      if (!*found) return {};
      rel.properties = to_runtime_map((*found)->properties);
    }
    refresh_rel_bindings(row, rel);
  }
  return {};
}

Result<PropertyMap, QueryError> to_stored_map(const RuntimeMap& map) {
  PropertyMap out;
  for (const auto& [k, v] : map) {
    auto p = to_property_value_unkeyed(v);
    // The conversion knows only the kind of the refused value, so the property name is added here,
    // where the key is still at hand.
    if (!p) return unexpected(runtime("property `" + k + "` cannot round-trip: " + p.error()));
    out.emplace(k, std::move(*p));
  }
  return out;
}

RuntimeMap merge_property_pairs(bool replace, const RuntimeMap& current,
                                const std::vector<std::pair<std::string, RuntimeValue>>& pairs) {
  // Replacing starts from nothing and merging from the current map. With {a: 1, b: 2} and the
  // pairs b = null, c = 3, merging gives {a: 1, c: 3} and replacing gives {c: 3}.
  RuntimeMap out = replace ? RuntimeMap{} : current;
  for (const auto& [k, v] : pairs) {
    // Null takes the key out instead of storing a null. For a key that is not there this does
    // nothing.
    if (v.is_null()) {
      out.erase(k);
    } else {
      out.insert_or_assign(k, v);
    }
  }
  return out;
}

Result<void, QueryError> stage_node(WriteRun& r, const NodeValue& node, PropertyMap map) {
  // Labels and id are taken from node, but the properties come from map alone. The caller has to
  // pass the complete map, since the version replaces the earlier one, and keep node.properties in
  // step for the binding.
  KORVEL_TRY(stage_node_version(r.session, label_set(node.labels), node.id,
                                VersionRecord{std::move(map), kSchemaVersion}));
  return {};
}

Result<void, QueryError> stage_edge(WriteRun& r, const RelValue& rel, PropertyMap map) {
  // As for nodes, the properties inside rel are not looked at; map must hold the complete set.
  KORVEL_TRY(stage_edge_version(r.session, rel.edge_type, rel.src, rel.dst, std::move(map),
                                kSchemaVersion));
  return {};
}

// ---- CREATE ----

Result<void, QueryError> create_node(const CreateElement::Node& el, Row& row, WriteRun& r) {
  // A variable that is already bound is reused: nothing is evaluated, staged or counted for it.
  // This is how a relationship pattern attaches to a node from an earlier clause, and how a node
  // repeated in one pattern is created once.
  if (row.contains(el.variable)) return {};
  PatternProperties props =
      KORVEL_TRY(eval_properties(el.properties, el.properties_param, row, r, nullptr, true));
  NodeId id;
  if (props.id) {
    // The snapshot includes staged writes, so an _id already taken by a node created earlier in
    // the same statement is found as well as a committed one.
    Snapshot snapshot = r.session.snapshot_with_staged();
    auto found = snapshot.lookup_node_by_id(*props.id, r.ctx.read);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    if (*found) {
      return unexpected(QueryError::constraint_violation(
          "CREATE with _id " + props.id->to_string() + " conflicts with an existing node"));
    }
    id = *props.id;
  } else {
    id = NodeId::new_v7();
  }
  // All three checks come before staging, so a violation returns while this node has left no trace
  // in the session.
  KORVEL_TRY(check_node_uniqueness(r.session, el.labels, props.store));
  KORVEL_TRY(check_not_null(schema_of(r), el.labels, props.store));
  KORVEL_TRY(check_vector_dimensions(vector_indexes(r), el.labels, props.store, std::nullopt));
  // The two maps part here: the runtime values become the binding and the stored forms go into the
  // staged version.
  NodeValue node{id, sorted_labels(el.labels), std::move(props.match)};
  KORVEL_TRY(stage_node(r, node, std::move(props.store)));
  ++r.state.nodes_created;
  row.insert_or_assign(el.variable, std::move(node));
  return {};
}

Result<NodeId, QueryError> endpoint(const Row& row, const std::string& variable) {
  auto it = row.find(variable);
  // Creation follows pattern order, so both end nodes must have been bound by the outer row or by
  // an element that comes before the relationship.
  if (it == row.end()) {
    return unexpected(runtime("CREATE/MERGE source/target `" + variable + "` is not bound"));
  }
  const auto* n = it->second.get_if<NodeValue>();
  if (n == nullptr) {
    return unexpected(runtime("CREATE/MERGE source/target `" + variable + "` must be a Node, got " +
                              std::string(runtime_value_type_name(it->second))));
  }
  return n->id;
}

Result<void, QueryError> create_relationship(const CreateElement::Relationship& el, Row& row,
                                             WriteRun& r) {
  const NodeId source = KORVEL_TRY(endpoint(row, el.source));
  const NodeId target = KORVEL_TRY(endpoint(row, el.target));
  // An edge is stored from one node to another, and an undirected pattern gives no way to tell
  // which end comes first.
  if (el.direction == Direction::Undirected) {
    return unexpected(runtime("CREATE relationship must be directed"));
  }
  const bool forward = el.direction == Direction::Outgoing;
  PatternProperties props = KORVEL_TRY(eval_properties(
      el.properties, el.properties_param, row, r, "_id is not valid on a relationship CREATE", true));
  // source and target follow the written order of the pattern, src and dst the arrow. For
  // (a)<-[:R]-(b) the source is a, yet the edge is staged from b to a.
  RelValue rel{el.rel_type, forward ? source : target, forward ? target : source,
               std::move(props.match)};
  KORVEL_TRY(stage_edge(r, rel, std::move(props.store)));
  ++r.state.relationships_created;
  // A relationship without a variable is staged and counted, but leaves nothing in the row.
  if (el.variable) row.insert_or_assign(*el.variable, std::move(rel));
  return {};
}

// ---- SET ----

using Pairs = std::vector<std::pair<std::string, RuntimeValue>>;

Result<Row, QueryError> set_property(const SetItem::SetProperty& item, Row row, WriteRun& r) {
  // The right-hand side is evaluated over the row that apply_set_item has just refreshed, so n.a =
  // n.a + 1 starts from the newest value. A failing expression is reported before an unbound
  // target is.
  RuntimeValue value = KORVEL_TRY(eval(item.value, row, r));
  PropertyValue stored = KORVEL_TRY(storable(value, item.value));
  auto it = row.find(item.variable);
  if (it == row.end()) return unexpected(runtime("SET target `" + item.variable + "` is not bound"));
  if (const auto* n = it->second.get_if<NodeValue>()) {
    // Works on a copy, so a failing check leaves the row's binding as it was.
    NodeValue node = *n;
    KORVEL_TRY(check_unique_update(r.session, node.labels, item.property, stored, node.id));
    if (stored.is_null()) {
      // Each label can declare the property for itself, and one NOT NULL declaration among them is
      // enough to refuse the null.
      for (const std::string& label : node.labels) {
        if (not_null_declared(schema_of(r), label, item.property)) {
          return unexpected(QueryError::constraint_violation(
              label + "." + item.property +
              " is declared NOT NULL and cannot be set to null (not-null constraint)"));
        }
      }
    }
    // A stored version is complete, so the current properties are converted in full before the one
    // change is applied to them.
    PropertyMap map = KORVEL_TRY(to_stored_map(node.properties));
    map.insert_or_assign(item.property, std::move(stored));
    // The changed name is passed along with the full map, because a composite key can combine the
    // changed property with others that stay as they were.
    const std::optional<std::vector<std::string>> changed(std::vector<std::string>{item.property});
    KORVEL_TRY(check_composite_uniqueness(r.session, node.labels, map, changed, node.id));
    KORVEL_TRY(check_vector_dimensions(vector_indexes(r), node.labels, map, changed));
    // The binding is rebuilt from the stored form so that it shows what a later read will return.
    // This has to come before staging, which moves the map away.
    node.properties = to_runtime_map(map);
    KORVEL_TRY(stage_node(r, node, std::move(map)));
    ++r.state.properties_set;
    refresh_node_bindings(row, node);
    return row;
  }
  if (const auto* e = it->second.get_if<RelValue>()) {
    RelValue rel = *e;
    PropertyMap map = KORVEL_TRY(to_stored_map(rel.properties));
    map.insert_or_assign(item.property, std::move(stored));
    KORVEL_TRY(stage_edge(r, rel, std::move(map)));
    // The staged version took the stored form, and the binding takes the runtime value evaluated
    // at the start.
    rel.properties.insert_or_assign(item.property, std::move(value));
    ++r.state.properties_set;
    refresh_rel_bindings(row, rel);
    return row;
  }
  return unexpected(runtime("SET target `" + item.variable + "` must be a Node or Relationship, got " +
                            std::string(runtime_value_type_name(it->second))));
}

Result<Row, QueryError> set_labels(const SetItem::SetLabels& item, Row row, WriteRun& r) {
  auto it = row.find(item.variable);
  // Unbound variables and values other than nodes both give a null pointer here; the message tells
  // them apart by printing None or the value.
  const NodeValue* n = it == row.end() ? nullptr : it->second.get_if<NodeValue>();
  if (n == nullptr) {
    return unexpected(runtime("SET " + item.variable + ":Label target must be a Node, got " +
                              optional_debug(it == row.end() ? nullptr : &it->second)));
  }
  NodeValue node = *n;
  std::vector<std::string> added;
  for (const std::string& label : item.labels) {
    // A label the node already has is skipped, so it is neither checked nor counted again. Setting
    // A and B on a node that has A adds only B and raises the counter by one.
    if (std::binary_search(node.labels.begin(), node.labels.end(), label)) continue;
    // lower_bound keeps the list sorted, which the binary search above relies on for the next
    // label in the loop.
    node.labels.insert(std::lower_bound(node.labels.begin(), node.labels.end(), label), label);
    added.push_back(label);
  }
  PropertyMap map = KORVEL_TRY(to_stored_map(node.properties));
  // Only the added labels are checked. The properties do not change here, so the rules of the
  // labels the node already had apply to the same values as before.
  KORVEL_TRY(check_not_null(schema_of(r), added, map));
  KORVEL_TRY(check_vector_dimensions(vector_indexes(r), added, map, std::nullopt));
  for (const auto& [name, value] : map) {
    KORVEL_TRY(check_unique_update(r.session, added, name, value, node.id));
  }
  // No changed names are given, because for a label that is new to the node all of its properties
  // are new.
  KORVEL_TRY(check_composite_uniqueness(r.session, added, map, std::nullopt, node.id));
  node.properties = to_runtime_map(map);
  KORVEL_TRY(stage_node(r, node, std::move(map)));
  r.state.labels_changed += added.size();
  refresh_node_bindings(row, node);
  return row;
}

Result<Row, QueryError> set_map(const std::string& variable, const cypher::Expr& expr, bool replace,
                                Row row, WriteRun& r) {
  const char* op = replace ? "=" : "+=";
  RuntimeValue value = KORVEL_TRY(eval(expr, row, r));
  Pairs pairs;
  if (auto* m = value.get_if<RuntimeMap>()) {
    // value is this function's own copy, so moving the entries out of it does not touch the row,
    // even where the source is the target itself, as in SET n = n.
    for (auto& [k, v] : *m) pairs.emplace_back(k, std::move(v));
  } else if (auto* n = value.get_if<NodeValue>()) {
    for (auto& [k, v] : n->properties) pairs.emplace_back(k, std::move(v));
  } else if (auto* e = value.get_if<RelValue>()) {
    for (auto& [k, v] : e->properties) pairs.emplace_back(k, std::move(v));
  } else if (value.is_null()) {
    // += null leaves the row alone, while = null goes on with no pairs and so clears all
    // properties, subject to the checks below.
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
    // The names include those whose value was null, because removing a property is a change as
    // well.
    for (const auto& [k, v] : pairs) filter.push_back(k);
    for (const std::string& name : filter) {
      auto found = map.find(name);
      // A name absent from the merged map was given as null and has been dropped, so it has no
      // value that could clash with another node.
      if (found == map.end()) continue;
      KORVEL_TRY(check_unique_update(r.session, node.labels, name, found->second, node.id));
    }
    const std::optional<std::vector<std::string>> changed(filter);
    KORVEL_TRY(check_composite_uniqueness(r.session, node.labels, map, changed, node.id));
    // The not-null check looks at the merged map as a whole, since replacing can drop a required
    // property that the new map does not mention at all.
    KORVEL_TRY(check_not_null(schema_of(r), node.labels, map));
    KORVEL_TRY(check_vector_dimensions(vector_indexes(r), node.labels, map, changed));
    node.properties = to_runtime_map(map);
    KORVEL_TRY(stage_node(r, node, std::move(map)));
    // The counter grows by the number of pairs given, nulls included, and not by how many values
    // actually differ.
    r.state.properties_set += pairs.size();
    refresh_node_bindings(row, node);
    return row;
  }
  if (const auto* e = it->second.get_if<RelValue>()) {
    RelValue rel = *e;
    rel.properties = merge_property_pairs(replace, rel.properties, pairs);
    // Relationships go through none of the node checks; being storable is the one condition set
    // here.
    PropertyMap map = KORVEL_TRY(to_stored_map(rel.properties));
    KORVEL_TRY(stage_edge(r, rel, std::move(map)));
    r.state.properties_set += pairs.size();
    refresh_rel_bindings(row, rel);
    return row;
  }
  return unexpected(runtime("SET target `" + variable + "` must be a Node or Relationship, got " +
                            std::string(runtime_value_type_name(it->second))));
}

// ---- REMOVE ----

Result<Row, QueryError> remove_item(const RemoveItem& item, Row row, WriteRun& r) {
  // Refreshing first means that the copy made below starts from the newest version. Staging writes
  // a complete version, so starting from an old one would undo changes made in between.
  KORVEL_TRY(refresh_target(row, item.variable(), r));
  auto it = row.find(item.variable());
  const RuntimeValue* bound = it == row.end() ? nullptr : &it->second;
  if (const auto* labels = std::get_if<RemoveItem::RemoveLabels>(&item.value)) {
    const NodeValue* n = bound == nullptr ? nullptr : bound->get_if<NodeValue>();
    if (n == nullptr) {
      return unexpected(runtime("REMOVE " + labels->variable + ":Label target must be a Node, got " +
                                optional_debug(bound)));
    }
    NodeValue node = *n;
    uint64_t removed = 0;
    for (const std::string& label : labels->labels) {
      auto pos = std::find(node.labels.begin(), node.labels.end(), label);
      // A label the node does not have is passed over and not counted.
      if (pos == node.labels.end()) continue;
      // Erasing from the vector keeps the remaining labels in order, which set_labels depends on.
      node.labels.erase(pos);
      ++removed;
    }
    PropertyMap map = KORVEL_TRY(to_stored_map(node.properties));
    KORVEL_TRY(stage_node(r, node, std::move(map)));
    r.state.labels_changed += removed;
    refresh_node_bindings(row, node);
    return row;
  }
  const auto& prop = std::get<RemoveItem::RemoveProperty>(item.value);
  if (bound != nullptr) {
    if (const auto* n = bound->get_if<NodeValue>()) {
      NodeValue node = *n;
      // The declaration is tested before anything is changed, and one label that requires the
      // property is enough to refuse the removal.
      for (const std::string& label : node.labels) {
        if (not_null_declared(schema_of(r), label, prop.property)) {
          return unexpected(QueryError::constraint_violation(
              label + "." + prop.property +
              " is declared NOT NULL and cannot be removed (not-null constraint)"));
        }
      }
      PropertyMap map = KORVEL_TRY(to_stored_map(node.properties));
      // The property is erased from both maps: this one becomes the staged version and the other
      // the refreshed binding. Erasing from just one would make the row disagree with what is
      // stored.
      map.erase(prop.property);
      node.properties.erase(prop.property);
      KORVEL_TRY(stage_node(r, node, std::move(map)));
      ++r.state.properties_set;
      refresh_node_bindings(row, node);
      return row;
    }
    if (const auto* e = bound->get_if<RelValue>()) {
      RelValue rel = *e;
      PropertyMap map = KORVEL_TRY(to_stored_map(rel.properties));
      map.erase(prop.property);
      rel.properties.erase(prop.property);
      KORVEL_TRY(stage_edge(r, rel, std::move(map)));
      ++r.state.properties_set;
      refresh_rel_bindings(row, rel);
      return row;
    }
  }
  return unexpected(runtime("REMOVE target `" + prop.variable +
                            "` must be a Node or Relationship, got " + optional_debug(bound)));
}

// ---- DELETE ----

Result<std::set<std::string, std::less<>>, QueryError> known_edge_types(WriteRun& r) {
  std::set<std::string, std::less<>> types;
  // The schema, the memtable, the staged overlay and the walker's candidates may each know a type
  // the others lack, so their union is taken. A type missing from the result would leave its edges
  // in place when a node is detached.
  for (const auto& [name, def] : schema_of(r).edge_types) types.insert(name);
  for (const MemMap* map : {&r.session.memtable().map(), &r.session.staged_overlay().map()}) {
    for (auto it = map->begin(); it != map->end(); ++it) {
      // Both maps hold keys of other kinds too; as_edge returns null for those and they are
      // skipped.
      if (const MemKey::Edge* e = it.key().as_edge()) types.insert(e->edge_type);
    }
  }
  Snapshot snapshot = r.session.snapshot_with_staged();
  ExecContext ctx{snapshot, r.params, r.ctx.usage, r.ctx.read};
  for (std::string& t : KORVEL_TRY(walker::collect_expand_candidates(ctx))) types.insert(std::move(t));
  return types;
}

Result<void, QueryError> detach_edges(const NodeId& id, WriteRun& r) {
  auto types = KORVEL_TRY(known_edge_types(r));
  for (const std::string& type : types) {
    KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    // Endpoints are copied out inside the block, so the snapshot and its edge views are gone
    // before the first tombstone is staged.
    std::vector<std::pair<NodeId, NodeId>> pairs;
    {
      Snapshot snapshot = r.session.snapshot_with_staged();
      auto out = snapshot.out_edges(type, id);
      if (!out) return unexpected(QueryError(std::move(out).error()));
      for (const EdgeView& e : *out) pairs.emplace_back(e.src, e.dst);
      auto in = snapshot.in_edges(type, id);
      if (!in) return unexpected(QueryError(std::move(in).error()));
      for (const EdgeView& e : *in) pairs.emplace_back(e.src, e.dst);
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
      // The deadline is tested at the first pair and then at every 1024th, which keeps the check
      // cheap on nodes with very many edges.
      if (i % 1024 == 0) KORVEL_TRY(limits::deadline_ok(r.ctx.read));
      auto lsn = r.session.tombstone_edge(type, pairs[i].first, pairs[i].second);
      if (!lsn) return unexpected(QueryError(std::move(lsn).error()));
      ++r.state.relationships_deleted;
    }
  }
  return {};
}

// ---- MERGE ----

bool has_all_labels(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  // An empty list of wanted labels accepts every node, which is what a pattern without labels asks
  // for.
  return std::all_of(want.begin(), want.end(), [&](const std::string& l) {
    return std::find(have.begin(), have.end(), l) != have.end();
  });
}

bool candidate_passes(const NodeValue& node, const std::vector<std::string>& labels,
                      const PatternProperties& props) {
  // The final test for each candidate, whichever search found it. The searches in
  // find_node_matches may therefore return too many nodes, but must not miss one.
  if (!has_all_labels(node.labels, labels)) return false;
  if (props.id && node.id != *props.id) return false;
  return pattern_matches(props.match, node.properties);
}

std::optional<std::tuple<std::string, std::string, std::string>> pick_indexed_string_property(
    const Schema& schema, const std::vector<std::string>& labels, const RuntimeMap& match) {
  for (const std::string& label : labels) {
    const LabelDef* def = label_def(schema, label);
    if (def == nullptr) continue;
    for (const PropertyDef& p : def->properties) {
      // Unique properties are left out because the unique-key probe has had its turn before this
      // is called.
      if (!p.indexed || p.unique) continue;
      auto it = match.find(p.name);
      if (it == match.end()) continue;
      // The first usable property wins, by label order and then by declaration order. A number or
      // list under an indexed property does not qualify, and the search goes on with the next one.
      if (const auto* s = it->second.get_if<std::string>()) return std::tuple{label, p.name, *s};
    }
  }
  return std::nullopt;
}

Result<std::vector<NodeValue>, QueryError> find_node_matches(const std::vector<std::string>& labels,
                                                             const PatternProperties& props,
                                                             NodeIdMap* cache, WriteRun& r) {
  const std::string first = labels.empty() ? std::string() : labels.front();
  std::vector<NodeRecord> records;
  std::vector<NodeValue> cached;
  // Searches are tried from narrowest to widest: a given _id, a fully covered unique key, an
  // indexed string property, and last a scan. Only the first that applies is run.
  if (props.id) {
    Snapshot snapshot = r.session.snapshot_with_staged();
    auto found = labels.empty() ? snapshot.lookup_node_by_id(*props.id, r.ctx.read)
                                : snapshot.lookup_node(first, *props.id, r.ctx.read);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    if (*found) records.push_back(std::move(**found));
  } else if (auto owners = KORVEL_TRY(probe_covered_unique_keys(r.session, labels, props.store))) {
    // The probe has answered and found no owner, so no node can match and the scan is avoided.
    // This differs from a probe that gives no answer, which moves on to the next search.
    if (owners->second.empty()) return std::vector<NodeValue>{};
    std::vector<NodeId> ids;
    for (const NodeId& id : owners->second) {
      if (cache != nullptr) {
        // Nodes in the cache come from the batch's bulk load or from rows merged earlier, so only
        // the remaining ids need a lookup.
        if (auto hit = cache->find(id); hit != cache->end()) {
          cached.push_back(hit->second);
          continue;
        }
      }
      ids.push_back(id);
    }
    if (!ids.empty()) {
      Snapshot snapshot = r.session.snapshot_with_staged();
      auto found = snapshot.batch_lookup_nodes(first, ids, r.ctx.read);
      if (!found) return unexpected(QueryError(std::move(found).error()));
      for (auto& f : *found)
        if (f) records.push_back(std::move(*f));
    }
  } else if (auto indexed = pick_indexed_string_property(schema_of(r), labels, props.match)) {
    Snapshot snapshot = r.session.snapshot_with_staged();
    auto found = snapshot.lookup_nodes_by_property(std::get<0>(*indexed), std::get<1>(*indexed),
                                                   std::get<2>(*indexed), r.ctx.read);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    records = std::move(*found);
  } else {
    Snapshot snapshot = r.session.snapshot_with_staged();
    // The scan covers only the first label. The others, and all the properties, are tested by
    // candidate_passes below.
    auto found = labels.empty() ? snapshot.scan_all_nodes_filtered(std::nullopt, {}, r.ctx.read)
                                : snapshot.scan_label(first, r.ctx.read);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    records = std::move(*found);
  }
  std::vector<NodeValue> out;
  for (NodeValue& node : cached) {
    if (candidate_passes(node, labels, props)) out.push_back(std::move(node));
  }
  for (NodeRecord& record : records) {
    NodeValue node = value::property_map_to_runtime(std::move(record));
    if (candidate_passes(node, labels, props)) out.push_back(std::move(node));
  }
  return out;
}

// src and dst are in stored direction, with the arrow already taken into account.
struct MergeEdge {
  NodeId src;
  NodeId dst;
  RuntimeMap properties;
};

// The live edges from `head` of `rel`'s type matching `match`, with their
// far node: the bound tail when given, else any node passing `tail_props`.
Result<std::vector<std::pair<MergeEdge, NodeValue>>, QueryError> probe_relationship(
    const Snapshot& snapshot, const CreateElement::Relationship& rel, const NodeId& head,
    const RuntimeMap& match, const NodeValue* bound_tail, const CreateElement::Node* tail_el,
    const PatternProperties* tail_props, const MergeHooks& hooks, const WriteRun& r) {
  const bool forward = rel.direction == Direction::Outgoing;
  std::vector<std::pair<MergeEdge, NodeValue>> out;
  if (bound_tail != nullptr) {
    const NodeId src = forward ? head : bound_tail->id;
    const NodeId dst = forward ? bound_tail->id : head;
    // The cache speaks for this row's edge only when the key is equal. For any other endpoints the
    // snapshot below decides.
    if (hooks.edge_key != nullptr && hooks.edge_cache != nullptr &&
        *hooks.edge_key == EdgeKey{rel.rel_type, src, dst}) {
      if (auto hit = hooks.edge_cache->find(*hooks.edge_key); hit != hooks.edge_cache->end()) {
        // A cached entry without properties records that the edge does not exist, which is an
        // answer too; either way no lookup follows.
        if (!hit->second || !pattern_matches(match, *hit->second)) return out;
        out.emplace_back(MergeEdge{src, dst, *hit->second}, *bound_tail);
        return out;
      }
    }
    // With nothing to compare and no variable to bind, existence is all that matters, so the
    // properties are not read and stay empty in the result.
    if (match.empty() && !rel.variable) {
      auto exists = snapshot.edge_point_lookup(rel.rel_type, src, dst);
      if (!exists) return unexpected(QueryError(std::move(exists).error()));
      if (*exists) out.emplace_back(MergeEdge{src, dst, {}}, *bound_tail);
      return out;
    }
    auto edge = snapshot.edge_point_lookup_with_properties(rel.rel_type, src, dst);
    if (!edge) return unexpected(QueryError(std::move(edge).error()));
    if (!*edge) return out;
    RuntimeMap props = to_runtime_map((*edge)->properties);
    if (pattern_matches(match, props)) out.emplace_back(MergeEdge{src, dst, std::move(props)}, *bound_tail);
    return out;
  }
  // Without a bound tail all edges of this type on the head's side are walked, and each far node
  // is loaded and tested against the tail pattern.
  auto edges = snapshot.edge_lookup_via_sst(rel.rel_type, head,
                                            forward ? EdgeDirection::Outgoing : EdgeDirection::Incoming);
  if (!edges) return unexpected(QueryError(std::move(edges).error()));
  for (const EdgeView& e : *edges) {
    const NodeId partner = forward ? e.dst : e.src;
    auto found = tail_el->labels.empty() ? snapshot.lookup_node_by_id(partner, r.ctx.read)
                                         : snapshot.lookup_node(tail_el->labels.front(), partner, r.ctx.read);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    // A far node that is gone, or lacks the first label of the pattern, is not a match and its
    // edge is skipped.
    if (!*found) continue;
    NodeValue node = value::property_map_to_runtime(std::move(**found));
    if (!candidate_passes(node, tail_el->labels, *tail_props)) continue;
    RuntimeMap props = to_runtime_map(e.properties);
    if (!pattern_matches(match, props)) continue;
    out.emplace_back(MergeEdge{e.src, e.dst, std::move(props)}, std::move(node));
  }
  return out;
}

Result<Rows, QueryError> match_merge_pattern(const Merge& m, const Row& row, WriteRun& r,
                                             const MergeHooks& hooks) {
  std::map<std::string, const CreateElement::Node*, std::less<>> nodes;
  std::vector<const CreateElement::Relationship*> rels;
  for (const CreateElement& el : m.pattern) {
    // Later lookups go by variable: a relationship end found in this map is searched for as part
    // of the pattern, and one that is missing has to be bound in the outer row.
    if (const auto* n = std::get_if<CreateElement::Node>(&el.value)) nodes[n->variable] = n;
    if (const auto* e = std::get_if<CreateElement::Relationship>(&el.value)) rels.push_back(e);
  }
  auto probe_node = [&](const CreateElement::Node& el, const Row& base,
                        bool hooked) -> Result<Rows, QueryError> {
    std::vector<NodeValue> found;
    // Prepared properties belong to the batch over single nodes. They spare a second evaluation
    // and give access to the node cache; other callers evaluate the pattern for this row.
    if (hooked && hooks.properties != nullptr) {
      found = KORVEL_TRY(find_node_matches(el.labels, *hooks.properties, hooks.node_cache, r));
    } else {
      PatternProperties props = KORVEL_TRY(eval_pattern_properties(el, base, r));
      found = KORVEL_TRY(find_node_matches(el.labels, props, nullptr, r));
    }
    Rows out;
    for (NodeValue& node : found) {
      Row copy = base;
      copy.insert_or_assign(el.variable, std::move(node));
      out.push_back(std::move(copy));
    }
    return out;
  };
  if (rels.empty()) {
    // Without a relationship the pattern must be exactly one node. Comparing both sizes also
    // refuses a variable that is repeated in the list.
    if (nodes.size() != 1 || m.pattern.size() != 1) {
      return unexpected(runtime("MERGE pattern must contain at least one node"));
    }
    return probe_node(*nodes.begin()->second, row, true);
  }
  Rows partial;
  const std::string& head = rels.front()->source;
  // Partial matches start at the source of the first relationship: one row for each node found, or
  // the outer row alone when the head is already bound.
  if (auto it = nodes.find(head); it != nodes.end()) {
    partial = KORVEL_TRY(probe_node(*it->second, row, false));
  } else if (auto b = row.find(head); b != row.end() && b->second.get_if<NodeValue>() != nullptr) {
    partial.push_back(row);
  } else {
    return unexpected(runtime("MERGE head `" + head + "` not found in pattern or outer scope"));
  }
  // One snapshot serves the whole search, since matching stages nothing.
  Snapshot snapshot = r.session.snapshot_with_staged();
  for (const CreateElement::Relationship* rel : rels) {
    const CreateElement::Node* tail_el = nullptr;
    const NodeValue* bound_tail = nullptr;
    if (auto it = nodes.find(rel->target); it != nodes.end()) {
      tail_el = it->second;
    } else if (auto b = row.find(rel->target); b != row.end() && b->second.get_if<NodeValue>()) {
      bound_tail = b->second.get_if<NodeValue>();
    } else {
      return unexpected(runtime("MERGE tail `" + rel->target + "` not found in pattern or outer scope"));
    }
    Rows next;
    for (const Row& p : partial) {
      // Evaluated anew for each partial row, because the expressions may use variables bound by
      // the steps before. The stored forms are not kept, as relationships are only compared here.
      PatternProperties rel_props = KORVEL_TRY(eval_properties(
          rel->properties, rel->properties_param, p, r, "_id is not valid on a relationship MERGE", false));
      std::optional<PatternProperties> tail_props;
      if (tail_el != nullptr) {
        tail_props = KORVEL_TRY(
            eval_properties(tail_el->properties, tail_el->properties_param, p, r, nullptr, true));
      }
      auto h = p.find(rel->source);
      const NodeValue* head_node = h == p.end() ? nullptr : h->second.get_if<NodeValue>();
      if (head_node == nullptr) continue;
      if (rel->direction == Direction::Undirected) {
        return unexpected(runtime("MERGE relationship must be directed"));
      }
      auto matches = KORVEL_TRY(probe_relationship(snapshot, *rel, head_node->id, rel_props.match,
                                                   bound_tail, tail_el,
                                                   tail_props ? &*tail_props : nullptr, hooks, r));
      for (auto& [edge, tail] : matches) {
        Row copy = p;
        copy.insert_or_assign(rel->target, std::move(tail));
        if (rel->variable) {
          copy.insert_or_assign(*rel->variable,
                                RelValue{rel->rel_type, edge.src, edge.dst, std::move(edge.properties)});
        }
        next.push_back(std::move(copy));
      }
    }
    // Each relationship extends all partial rows: one head with three matching edges, each
    // followed by two more, ends with six rows. If one step finds nothing the list becomes empty,
    // and the pattern as a whole counts as unmatched.
    partial = std::move(next);
  }
  return partial;
}

void remember_merged_nodes(NodeIdMap& cache, const Row& row, const Merge& m) {
  for (const CreateElement& e : m.pattern) {
    const auto* n = std::get_if<CreateElement::Node>(&e.value);
    if (n == nullptr) continue;
    auto it = row.find(n->variable);
    if (it == row.end()) continue;
    // Overwrites the entry, so the cache holds the node as the SET items left it. With the old
    // version kept, a later row would be compared with properties that have since changed.
    if (const auto* node = it->second.get_if<NodeValue>()) cache.insert_or_assign(node->id, *node);
  }
}

Result<void, QueryError> refresh_edge_state(WriterSession& session, const EdgeKey& key,
                                            EdgeStateCache& cache) {
  // Only the staged overlay is consulted. If it does not know the edge, this statement has not
  // written it and the cached entry still holds.
  auto staged = memtable::lookup_edge(session.staged_overlay().map(), std::get<0>(key),
                                      std::get<1>(key), std::get<2>(key));
  if (!staged) return unexpected(QueryError(std::move(staged).error()));
  if (std::holds_alternative<EdgeDeleted>(*staged)) {
    // The entry is kept without properties instead of being erased, so a later row reads it as
    // absent and does not look it up again.
    cache.insert_or_assign(key, std::nullopt);
  } else if (const auto* live = std::get_if<LiveEdge>(&*staged)) {
    cache.insert_or_assign(key, to_runtime_map(live->properties));
  }
  return {};
}

// The first unique property, over the labels in pattern order, that the
// store map gives as a string.
std::optional<std::tuple<std::string, std::string, std::string>> single_string_unique_key(
    const Schema& schema, const std::vector<std::string>& labels, const PropertyMap& store) {
  for (const std::string& label : labels) {
    for (const std::string& p : unique_properties(schema, label)) {
      auto it = store.find(p);
      if (it == store.end()) continue;
      // A unique property with a value of another type is passed over, and the search continues;
      // numeric keys are left to the probe, which tries both number types.
      if (const auto* s = it->second.get_if<std::string>()) return std::tuple{label, p, *s};
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- public operators ----

Result<Row, QueryError> execute_create(const std::vector<CreateElement>& elements, Row row,
                                       WriteRun& r) {
  // The elements run in written order because a relationship finds its ends through the bindings
  // that earlier nodes put into the row.
  for (const CreateElement& el : elements) {
    if (const auto* n = std::get_if<CreateElement::Node>(&el.value)) {
      KORVEL_TRY(create_node(*n, row, r));
    } else {
      KORVEL_TRY(create_relationship(std::get<CreateElement::Relationship>(el.value), row, r));
    }
  }
  return row;
}

Result<Row, QueryError> apply_set_item(const SetItem& item, Row row, WriteRun& r) {
  // Done for each item and not once per clause, so the items build on each other: SET n.a = 1, n.b
  // = n.a + 1 gives b = 2.
  KORVEL_TRY(refresh_target(row, item.variable(), r));
  if (const auto* p = std::get_if<SetItem::SetProperty>(&item.value)) return set_property(*p, std::move(row), r);
  if (const auto* p = std::get_if<SetItem::SetLabels>(&item.value)) return set_labels(*p, std::move(row), r);
  if (const auto* p = std::get_if<SetItem::ReplaceProperties>(&item.value)) {
    return set_map(p->variable, p->value, true, std::move(row), r);
  }
  const auto& p = std::get<SetItem::MergeProperties>(item.value);
  return set_map(p.variable, p.value, false, std::move(row), r);
}

Result<Row, QueryError> execute_set(const std::vector<SetItem>& items, Row row, WriteRun& r) {
  // The row is moved in and comes back updated. An error leaves at once, with the versions of
  // earlier items still staged for the caller to discard.
  for (const SetItem& item : items) row = KORVEL_TRY(apply_set_item(item, std::move(row), r));
  return row;
}

Result<Row, QueryError> execute_remove(const std::vector<RemoveItem>& items, Row row, WriteRun& r) {
  for (const RemoveItem& item : items) row = KORVEL_TRY(remove_item(item, std::move(row), r));
  return row;
}

Result<void, QueryError> execute_delete(const std::vector<cypher::Expr>& targets, bool detach,
                                        const Row& row, WriteRun& r) {
  for (const cypher::Expr& target : targets) {
    RuntimeValue v = KORVEL_TRY(eval(target, row, r));
    // Deleting null does nothing, so a variable that an optional match left empty is accepted.
    if (v.is_null()) continue;
    if (const auto* e = v.get_if<RelValue>()) {
      auto lsn = r.session.tombstone_edge(e->edge_type, e->src, e->dst);
      if (!lsn) return unexpected(QueryError(std::move(lsn).error()));
      ++r.state.relationships_deleted;
      continue;
    }
    if (const auto* n = v.get_if<NodeValue>()) {
      // The edges are tombstoned before their node, so that none is left pointing at a node that
      // is gone.
      if (detach) KORVEL_TRY(detach_edges(n->id, r));
      // Staging the tombstone also releases the node's unique keys.
      auto lsn = r.session.tombstone_node(n->id);
      if (!lsn) return unexpected(QueryError(std::move(lsn).error()));
      ++r.state.nodes_deleted;
      continue;
    }
    return unexpected(runtime("DELETE target must be a Node, Relationship or NULL, got " +
                              std::string(runtime_value_type_name(v))));
  }
  return {};
}

Result<Rows, QueryError> execute_merge(const Merge& m, Row row, WriteRun& r,
                                       const MergeHooks& hooks) {
  Rows matched = KORVEL_TRY(match_merge_pattern(m, row, r, hooks));
  Rows out;
  // Runs once for each result row, after its SET items. The caches must take in the final state,
  // or the next row of a batch would match against values from before the update.
  auto finish = [&](Row x) -> Result<void, QueryError> {
    if (hooks.node_cache != nullptr) remember_merged_nodes(*hooks.node_cache, x, m);
    if (hooks.edge_key != nullptr && hooks.edge_cache != nullptr) {
      KORVEL_TRY(refresh_edge_state(r.session, *hooks.edge_key, *hooks.edge_cache));
    }
    out.push_back(std::move(x));
    return {};
  };
  if (!matched.empty()) {
    out.reserve(matched.size());
    for (Row& x : matched) {
      // Every match gets the ON MATCH items, in order. A pattern that matches three nodes returns
      // three rows and creates nothing.
      for (const SetItem& item : m.on_match) x = KORVEL_TRY(apply_set_item(item, std::move(x), r));
      KORVEL_TRY(finish(std::move(x)));
    }
    return out;
  }
  // The pattern is created whole, even if some part of it exists on its own; only variables bound
  // in the outer row are reused.
  Row created = KORVEL_TRY(execute_create(m.pattern, std::move(row), r));
  for (const SetItem& item : m.on_create) created = KORVEL_TRY(apply_set_item(item, std::move(created), r));
  KORVEL_TRY(finish(std::move(created)));
  return out;
}

Result<PatternProperties, QueryError> eval_pattern_properties(const CreateElement::Node& node,
                                                              const Row& row, const WriteRun& r) {
  return eval_properties(node.properties, node.properties_param, row, r, nullptr, true);
}

// ---- batched MERGE ----

Result<std::optional<Rows>, QueryError> merge_single_node_batch(const Merge& m, Rows& input,
                                                                WriteRun& r, bool keep_rows) {
  // The span times the preparation alone: it is reset before the merge loop and ends by itself on
  // an early return.
  std::optional<ProfileSpan> span(std::in_place, "writer::prepare_single_node_merge_batch");
  if (m.pattern.size() != 1 || input.empty()) return std::optional<Rows>();
  const auto* el = std::get_if<CreateElement::Node>(&m.pattern.front().value);
  if (el == nullptr) return std::optional<Rows>();
  const Schema& schema = schema_of(r);
  // The batch is built around unique keys. If no label of the pattern carries a constraint or a
  // unique property, there would be no owners to load and the caller uses its other paths.
  const bool keyed = std::any_of(el->labels.begin(), el->labels.end(), [&](const std::string& l) {
    return std::any_of(schema.constraints.begin(), schema.constraints.end(),
                       [&](const Constraint& c) { return c.label == l; }) ||
           !unique_properties(schema, l).empty();
  });
  if (!keyed) return std::optional<Rows>();

  std::vector<PatternProperties> prepared;
  prepared.reserve(input.size());
  // All patterns are evaluated before a row merges, which is sound only because the caller has
  // ruled out patterns that read what the merge may set. The input rows are still intact after
  // this loop.
  for (size_t i = 0; i < input.size(); ++i) {
    if (i % 1024 == 0) KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    prepared.push_back(KORVEL_TRY(eval_pattern_properties(*el, input[i], r)));
  }
  NodeIdMap cache;
  auto remember = [&](NodeRecord record) {
    NodeValue node = value::property_map_to_runtime(std::move(record));
    NodeId id = node.id;
    cache.insert_or_assign(id, std::move(node));
  };
  // String keys of a single unique property resolve in one lookup per
  // (label, property).
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
  for (const PatternProperties& p : prepared) {
    if (auto key = single_string_unique_key(schema, el->labels, p.store)) {
      // Values keep their row order and repeats: rows naming x, y, x under one property form a
      // single group of three.
      groups[{std::get<0>(*key), std::get<1>(*key)}].push_back(std::get<2>(*key));
    }
  }
  for (const auto& [key, values] : groups) {
    auto hits = r.session.register_unique_keys_batch(key.first, key.second, values);
    if (!hits) return unexpected(QueryError(std::move(hits).error()));
    for (auto& hit : *hits)
      if (hit) remember(std::move(*hit));
  }
  // Collects, by label, the owners of each row's key. The set removes repeats, so a node wanted by
  // many rows is loaded once.
  std::map<std::string, std::set<NodeId>> candidates;
  for (const PatternProperties& p : prepared) {
    auto owners = KORVEL_TRY(probe_covered_unique_keys(r.session, el->labels, p.store));
    if (owners) candidates[owners->first].insert(owners->second.begin(), owners->second.end());
  }
  if (!candidates.empty()) {
    Snapshot snapshot = r.session.snapshot_with_staged();
    for (const auto& [label, ids] : candidates) {
      std::vector<NodeId> wanted;
      for (const NodeId& id : ids)
        if (!cache.contains(id)) wanted.push_back(id);
      if (wanted.empty()) continue;
      auto found = snapshot.batch_lookup_nodes(label, wanted, r.ctx.read);
      if (!found) return unexpected(QueryError(std::move(found).error()));
      // The lookup has to return one slot for each id, with an empty slot for a node not found. A
      // different count would mean that results and requests no longer line up, so the batch
      // stops.
      if (found->size() != wanted.size()) {
        return unexpected(runtime("batch MERGE hydration returned " + std::to_string(found->size()) +
                                  " results for " + std::to_string(wanted.size()) + " ids"));
      }
      for (auto& f : *found)
        if (f) remember(std::move(*f));
    }
  }
  span.reset();

  Rows out;
  if (keep_rows) out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    // prepared is not resized after this point, so the address of its element stays valid for the
    // call. The edge hooks stay null because the pattern has no relationship.
    MergeHooks hooks{&prepared[i], &cache, nullptr, nullptr};
    // The row is moved away here, so from the first merge on the function can no longer fall back
    // to merging one by one; it returns either rows or an error.
    Rows rows = KORVEL_TRY(execute_merge(m, std::move(input[i]), r, hooks));
    if (keep_rows)
      for (Row& x : rows) out.push_back(std::move(x));
  }
  return std::optional<Rows>(std::move(out));
}

Result<std::optional<Rows>, QueryError> merge_bound_relationship_batch(const Merge& m, Rows& input,
                                                                       WriteRun& r, bool keep_rows) {
  std::optional<ProfileSpan> span(std::in_place, "writer::prepare_bound_relationship_merge_batch");
  if (input.empty()) return std::optional<Rows>();
  std::set<std::string, std::less<>> node_vars;
  const CreateElement::Relationship* rel = nullptr;
  size_t rel_count = 0;
  for (const CreateElement& e : m.pattern) {
    if (const auto* n = std::get_if<CreateElement::Node>(&e.value)) {
      node_vars.insert(n->variable);
    } else {
      rel = &std::get<CreateElement::Relationship>(e.value);
      ++rel_count;
    }
  }
  // The shape must be one directed relationship whose two ends come from the outer row. The count
  // is tested first, so rel is known to be set when the other conditions read it.
  if (rel_count != 1 || node_vars.contains(rel->source) || node_vars.contains(rel->target) ||
      rel->direction == Direction::Undirected) {
    return std::optional<Rows>();
  }
  const bool forward = rel->direction == Direction::Outgoing;
  std::vector<EdgeKey> requests;
  std::vector<EdgePointKey> points;
  requests.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (i % 1024 == 0) KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    auto s = input[i].find(rel->source);
    auto t = input[i].find(rel->target);
    const NodeValue* source = s == input[i].end() ? nullptr : s->second.get_if<NodeValue>();
    const NodeValue* target = t == input[i].end() ? nullptr : t->second.get_if<NodeValue>();
    // One row whose end is missing, null or not a node sends the whole input back to the slower
    // path, which handles or reports it. Nothing has been moved or staged so far.
    if (source == nullptr || target == nullptr) return std::optional<Rows>();
    const NodeId src = forward ? source->id : target->id;
    const NodeId dst = forward ? target->id : source->id;
    requests.emplace_back(rel->rel_type, src, dst);
    // requests and points grow together, so index i means the same input row in both and in the
    // lookup result.
    points.push_back(EdgePointKey::of(src, dst));
  }
  EdgeStateCache cache;
  {
    Snapshot snapshot = r.session.snapshot_with_staged();
    auto found = snapshot.batch_edge_point_lookup_via_sst(rel->rel_type, points, true);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    if (found->size() != requests.size()) {
      return unexpected(runtime("batch relationship MERGE returned " + std::to_string(found->size()) +
                                " results for " + std::to_string(requests.size()) + " endpoint pairs"));
    }
    for (size_t i = 0; i < requests.size(); ++i) {
      // Stays empty when the edge does not exist, and is stored like that: probe_relationship then
      // skips the lookup, which it would not do for a missing entry.
      std::optional<RuntimeMap> state;
      if ((*found)[i]) state = to_runtime_map((*found)[i]->properties);
      cache.insert_or_assign(requests[i], std::move(state));
    }
  }
  span.reset();

  Rows out;
  if (keep_rows) out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    // Each row is tied to its own key while all rows share the cache. If two rows name the same
    // endpoints and no edge exists, the first creates it, finish records it, and the second finds
    // it there and takes the ON MATCH branch.
    MergeHooks hooks{nullptr, nullptr, &requests[i], &cache};
    Rows rows = KORVEL_TRY(execute_merge(m, std::move(input[i]), r, hooks));
    if (keep_rows)
      for (Row& x : rows) out.push_back(std::move(x));
  }
  return std::optional<Rows>(std::move(out));
}

// ---- equality and keys ----

bool merge_values_equal(const RuntimeValue& a, const RuntimeValue& b) {
  // Null matches null here, unlike the = operator of Cypher, whose result for two nulls is null.
  if (a.is_null()) return b.is_null();
  if (const auto* i = a.get_if<int64_t>()) {
    if (const auto* j = b.get_if<int64_t>()) return *i == *j;
    // Integers and floats compare by value in both directions, so 1 matches 1.0. A NaN matches
    // nothing, itself included.
    if (const auto* d = b.get_if<double>()) return static_cast<double>(*i) == *d;
    return false;
  }
  if (const auto* x = a.get_if<double>()) {
    if (const auto* d = b.get_if<double>()) return *x == *d;
    if (const auto* j = b.get_if<int64_t>()) return *x == static_cast<double>(*j);
    return false;
  }
  // Mixed numbers have been dealt with above, so different kinds cannot be equal. The branches
  // below dereference b's value without a test and depend on this line.
  if (a.kind() != b.kind()) return false;
  if (const auto* l = a.get_if<RuntimeList>()) {
    const auto& m = *b.get_if<RuntimeList>();
    if (l->size() != m.size()) return false;
    for (size_t k = 0; k < l->size(); ++k)
      if (!merge_values_equal((*l)[k], m[k])) return false;
    return true;
  }
  if (const auto* l = a.get_if<RuntimeMap>()) {
    const auto& m = *b.get_if<RuntimeMap>();
    // With equal sizes it is enough to find each key of one map in the other; no key can then be
    // left over on the second side.
    if (l->size() != m.size()) return false;
    for (const auto& [k, v] : *l) {
      auto it = m.find(k);
      if (it == m.end() || !merge_values_equal(v, it->second)) return false;
    }
    return true;
  }
  // Nodes are equal by id and relationships by type and endpoints, so two versions of one entity
  // count as the same.
  if (const auto* n = a.get_if<NodeValue>()) return n->id == b.get_if<NodeValue>()->id;
  if (const auto* e = a.get_if<RelValue>()) {
    const auto* f = b.get_if<RelValue>();
    return e->edge_type == f->edge_type && e->src == f->src && e->dst == f->dst;
  }
  if (a.get_if<PathValue>() != nullptr) return false;
  if (const auto* v = a.get_if<std::vector<float>>()) {
    const auto& w = *b.get_if<std::vector<float>>();
    if (v->size() != w.size()) return false;
    for (size_t k = 0; k < v->size(); ++k)
      if (!((*v)[k] == w[k])) return false;
    return true;
  }
  if (const auto* q = a.get_if<VecI8>()) {
    const auto& p = *b.get_if<VecI8>();
    return q->codes == p.codes && q->scale == p.scale;
  }
  return runtime_value_eq(a, b);
}

bool pattern_matches(const RuntimeMap& match, const RuntimeMap& stored) {
  for (const auto& [k, v] : match) {
    auto it = stored.find(k);
    // A property the stored side lacks fails the match even when the pattern gives null. Extra
    // stored properties do not matter, and an empty pattern matches everything.
    if (it == stored.end() || !merge_values_equal(v, it->second)) return false;
  }
  return true;
}

std::optional<std::vector<std::vector<PropertyPair>>> numeric_key_variants(
    const std::vector<PropertyPair>& key) {
  constexpr double kExact = 9007199254740992.0;
  constexpr size_t kMaxVariants = 256;
  // Starts with one empty combination so that the first part has something to extend; starting
  // with none would give no variants at all.
  std::vector<std::vector<PropertyPair>> combos(1);
  for (const auto& [name, value] : key) {
    std::vector<PropertyValue> alts;
    if (const auto* i = value.get_if<int64_t>()) {
      // The same number may be stored as either type, so both are tried: a key of 1 and the text x
      // gives the two variants (1, x) and (1.0, x), and two integers give four.
      alts = {value, PropertyValue(static_cast<double>(*i))};
    } else if (const auto* d = value.get_if<double>()) {
      if (std::isnan(*d)) return std::nullopt;
      if (std::isfinite(*d) && std::trunc(*d) == *d) {
        // From this magnitude on, several integers can share one double, so a single integer
        // variant would not cover them all. No list is returned, which tells the probe to try
        // another key.
        if (std::fabs(*d) >= kExact) return std::nullopt;
        // The value is whole and below the bound above, so the cast is exact.
        alts = {value, PropertyValue(static_cast<int64_t>(*d))};
      } else {
        alts = {value};
      }
    } else {
      alts = {value};
    }
    // Each numeric part can double the count: eight of them reach 256 and are accepted, while a
    // ninth would make 512 and gives up.
    if (combos.size() * alts.size() > kMaxVariants) return std::nullopt;
    std::vector<std::vector<PropertyPair>> next;
    for (const auto& combo : combos) {
      for (const PropertyValue& alt : alts) {
        auto extended = combo;
        extended.emplace_back(name, alt);
        next.push_back(std::move(extended));
      }
    }
    combos = std::move(next);
  }
  return combos;
}

Result<std::optional<std::pair<std::string, std::set<NodeId>>>, QueryError>
probe_covered_unique_keys(WriterSession& session, const std::vector<std::string>& labels,
                          const PropertyMap& store) {
  const Schema& schema = session.manifest_state().manifest.schema;
  // A set, so that a constraint over one property and a unique declaration of the same property
  // end up as one entry. The names are sorted for the same reason.
  std::set<std::pair<std::string, std::vector<std::string>>> recorded;
  auto present = [&](const std::string& p) { return store.find(p) != store.end(); };
  for (const Constraint& c : schema.constraints) {
    if (std::find(labels.begin(), labels.end(), c.label) == labels.end()) continue;
    std::vector<std::string> names = c.properties;
    std::sort(names.begin(), names.end());
    // A key can be probed only when the pattern gives all its parts; with first given and last
    // missing, a key over both is left out.
    if (std::all_of(names.begin(), names.end(), present)) recorded.emplace(c.label, names);
  }
  for (const std::string& label : labels) {
    for (const std::string& p : unique_properties(schema, label)) {
      if (present(p)) recorded.emplace(label, std::vector<std::string>{p});
    }
  }
  struct Key {
    std::string label;
    std::vector<PropertyPair> pairs;
  };
  std::vector<Key> keys;
  for (const auto& [label, names] : recorded) {
    Key k{label, {}};
    for (const std::string& n : names) k.pairs.emplace_back(n, store.at(n));
    keys.push_back(std::move(k));
  }
  auto single_string = [](const Key& k) {
    return k.pairs.size() == 1 && k.pairs[0].second.get_if<std::string>() != nullptr;
  };
  // Single string keys come first, since they need just one variant, then keys with more
  // properties, then label order. For example, a text key on B goes before a two-part key on A,
  // which goes before a numeric key on A.
  std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (single_string(a) != single_string(b)) return single_string(a);
    if (a.pairs.size() != b.pairs.size()) return a.pairs.size() > b.pairs.size();
    return a.label < b.label;
  });
  for (const Key& key : keys) {
    auto variants = numeric_key_variants(key.pairs);
    // This key cannot be spelled out as a full list of variants, so a negative answer would prove
    // nothing; the next key gets its chance.
    if (!variants) continue;
    std::set<NodeId> owners;
    bool answered = true;
    for (const auto& variant : *variants) {
      auto outcome = session.check_unique_keys(key.label, variant, std::nullopt);
      if (!outcome) return unexpected(QueryError(std::move(outcome).error()));
      // One undecided variant spoils the whole key, because an owner could hide behind it. The
      // owners collected so far are dropped and the next key is tried.
      if (outcome->state == CheckOutcome::State::Undecided) {
        answered = false;
        break;
      }
      // Several variants may have owners, for instance one node holding 1 and another 1.0, which
      // is why this is a set.
      if (outcome->state == CheckOutcome::State::Taken) owners.insert(outcome->holder);
    }
    // The first key answered in full decides, and the others are not probed. The owners fit this
    // key alone, so find_node_matches still tests labels and the remaining properties.
    if (answered) return std::optional(std::pair{key.label, std::move(owners)});
  }
  // An empty optional means that no key could answer and the caller must search another way. It
  // must not be confused with an empty owner set, which says that no such node exists.
  return std::optional<std::pair<std::string, std::set<NodeId>>>();
}

}  // namespace korvel::writer
