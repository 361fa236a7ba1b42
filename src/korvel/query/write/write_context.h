// What the write operators share inside one statement: the schema, the
// conversions between evaluated and stored values, pattern property
// evaluation and the staging of whole node and edge versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_record.h"
#include "korvel/query/write/write_operators.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/session/node_rules.h"

namespace korvel::writer {

inline constexpr uint64_t kSchemaVersion = 1;

QueryError runtime(std::string message);
const Schema& schema_of(const WriteRun& r);
const LabelDef* label_def(const Schema& schema, std::string_view label);
bool not_null_declared(const Schema& schema, std::string_view label, std::string_view property);

Result<RuntimeValue, QueryError> eval(const cypher::Expr& e, const Row& row, const WriteRun& r);
// The keyed conversion; a refusal is a Runtime error with its message.
Result<PropertyValue, QueryError> storable(const RuntimeValue& v, const cypher::Expr& e);
// None, or Some(<debug text>), as the messages show an optional binding.
std::string optional_debug(const RuntimeValue* v);
RuntimeMap to_runtime_map(const PropertyMap& map);
LabelSet label_set(const std::vector<std::string>& labels);

// Stages the node's whole version; the session holds it to the node rules
// over `scope` (what the write changed) first.
Result<void, QueryError> stage_node(WriteRun& r, const NodeValue& node, PropertyMap map,
                                    const NodeRuleScope& scope = NodeRuleScope::whole());
// The node rules over `scope` ahead of staging, for a writer that binds the
// checked map (lists under a vector index shown as vectors).
Result<void, QueryError> check_node_rules(WriteRun& r, const NodeValue& node, PropertyMap& map,
                                          const NodeRuleScope& scope);
Result<void, QueryError> stage_edge(WriteRun& r, const RelValue& rel, PropertyMap map);

// The spread, then the listed properties; `id_message` refuses "_id"
// (relationships), else "_id" names the node. `keep_store` false skips the
// stored forms (relationship patterns of MERGE compare only).
Result<PatternProperties, QueryError> eval_properties(const std::vector<plan::PropertyEntry>& listed,
                                                      const std::optional<cypher::Expr>& spread,
                                                      const Row& row, const WriteRun& r,
                                                      const char* id_message, bool keep_store);

// Whether the row binds `variable` to null: SET and REMOVE leave such a
// target (an OPTIONAL MATCH that found nothing) alone.
bool bound_to_null(const Row& row, const std::string& variable);
// Read-your-writes for a SET or REMOVE target, and the binding refresh.
Result<void, QueryError> refresh_target(Row& row, const std::string& variable, WriteRun& r);
void refresh_node_bindings(Row& row, const NodeValue& node, WriteRun& r);
void refresh_rel_bindings(Row& row, const RelValue& rel, WriteRun& r);
// "property `{}` cannot round-trip: {}" for the first entry not storable.
Result<PropertyMap, QueryError> to_stored_map(const RuntimeMap& map);
RuntimeMap merge_property_pairs(bool replace, const RuntimeMap& current,
                                const std::vector<std::pair<std::string, RuntimeValue>>& pairs);

}  // namespace korvel::writer
