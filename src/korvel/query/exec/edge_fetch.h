// The edges an expansion follows from one node: per type and direction in
// the three fetch modes, or by point lookup when the far end is known.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/storage/read/edges/edge_partner_reads.h"

namespace korvel {
struct CsrAdjacency;
}

namespace korvel::walker {

using Direction = cypher::Direction;  // Undirected plays the role of Both

// Outgoing and incoming edges merged for Both: every incoming edge that is
// not a self-loop is appended (the self-loop already came outgoing).
void collect_expand_edges(std::vector<ExpandEdge>& out, std::vector<ExpandEdge> in);

QueryResult<std::vector<ExpandEdge>> fetch_expand_edges_of_type(const ExecContext& ctx,
                                                                const NodeId& node,
                                                                const std::string& edge_type,
                                                                Direction direction,
                                                                EdgeFetch fetch);
QueryResult<std::vector<ExpandEdge>> fetch_expand_edges(const ExecContext& ctx, const NodeId& node,
                                                        const std::vector<std::string>& edge_types,
                                                        Direction direction, EdgeFetch fetch);
// The far nodes of fetch_expand_edges(..., EdgeFetch::EndsOnly), in its
// order, appended to `out`.
QueryResult<void> fetch_expand_partners(const ExecContext& ctx, const NodeId& node,
                                        const std::vector<std::string>& edge_types, Direction direction,
                                        std::vector<NodeId>& out);
// fetch_expand_partners for many nodes of one expansion: each type's
// adjacency is taken once, at the first node that reads it.
class PartnerFetch {
 public:
  PartnerFetch(const ExecContext& ctx, const std::vector<std::string>& edge_types, Direction direction)
      : ctx_(ctx),
        types_(edge_types),
        direction_(direction),
        adjacency_(2 * edge_types.size()),
        reads_(2 * edge_types.size()) {}
  QueryResult<void> fetch(const NodeId& node, std::vector<NodeId>& out);

 private:
  QueryResult<void> partners(size_t type, bool incoming, const NodeId& node, std::vector<NodeId>& out);

  const ExecContext& ctx_;
  const std::vector<std::string>& types_;
  Direction direction_;
  // Per type and direction (2 * type + incoming); empty until first read.
  std::vector<std::optional<std::shared_ptr<const CsrAdjacency>>> adjacency_;
  // Per type and direction: the SST reads kept between nodes.
  std::vector<EdgePartnerReads> reads_;
};

QueryResult<std::optional<ExpandEdge>> point_lookup_edge(const ExecContext& ctx, const NodeId& src,
                                                         const NodeId& dst,
                                                         const std::string& edge_type,
                                                         EdgeFetch fetch);
QueryResult<std::vector<ExpandEdge>> point_lookup_expand_edges(
    const ExecContext& ctx, const NodeId& node, const NodeId& target,
    const std::vector<std::string>& edge_types, Direction direction, EdgeFetch fetch);

// The pairs point_lookup_expand_edges would find no edge between, for the
// bound hops of many rows at once (none where a pair is absent). Many rows
// share one end (the rows a hop fanned out from one node), so that end's
// partners are read once and every pair of it is tested against them,
// where one point lookup per row searched the SSTs for each. True means
// "no edge"; false means the point lookup must decide.
QueryResult<std::vector<bool>> pairs_without_edges(
    const ExecContext& ctx, std::span<const std::optional<std::pair<NodeId, NodeId>>> pairs,
    const std::vector<std::string>& edge_types, Direction direction);

}  // namespace korvel::walker
