// Aggregate straight over a single-hop Expand whose rows are read only
// through the far node: the far nodes are counted per id instead of being
// turned into rows, each is looked up and evaluated once, and the groups
// fold with those counts. Whatever might not equal the row-by-row result
// takes the rows after all.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/read/edges/edge_view.h"

namespace korvel {
class Snapshot;
}

namespace korvel::walker {

class Aggregator;

// Far nodes at least 1/kScanFarShare of the node rows a snapshot holds are
// read by one projected scan merged against their ids, fewer by lookups.
inline constexpr uint64_t kScanFarShare = 16;
bool scan_far_nodes(const Snapshot& snapshot, size_t distinct_far, uint64_t share = kScanFarShare);

// About the rows `sources` sources make over `types` in `direction`: their
// share of the stored edges.
uint64_t expected_far_rows(const Snapshot& snapshot, std::span<const std::string> types, cypher::Direction direction,
                           uint64_t sources);

// For tests: how many far nodes the fold sizes each owner of its counts
// for (0: its own figure), so that small graphs spread over many owners.
void set_far_per_owner_for_testing(uint64_t far);

// The edges the SSTs of `type` hold in `direction`.
uint64_t stored_type_edges(const Snapshot& snapshot, const std::string& type, EdgeDirection direction);
// Whether `sources` nodes are many beside `edges` stored edges of their
// type, so that one pass over the type's edges costs less than a search
// per source.
bool one_pass_pays(uint64_t sources, uint64_t edges);
// Edges one piece of a pass over a type's edges reads at least.
inline constexpr uint64_t kPassEdgesPerPiece = uint64_t{1} << 16;

// Whether `e` reads no variable but `target` and nothing but its operands:
// no scoped variables (comprehensions, quantifiers), no patterns, no clock.
bool reads_only(const cypher::Expr& e, const std::string& target);
// The same with any of `targets` read.
bool reads_only(const cypher::Expr& e, std::span<const std::string> targets);

// The Expand under `aggregate` when the fold applies: one plain hop to a
// free target, no path or optional match, a relationship variable nothing
// reads, and keys and arguments that read the target alone (no collect, no
// clock, no pattern or comprehension).
// A Filter between them whose predicate reads the target, and nothing else
// (the same way), is folded too: each far node is tested once for all rows
// reaching it.
// A Filter between that reads only stored properties of the relationship
// is folded as well: each edge is tested as its far end is gathered.
struct FusableExpand {
  const plan::Expand* expand = nullptr;
  const cypher::Expr* far_filter = nullptr;   // on the far node; null: none
  const cypher::Expr* edge_filter = nullptr;  // on the relationship; null: none
  // On the source node alone, a test that may fail: tested once per source
  // before the fold, which takes the rows instead where it fails.
  const cypher::Expr* source_filter = nullptr;
  // The Filter between, whichever it reads (the rows test it when built).
  const cypher::Expr* filter() const {
    return far_filter != nullptr ? far_filter : edge_filter != nullptr ? edge_filter : source_filter;
  }
};
FusableExpand fusable_expand(const plan::Aggregate& aggregate, const ExecContext& ctx);

// The Aggregate's rows from the Expand's source nodes (in input row order),
// or none when the rows must be built: an error to be reported as the rows
// would meet it (a timeout excepted), the row cap passed.
// Counts over two hops, (a)-->(b)-->(c) from a scan of a, keys and
// arguments reading c alone, filters on b and c alone: b's rows are
// counted by the first hop's fold and the second folds from each b once,
// weighted by them. None when the shape differs or a fold gives up.
Result<std::optional<Rows>, QueryError> aggregate_over_two_hops(const plan::Aggregate& aggregate,
                                                               const ExecContext& ctx, const Row* outer);

Result<std::optional<Rows>, QueryError> aggregate_over_expand(std::span<const NodeId> sources,
                                                              const FusableExpand& fused,
                                                              const plan::Aggregate& aggregate,
                                                              const ExecContext& ctx, EdgeFetch fetch);

// Adds the rows of one expanded batch that pass `filter` (all of them
// when null) to `aggregator`, in order.
Result<void, QueryError> aggregate_passing(Aggregator& aggregator, Rows& batch, const cypher::Expr* filter,
                                          const ExecContext& ctx);

// The ids of the nodes the Expand's input scans (filtered or not), in the
// order and with the errors of its records, for the fold's sources; none
// when the input is not such a scan.
Result<std::optional<std::vector<NodeId>>, QueryError> fold_source_ids(const plan::Aggregate& aggregate,
                                                                     const FusableExpand& fused,
                                                                     const ExecContext& ctx);

// The sources of `count` input rows to fold, in order (`source(i)` the
// source's value in row i): those passing the source filter, every one
// without it; none when a source is no node or the filter fails on one, so
// that the rows meet the failure as the query has it.
Result<std::optional<std::vector<NodeId>>, QueryError> fold_sources(
    size_t count, const std::function<const RuntimeValue*(size_t)>& source, const FusableExpand& fused,
    const ExecContext& ctx);

// Whether the Expand's input is a scan (filtered or not) of its source.
bool scans_source(const plan::Expand& expand);
// Whether `e` is one hop of the plain kind: not optional, its target not
// bound before, no variable length, path name or shortest-path search.
bool one_plain_hop(const plan::Expand& e);

// A DISTINCT projection of items reading only the far node of such a hop
// over a scan, as the fold's groups in the order of their first rows (the
// rows DISTINCT keeps); none when the rows must be built.
Result<std::optional<Rows>, QueryError> distinct_over_expand(const plan::Project& project, const ExecContext& ctx);

// The walker's Aggregate over `expand`: the Expand's input, then the fold,
// else the Expand's rows and the row-by-row Aggregate.
Result<Rows, QueryError> execute_aggregate_over_expand(const plan::Aggregate& aggregate,
                                                       const FusableExpand& fused,
                                                       const ExecContext& ctx, const Row* outer);

}  // namespace korvel::walker
