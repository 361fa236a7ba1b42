// The write operators of the write executor, one input row at a time:
// CREATE, SET, REMOVE, DELETE, MERGE and FOREACH, and the nested executor
// that runs FOREACH bodies and the write side of an Apply. Every read sees
// the statement's staged writes; every write is staged, never committed.
#pragma once

#include <optional>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/query_error.h"
#include "korvel/query/write/write_executor.h"
#include "korvel/storage/session/unique_checks.h"

namespace korvel {

class WriterSession;

namespace writer {

// What every operator of one statement shares.
struct WriteRun {
  WriterSession& session;
  const QueryParams& params;
  StatementWriteState& state;
  const ExecContext& ctx;
  // Off only in tests that compare the batched MERGE paths with per-row.
  bool batched_merge = true;
  // Filled by DELETE; later reads of these entities' properties fail.
  DeletedEntities deleted;
  // The newest value of every node and relationship the statement changed,
  // for the rows that bound them before the change.
  std::map<NodeId, NodeValue> changed_nodes;
  std::map<std::tuple<std::string, NodeId, NodeId>, RuntimeMap> changed_rels;

  // What evaluation checks: nothing until the statement deletes.
  const DeletedEntities* deletions() const { return deleted.empty() ? nullptr : &deleted; }
};

Result<Rows, QueryError> execute_write_node(const plan::LogicalPlan& plan, WriteRun& run,
                                            bool keep_rows);
// Rebinds the row's nodes and relationships that the statement changed to
// their newest values, so that a row sees the writes of the rows before it.
void refresh_changed(Row& row, const WriteRun& run);
// Admits Empty, Argument and the write operators over an outer row.
Result<Rows, QueryError> execute_nested_write(const plan::LogicalPlan& plan, WriteRun& run,
                                              const Row& outer, bool keep_rows);

Result<Row, QueryError> execute_create(const std::vector<plan::CreateElement>& elements, Row row,
                                       WriteRun& run);
Result<Row, QueryError> execute_set(const std::vector<plan::SetItem>& items, Row row,
                                    WriteRun& run);
Result<Row, QueryError> apply_set_item(const plan::SetItem& item, Row row, WriteRun& run);
Result<Row, QueryError> execute_remove(const std::vector<plan::RemoveItem>& items, Row row,
                                       WriteRun& run);
Result<void, QueryError> execute_delete(const std::vector<cypher::Expr>& targets, bool detach,
                                        const Row& row, WriteRun& run);
Result<void, QueryError> execute_foreach(const plan::Foreach& foreach, const Row& row,
                                         WriteRun& run);

// Evaluated pattern properties: as evaluated (to compare), as stored (for
// keys), and an explicit node id.
struct PatternProperties {
  RuntimeMap match;
  PropertyMap store;
  std::optional<NodeId> id;
};

// Nodes by id as the statement has left them, filled by the batched MERGE
// path. Ordered maps: ids can be chosen by users, so no hash to flood.
using NodeIdMap = std::map<NodeId, NodeValue>;
// (edge type, src, dst) -> the edge's properties as the statement has left
// them, or none for "no edge".
using EdgeKey = std::tuple<std::string, NodeId, NodeId>;
using EdgeStateCache = std::map<EdgeKey, std::optional<RuntimeMap>>;

// What a batched MERGE path prepares for the per-row operator.
struct MergeHooks {
  const PatternProperties* properties = nullptr;
  NodeIdMap* node_cache = nullptr;
  const EdgeKey* edge_key = nullptr;
  EdgeStateCache* edge_cache = nullptr;
};

Result<Rows, QueryError> execute_merge(const plan::Merge& merge, Row row, WriteRun& run,
                                       const MergeHooks& hooks = {});

// The batched paths: none when the path does not apply (nothing read or
// staged), else the rows of running MERGE on every input row.
Result<std::optional<Rows>, QueryError> merge_single_node_batch(const plan::Merge& merge,
                                                                Rows& input, WriteRun& run,
                                                                bool keep_rows);
Result<std::optional<Rows>, QueryError> merge_bound_relationship_batch(const plan::Merge& merge,
                                                                       Rows& input, WriteRun& run,
                                                                       bool keep_rows);

// NodeByPropertyValue inside a write plan: keys staged by this statement
// count, and non-text values resolve through the unique index (both numeric
// forms) or, when no index can key them, a label scan.
Result<Rows, QueryError> node_by_property_in_write(Rows input,
                                                   const plan::NodeByPropertyValue& lookup,
                                                   WriteRun& run);

// Evaluates a MERGE node element's pattern properties against a row.
Result<PatternProperties, QueryError> eval_pattern_properties(const plan::CreateElement::Node& node,
                                                              const Row& row, const WriteRun& run);
// MERGE can neither match nor create an element by a null property value.
Result<void, QueryError> refuse_null_merge_properties(const PatternProperties& props,
                                                      std::string_view element);

// MERGE's equality of a pattern value and a stored value: Integer and
// Float compare numerically, NaN equals nothing, Null equals Null.
bool merge_values_equal(const RuntimeValue& pattern, const RuntimeValue& stored);
bool pattern_matches(const RuntimeMap& match, const RuntimeMap& stored);

// A key's numeric forms (an integer also as a float and the other way), or
// none when a value has no exact other form or there would be over 256.
std::optional<std::vector<std::vector<PropertyPair>>> numeric_key_variants(
    const std::vector<PropertyPair>& key);

// The owners of the first covered unique key that the unique index can
// answer for, with the key's label; none when no key could answer.
Result<std::optional<std::pair<std::string, std::set<NodeId>>>, QueryError>
probe_covered_unique_keys(WriterSession& session, const std::vector<std::string>& labels,
                          const PropertyMap& store);

}  // namespace writer
}  // namespace korvel
