// What every write operator shares: the schema, value conversions and the
// staging of whole versions.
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

QueryError runtime(std::string message) { return QueryError::runtime(std::move(message)); }

const Schema& schema_of(const WriteRun& r) { return r.session.manifest_state().manifest.schema; }

const LabelDef* label_def(const Schema& schema, std::string_view label) {
  auto it = schema.labels.find(std::string(label));
  return it == schema.labels.end() ? nullptr : &it->second;
}

bool not_null_declared(const Schema& schema, std::string_view label, std::string_view property) {
  const LabelDef* def = label_def(schema, label);
  // A label the schema does not know declares nothing, so no property under it counts as required.
  if (def == nullptr) return false;
  return std::any_of(def->properties.begin(), def->properties.end(),
                     [&](const PropertyDef& p) { return p.name == property && !p.nullable; });
}

Result<RuntimeValue, QueryError> eval(const cypher::Expr& e, const Row& row, const WriteRun& r) {
  auto v = evaluate(e, row, r.params, r.deletions());
  // The evaluator's own error type is wrapped here, so callers deal with QueryError alone.
  if (!v) return unexpected(QueryError(std::move(v).error()));
  return std::move(*v);
}

Result<PropertyValue, QueryError> storable(const RuntimeValue& v, const cypher::Expr& e) {
  auto p = to_property_value(v, e);
  if (!p) return unexpected(runtime(std::move(p).error()));
  return std::move(*p);
}

std::string optional_debug(const RuntimeValue* v) {
  // A null pointer stands for a variable with no binding; one that is bound to a null value still
  // prints as Some(...).
  if (v == nullptr) return "None";
  return "Some(" + runtime_value_debug(*v) + ")";
}

RuntimeMap to_runtime_map(const PropertyMap& map) {
  RuntimeMap out;
  for (const auto& [k, v] : map) out.emplace(k, value::property_value_to_runtime(v));
  return out;
}

LabelSet label_set(const std::vector<std::string>& labels) {
  // Building a set drops repeated labels, so a list with A twice stages the node under A once.
  return LabelSet(labels.begin(), labels.end());
}

Result<void, QueryError> stage_node(WriteRun& r, const NodeValue& node, PropertyMap map,
                                    const NodeRuleScope& scope) {
  // Only the id and labels come from node; the properties stored are those in map. A refusal
  // returns here, so the deleted mark below is cleared only once the new version is staged.
  KORVEL_TRY(stage_node_version(r.session, label_set(node.labels), node.id,
                                VersionRecord{std::move(map), kSchemaVersion}, scope));
  // A node written again under a deleted id is live again.
  r.deleted.nodes.erase(node.id);
  return {};
}

Result<void, QueryError> check_node_rules(WriteRun& r, const NodeValue& node, PropertyMap& map,
                                          const NodeRuleScope& scope) {
  // The first argument is the session, which selects the other overload; passing r here would make
  // the function call itself.
  return check_node_rules(r.session, node.labels, map, scope);
}

Result<void, QueryError> stage_edge(WriteRun& r, const RelValue& rel, PropertyMap map) {
  KORVEL_TRY(stage_edge_version(r.session, rel.edge_type, rel.src, rel.dst, std::move(map),
                                kSchemaVersion));
  // The key is type, source and target, so a relationship written again loses its deleted mark
  // whatever properties it now has.
  r.deleted.relationships.erase(std::tie(rel.edge_type, rel.src, rel.dst));
  return {};
}

}  // namespace korvel::writer
