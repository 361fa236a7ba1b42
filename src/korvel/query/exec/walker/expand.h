// Expand and OptionalExpand on row lists: single hops, variable-length paths
// (relationship uniqueness per path, at most 64 hops when unbounded),
// back-referenced targets, path variables and shortest-path search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/snapshot_reads.h"

namespace korvel {

// A set of node ids under the keyed hash; nothing reads its iteration order.
class NodeIdSet {
 public:
  // True when `id` was present already.
  bool insert(const NodeId& id) { return !set_.insert(id).second; }
  bool contains(const NodeId& id) const { return set_.contains(id); }

 private:
  std::unordered_set<NodeId, KeyedHash> set_;
};

namespace value {
RelValue rel_property_map_to_runtime(walker::ExpandEdge edge);
}

namespace walker {

// Hop bounds after resolution: min and max, max 64 when unbounded.
struct HopBounds {
  uint32_t min = 1;
  uint32_t max = 1;
};
inline constexpr uint32_t kMaxUnboundedHops = 64;

// One match of a single hop: its relationship (null when unnamed) and its
// far node.
struct HopMatch {
  RuntimeValue rel;
  RuntimeValue far;
};

// Keeps the matches that pass every predicate of the optional hop `e` over
// `row`, each test run on the matches the tests before it kept, as Filters
// over the hop would run them; only the passing ones become rows. `row`
// lends its map to the tests and is given back as it came.
Result<void, QueryError> keep_passing_matches(Row& row, const plan::Expand& e, std::vector<HopMatch>& matches,
                                              const ExecContext& ctx);

Result<uint32_t, QueryError> resolve_var_length_bound(const std::string& name,
                                                      const QueryParams& params);
Result<std::optional<plan::VarLength>, QueryError> resolve_var_length_range(
    const std::optional<plan::VarLength>& var_length, const QueryParams& params);
HopBounds hop_bounds(const std::optional<plan::VarLength>& resolved);

// The edge type list of a step: its own, or every type the snapshot knows.
QueryResult<std::vector<std::string>> expand_edge_types(const plan::Expand& expand,
                                                        const ExecContext& ctx);

// The node `edge` leads to from `from`, walking in `direction`.
inline NodeId far_end(const ExpandEdge& edge, const NodeId& from, cypher::Direction direction) {
  if (direction == cypher::Direction::Incoming) return edge.src;
  if (direction == cypher::Direction::Outgoing) return edge.dst;
  return edge.src == from ? edge.dst : edge.src;
}

// The far nodes of one expansion. With a projection (every read of the
// target is known) each node is read once, cut to the properties read, and
// later hops to it copy that small value rather than the stored record.
class FarNodes {
 public:
  FarNodes(const ExecContext& ctx, const plan::Expand& e, uint32_t max_hops);
  // For a test of existence and labels alone: no property is read, whatever
  // the plan reads from the far nodes elsewhere.
  struct LabelsOnly {};
  FarNodes(const ExecContext& ctx, const plan::Expand& e, uint32_t max_hops, LabelsOnly);

  bool projected() const { return projection_ != nullptr; }
  // The properties kept; only when projected.
  std::span<const std::string> projection() const { return *projection_; }
  // At most this many far nodes are kept; later ones are looked up anew.
  static constexpr size_t kMaxKept = size_t{1} << 20;
  bool known(const NodeId& id) const { return scanned_ != nullptr || seen_.contains(id); }
  // Takes the far nodes of one batch of lookups from a scan of the hop's
  // labels instead, once this expansion has asked for a share of the stored
  // nodes: a lookup of a far node costs many times a scanned row. True when
  // taken (every later get() reads the scan), false when the caller must
  // look them up. Single projected hops only.
  QueryResult<bool> read_by_scan(std::span<const NodeId> ids);
  // The node the hop reaches, or none when it is absent or lacks the label.
  QueryResult<std::optional<NodeValue>> get(const NodeId& id);
  // Keeps the answers of one batched lookup of `ids`, in order.
  void keep(std::span<const NodeId> ids, std::vector<std::optional<NodeRecord>> found);
  // The label a hop's lookups are scoped to; empty: any label.
  const std::string& label() const { return label_; }
  // A projected batch answer as get() would give it; only when projected.
  NodeValue projected_value(NodeRecord record) const { return cut(std::move(record)); }

 private:
  NodeValue cut(NodeRecord record) const;

  struct Scanned;

  const ExecContext& ctx_;
  std::string label_;  // empty: any label
  const std::vector<std::string>* projection_;
  std::unordered_map<NodeId, std::optional<NodeValue>, KeyedHash> seen_;
  // A single hop's target labels (none: any node); none for longer hops,
  // whose far nodes carry no label of their own.
  std::optional<std::vector<std::string>> scan_labels_;
  uint64_t asked_ = 0;  // far nodes looked up so far
  std::shared_ptr<const Scanned> scanned_;
};

// The edges of one expansion level, per frontier node in frontier order. A
// bound single hop asks for its target by point lookup; with the target free,
// the level's far nodes are looked up in one batch first, so the hops that
// follow find them in the snapshot's memo.
QueryResult<std::vector<std::vector<ExpandEdge>>> fetch_expand_level(
    const ExecContext& ctx, const std::vector<NodeId>& frontier, const plan::Expand& expand,
    const std::optional<NodeId>& target, uint32_t max_hops, const std::vector<std::string>& types,
    EdgeFetch fetch, FarNodes* far_nodes = nullptr);

// The node a zero-length match binds: the source read whole, since it may
// carry only the properties its own scan needed (a bound target keeps it).
QueryResult<NodeValue> zero_length_target(const ExecContext& ctx, const NodeValue& source,
                                          bool target_bound);

// Input rows whose first depth is fetched together: with a row limit
// fewer, since rows past the limit are never expanded.
inline constexpr size_t kChunkRows = 4096;
inline constexpr size_t kRowLimitChunkRows = 64;

struct ExpandRun;

// One Expand over input rows that may come in batches: the far nodes read
// for one batch stay known to the next.
class Expansion {
 public:
  // Reads the edge types the hop follows.
  static Result<Expansion, QueryError> open(const plan::Expand& expand,
                                            const std::optional<plan::VarLength>& resolved,
                                            const ExecContext& ctx, EdgeFetch fetch);
  Expansion(Expansion&&) noexcept;
  ~Expansion();

  // Expands the rows of `input` onto `out`. `emitted` rows came from earlier
  // batches: the row cap counts them. Stops taking input rows once
  // `row_limit` rows are produced in all (the output is not cut back).
  Result<void, QueryError> run(Rows input, Rows& out, uint64_t emitted,
                               std::optional<uint64_t> row_limit = std::nullopt);

 private:
  explicit Expansion(std::unique_ptr<ExpandRun> run);
  std::unique_ptr<ExpandRun> run_;
};

// Expands every input row at once.
Result<Rows, QueryError> execute_expand(Rows input, const plan::Expand& expand,
                                        const std::optional<plan::VarLength>& resolved,
                                        const ExecContext& ctx, EdgeFetch fetch,
                                        std::optional<uint64_t> row_limit);

// How much of each relationship the walker's Expand reads.
EdgeFetch expand_fetch(const plan::Expand& expand, const ExecContext& ctx);

// The walker case: input, range resolution, expansion.
Result<Rows, QueryError> execute_expand_plan(const plan::Expand& expand, const ExecContext& ctx,
                                             const Row* outer);

}  // namespace walker
}  // namespace korvel
