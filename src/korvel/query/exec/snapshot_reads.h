// The snapshot reads the executors make, in one place: each returns what the
// operator needs or the QueryError that the storage error becomes (the
// storage timeout as the query's timeout). Property lookups of values that
// are not texts compare stored values with `=` over a scan.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/node_record.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/read/nodes/node_columns.h"
#include "korvel/storage/sst/predicates.h"
#include "korvel/storage/sst/scan_predicate.h"

namespace korvel {
struct PagedKeyRange;
}  // namespace korvel

namespace korvel::walker {

// One relationship as an expansion reads it; `properties` is absent when
// the read fetched none.
struct ExpandEdge {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  std::optional<PropertyMap> properties;
};

template <class T>
using QueryResult = Result<T, QueryError>;

std::vector<PropertyPredicate> to_property_predicates(std::span<const ScanPredicate> predicates);

QueryResult<std::vector<NodeRecord>> scan_nodes_outer(
    const ExecContext& ctx, std::span<const ScanPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection);
QueryResult<std::vector<NodeRecord>> scan_label(
    const ExecContext& ctx, std::string_view label, std::span<const ScanPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection);

// The scan's answer as columns of `names` (sorted, distinct); `labels`
// must all be carried (none: every node).
QueryResult<NodeColumns> scan_node_columns(const ExecContext& ctx, std::span<const std::string> labels,
                                           std::span<const ScanPredicate> predicates,
                                           const std::vector<std::string>& names);
// scan_node_columns handing the nodes to `sink` chunk by chunk; the answer
// keeps the chunks' cells valid.
QueryResult<NodeColumns> scan_node_column_chunks(const ExecContext& ctx, std::span<const std::string> labels,
                                                 std::span<const ScanPredicate> predicates,
                                                 const std::vector<std::string>& names, NodeColumnSink& sink);

// At most `k` matching live nodes; reads may stop once `k` are held.
// The node rows a snapshot holds, every version counted.
uint64_t stored_node_rows(const Snapshot& snapshot);

QueryResult<std::vector<NodeRecord>> node_merge_cursor(
    const ExecContext& ctx, const std::optional<std::string>& label,
    std::span<const ScanPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection, uint64_t k);

// The first `k` ids of the label in the order of its indexed text or
// numeric property (Snapshot::ordered_node_ids_by_property), or none when
// the indexes cannot give a complete ordered prefix.
QueryResult<std::optional<std::vector<NodeId>>> ordered_node_ids_by_property(
    const ExecContext& ctx, std::string_view label, std::string_view property, uint64_t k, bool descending,
    bool with_ties, const PagedKeyRange* within);

QueryResult<std::optional<NodeRecord>> lookup_node(const ExecContext& ctx, std::string_view label,
                                                   const NodeId& id);
QueryResult<std::optional<NodeRecord>> lookup_node_by_id(const ExecContext& ctx, const NodeId& id);
QueryResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes(
    const ExecContext& ctx, std::string_view label, std::span<const NodeId> ids);
// The same, each record carrying only the named properties.
QueryResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes_projected(
    const ExecContext& ctx, std::string_view label, std::span<const NodeId> ids,
    std::span<const std::string> properties);

// The holders of a unique property equal to `value`: one per distinct
// stored value, so at most one for a text.
QueryResult<std::vector<NodeRecord>> lookup_node_by_property(const ExecContext& ctx,
                                                              std::string_view label,
                                                              std::string_view property,
                                                              const RuntimeValue& value);
QueryResult<std::vector<NodeRecord>> lookup_nodes_by_property(const ExecContext& ctx,
                                                              std::string_view label,
                                                              std::string_view property,
                                                              const RuntimeValue& value);
QueryResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes_by_property_outer(
    const ExecContext& ctx, std::string_view label, std::string_view property,
    std::span<const std::string> values);
QueryResult<std::vector<std::optional<std::vector<NodeRecord>>>>
batch_lookup_nodes_by_property_any_label(const ExecContext& ctx, std::string_view property,
                                         std::span<const std::string> values);

QueryResult<uint64_t> count_edges_of_type(const ExecContext& ctx, std::string_view edge_type);
// Live edges of the types whose two end nodes are live, as a match lists them.
QueryResult<uint64_t> count_edges_with_live_ends(const ExecContext& ctx, std::span<const std::string> edge_types);

// Every edge type the snapshot knows, ascending and distinct.
QueryResult<std::vector<std::string>> collect_expand_candidates(const ExecContext& ctx);

// Edges of `node` of one type: outgoing ordered by target, incoming by
// source. With `with_properties` they carry their stored properties. Every
// edge read first tests the query's deadline and cancellation, so that long
// expansions (variable length, shortest paths, joins) end once it passes.
QueryResult<std::vector<ExpandEdge>> out_edges(const ExecContext& ctx, const NodeId& node,
                                               std::string_view edge_type, bool with_properties);
QueryResult<std::vector<ExpandEdge>> in_edges(const ExecContext& ctx, const NodeId& node,
                                              std::string_view edge_type, bool with_properties);
// The edges out_edges (in_edges when `incoming`) gives, without properties.
QueryResult<std::vector<ExpandEdge>> edge_ends(const ExecContext& ctx, const NodeId& node,
                                               std::string_view edge_type, bool incoming);
// The far ends of the edges edge_ends gives, in its order, appended to `out`.
QueryResult<void> edge_partners(const ExecContext& ctx, const NodeId& node, std::string_view edge_type,
                                bool incoming, std::vector<NodeId>& out);
// One edge per live partner, ascending by partner, without properties.
QueryResult<std::vector<ExpandEdge>> sorted_partners_outer(const ExecContext& ctx,
                                                           const NodeId& node,
                                                           std::string_view edge_type,
                                                           bool incoming);
// Partner ids over live edges of one type, ascending and distinct.
QueryResult<std::vector<NodeId>> sorted_partners_for_join(const ExecContext& ctx,
                                                          const NodeId& node,
                                                          std::string_view edge_type,
                                                          bool incoming);
QueryResult<bool> edge_point_lookup(const ExecContext& ctx, std::string_view edge_type,
                                    const NodeId& src, const NodeId& dst);
QueryResult<std::optional<ExpandEdge>> edge_point_lookup_inverse_outer(const ExecContext& ctx,
                                                                       std::string_view edge_type,
                                                                       const NodeId& src,
                                                                       const NodeId& dst);

}  // namespace korvel::walker
