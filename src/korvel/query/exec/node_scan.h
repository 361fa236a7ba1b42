// Binding node variables from the store: NodeScan, NodeById and
// NodeByPropertyValue on row lists.
#pragma once

#include <string>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/read/node_record.h"

namespace korvel::walker {

Result<Rows, QueryError> execute_node_scan(const plan::NodeScan& scan, const ExecContext& ctx);
// The records a NodeScan binds, in scan order, before they become rows.
Result<std::vector<NodeRecord>, QueryError> node_scan_records(const plan::NodeScan& scan,
                                                              const ExecContext& ctx);
Result<Rows, QueryError> node_by_id_rows(Rows input, const plan::NodeById& lookup,
                                         const ExecContext& ctx);
Result<Rows, QueryError> node_by_property_rows(Rows input, const plan::NodeByPropertyValue& lookup,
                                               const ExecContext& ctx);

// One row per record, binding `variable`.
Rows node_rows(std::vector<NodeRecord> records, const std::string& variable);
Row node_row(NodeRecord record, const std::string& variable);

struct PropertyLookupPair {
  Row row;
  RuntimeValue value;
};
Result<std::vector<PropertyLookupPair>, QueryError> collect_property_lookup(
    Rows rows, const cypher::Expr& value, const QueryParams& params);
std::vector<std::string> collect_string_values(const std::vector<PropertyLookupPair>& pairs);

inline constexpr const char* kAlignmentLost = "batch property lookup result alignment was lost";
std::string batch_count_mismatch(size_t results, size_t values);

}  // namespace korvel::walker
