// One plain hop from many sources, reduced to its far nodes: each distinct
// far node is read once (one projected scan when they are many, batched
// lookups otherwise) and tested once, instead of a row per relationship.
// Serves the decorrelated EXISTS (a HashSemiJoin on a node's identity whose
// subquery walks one hop from a scan of that node) and the Aggregate whose
// keys read only the hop's source.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

// How many far nodes of each source pass the hop: present, carrying the
// target's labels, and true under every filter (expressions reading the
// target alone). With `first_only` a count stops at 1. None when the
// tests must run on rows after all (a filter's evaluation error, to be met
// in row order); a timeout is an error. `passing` (ascending) may name
// nodes the caller knows to pass; they are not looked up again.
Result<std::optional<std::vector<uint64_t>>, QueryError> passing_far_counts(
    std::span<const NodeId> sources, const plan::Expand& expand,
    std::span<const cypher::Expr* const> filters, const ExecContext& ctx, bool first_only,
    std::span<const NodeId> passing = {});

// The subquery of a HashSemiJoin that passing_far_counts answers: Filters
// reading the target alone over one plain hop from a scan of the joined
// node, no residual.
struct SemiJoinHop {
  const plan::Expand* expand = nullptr;
  const plan::NodeScan* scan = nullptr;
  std::vector<const cypher::Expr*> filters;
};
std::optional<SemiJoinHop> semi_join_hop(const plan::HashSemiJoin& join);

// Per input node (null where the row binds none), whether the subquery has
// a match for it; none when the rows must decide.
Result<std::optional<std::vector<bool>>, QueryError> semi_join_hop_matches(
    const SemiJoinHop& hop, std::span<const NodeValue* const> sources, const ExecContext& ctx);

// Counts alone (count(*), or of the scanned node, distinct or not; no
// keys) over a HashSemiJoin that semi_join_hop answers and whose input is a
// scan of the joined node or a Filter over one: the scan's matches are
// counted from its ids, no row built. None (nothing read) when it does not qualify, or when the rows
// must decide.
Result<std::optional<Rows>, QueryError> count_semi_join_matches(const plan::Aggregate& aggregate,
                                                                const ExecContext& ctx);

// The end of `expand` an Aggregate over it folds per node of, or null when
// it does not fold so: one plain hop from a scan, keys reading the source
// alone (the source), or the target alone with a scan of every node as the
// source and at most one target label (the target), and only count(*),
// count(source) or count(target) items, none distinct. An optional hop
// folds per source, with count(target) items only, and its tests must read
// the target alone.
const std::string* keyed_end(const plan::Aggregate& aggregate, const plan::Expand& expand);

// The first K rows of an ORDER BY whose first key is one of the counts,
// descending or not: groups whose count is past the K-th cannot reach them.
struct CountWindow {
  bool descending = true;
  uint64_t k = 0;
};

// Its rows, counted per node of keyed_end, in the Aggregate's group order;
// none when the rows must be built. With a window, groups that cannot
// reach it may be left out (ties at its boundary stay).
Result<std::optional<Rows>, QueryError> aggregate_by_source(const plan::Aggregate& aggregate,
                                                            const plan::Expand& expand,
                                                            const ExecContext& ctx,
                                                            std::optional<CountWindow> window = std::nullopt);

// Counts of the rows alone, without keys, over one plain hop from a scan
// (filtered or not) to far nodes tested by labels alone, answered from the
// stored degrees where every edge of each type ends among the far nodes
// or starts among the sources (and no SST holds a tombstone, nor the
// memtable an edge of the type). None otherwise.
Result<std::optional<Rows>, QueryError> count_hop_by_degrees(const plan::Aggregate& aggregate, const ExecContext& ctx);

// Counts alone, without keys, over an OPTIONAL MATCH of one hop from a
// scan (filtered or not) whose tests read the target alone: count(*) and
// counts of the source are the rows (a source without a match is one),
// counts of the target the matches, taken per source without building a
// row. None when it does not qualify or the rows must decide.
Result<std::optional<Rows>, QueryError> count_optional_hop(const plan::Aggregate& aggregate, const ExecContext& ctx);

// The rows of a Filter's input that may pass it, in their order, when that
// input is an Aggregate grouped by the node at keyed_end (through a
// projection of items that cannot fail) and the predicate reads only its
// counts: the counts are taken per node and the predicate decided once per
// count, and only the nodes it keeps become rows. The caller still applies
// the Filter to them. None (nothing returned) when the shape does not
// qualify, or when the rows must decide (an evaluation error).
Result<std::optional<Rows>, QueryError> counted_groups_passing(const plan::Filter& filter, const ExecContext& ctx);

}  // namespace korvel::walker
