// GraphProjection: the in-memory weighted adjacency over which every graph
// algorithm runs, built for one procedure call and dropped after it.
//
// Loading fills a GraphProjectionBuilder in load order; build() freezes it
// into compressed rows (CSR). A node's position is its index in the order
// of first insertion; each node's entries keep their insertion order, and
// parallel entries and self-loops are kept as separate entries. Weights are
// stored unchanged (negative, zero, infinite and NaN alike).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/graph/node_index.h"

namespace korvel::algo {

// Position (node_index.h): the dense index of a projected node. Positions
// are 32-bit so that the adjacency arrays stay small; offsets into them are
// 64-bit.

// How a stored edge becomes projection entries; the option texts are
// "natural", "reverse" and "undirected".
enum class ProjectionDirection : uint8_t { Natural = 0, Reverse = 1, Undirected = 2 };

class GraphProjection {
 public:
  GraphProjection() = default;
  GraphProjection(GraphProjection&&) noexcept = default;
  GraphProjection& operator=(GraphProjection&&) noexcept = default;
  GraphProjection(const GraphProjection&) = delete;
  GraphProjection& operator=(const GraphProjection&) = delete;

  size_t node_count() const { return nodes_.size(); }
  size_t entry_count() const { return targets_.size(); }

  // Every projected node once, in position order.
  std::span<const NodeId> nodes() const { return nodes_; }
  const NodeId& node(Position p) const { return nodes_[p]; }
  std::optional<Position> position(const NodeId& id) const;
  bool contains(const NodeId& id) const { return position(id).has_value(); }

  // The outgoing entries of a node, in insertion order: neighbour positions
  // and their weights, index for index.
  std::span<const Position> targets(Position p) const {
    return {targets_.data() + offsets_[p], targets_.data() + offsets_[p + 1]};
  }
  std::span<const double> weights(Position p) const {
    return {weights_.data() + offsets_[p], weights_.data() + offsets_[p + 1]};
  }
  // Offsets of each node's entries in all_targets()/all_weights(); n + 1 values.
  std::span<const uint64_t> offsets() const { return offsets_; }
  std::span<const Position> all_targets() const { return targets_; }
  std::span<const double> all_weights() const { return weights_; }

 private:
  friend class GraphProjectionBuilder;

  std::vector<NodeId> nodes_;
  NodeIndex index_;
  std::vector<uint64_t> offsets_{0};
  std::vector<Position> targets_;
  std::vector<double> weights_;
};

class GraphProjectionBuilder {
 public:
  // One adjacency entry: (to, weight) in the list of `from`.
  struct Entry {
    Position from;
    Position to;
    double weight;
  };

  size_t node_count() const { return nodes_.size(); }
  size_t entry_count() const { return chunked_ + edges_.size(); }
  void reserve_nodes(size_t count) {
    nodes_.reserve(count);
    index_.reserve(count);
  }
  std::span<const NodeId> nodes() const { return nodes_; }
  // Into an empty builder: the distinct `ids` at positions 0, 1, ... (as
  // projection_add_node of each in turn), indexed on several threads when
  // they are many.
  void add_distinct_nodes(std::span<const NodeId> ids);
  bool contains(const NodeId& id) const { return index_.find(id).has_value(); }
  // The position of a projected node. Only reads, so several threads may
  // look up at once while nothing is added.
  std::optional<Position> find(const NodeId& id) const { return index_.find(id); }
  // The same for a hash from NodeIndex::hash_of; prefetch_hash starts
  // loading where the lookup begins.
  std::optional<Position> find(const NodeId& id, uint64_t hash) const { return index_.find(id, hash); }
  void prefetch_hash(uint64_t hash) const { index_.prefetch_hash(hash); }

  // Appends the entry (to, weight) to the list of `from`; both must be
  // positions of projected nodes.
  void add_entry(Position from, Position to, double weight) { edges_.push_back({from, to, weight}); }
  // Appends a run of entries after every entry added so far, without a copy.
  void add_entries(std::vector<Entry> entries);

  // Sorts the entries by source, keeping each source's insertion order
  // (on several threads when they are many).
  GraphProjection build() &&;

 private:
  friend Position projection_add_node(GraphProjectionBuilder&, const NodeId&);
  friend void projection_add_edge(GraphProjectionBuilder&, const NodeId&, const NodeId&,
                                  std::optional<double>);
  friend void project_edge(GraphProjectionBuilder&, const NodeId&, const NodeId&,
                           std::optional<double>, ProjectionDirection);
  friend void projection_prefetch(const GraphProjectionBuilder&, const NodeId&);

  std::vector<NodeId> nodes_;
  NodeIndex index_;
  // The entries in insertion order: every run of `runs_`, then `edges_`.
  std::vector<std::vector<Entry>> runs_;
  size_t chunked_ = 0;  // entries in runs_
  std::vector<Entry> edges_;
  // The source of the last edge that project_edge added and its position:
  // scans give each source's edges together, and a position never changes.
  std::optional<std::pair<NodeId, Position>> last_source_;
};

// Appends `id` unless it is already projected; returns its position either
// way. Beyond 2^32 - 1 nodes the projection cannot grow and std::bad_alloc
// is thrown, as for any other exhaustion of memory.
Position projection_add_node(GraphProjectionBuilder& projection, const NodeId& id);

// Hints that `id` will be looked up soon (see NodeIndex::prefetch); changes
// nothing.
void projection_prefetch(const GraphProjectionBuilder& projection, const NodeId& id);

// Adds both ends (from first), then the entry (to, weight or 1.0) to the
// list of `from`. Never merges, rejects or reorders entries.
void projection_add_edge(GraphProjectionBuilder& projection, const NodeId& from, const NodeId& to,
                         std::optional<double> weight);

// True when some entry's weight is below 0.0; -0.0 and NaN do not count.
bool projection_has_negative_weight(const GraphProjection& projection);

// The weight of a stored edge: its "weight" property when that is an F64
// (as is) or an I64 (converted); anything else gives no weight.
std::optional<double> stored_edge_weight(const PropertyMap& properties);
// The same rule applied to the "weight" value alone (null when absent).
std::optional<double> edge_weight_value(const PropertyValue* weight);

// Turns one stored edge into projection entries: src to dst (natural),
// dst to src (reverse), or both, a self-loop once (undirected).
void project_stored_edge(GraphProjectionBuilder& projection, const NodeId& src, const NodeId& dst,
                         const PropertyMap& properties, ProjectionDirection direction);
// The same for an edge whose weight is already read.
void project_edge(GraphProjectionBuilder& projection, const NodeId& src, const NodeId& dst,
                  std::optional<double> weight, ProjectionDirection direction);

}  // namespace korvel::algo
