#include "korvel/graph/projection.h"

#include <limits>
#include <new>
#include <utility>

namespace korvel::algo {

std::optional<Position> GraphProjection::position(const NodeId& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

Position projection_add_node(GraphProjectionBuilder& projection, const NodeId& id) {
  auto it = projection.index_.find(id);
  if (it != projection.index_.end()) return it->second;
  // The largest Position value stays free so that algorithms can use it as
  // a marker.
  if (projection.nodes_.size() >= std::numeric_limits<Position>::max()) throw std::bad_alloc();
  const auto pos = static_cast<Position>(projection.nodes_.size());
  projection.nodes_.push_back(id);
  projection.index_.emplace(id, pos);
  return pos;
}

void projection_add_edge(GraphProjectionBuilder& projection, const NodeId& from, const NodeId& to,
                         std::optional<double> weight) {
  const Position f = projection_add_node(projection, from);
  const Position t = projection_add_node(projection, to);
  projection.edges_.push_back({f, t, weight.value_or(1.0)});
}

GraphProjection GraphProjectionBuilder::build() && {
  GraphProjection out;
  const size_t n = nodes_.size();
  const size_t m = edges_.size();
  out.offsets_.assign(n + 1, 0);
  for (const PendingEntry& e : edges_) ++out.offsets_[e.from + 1];
  for (size_t i = 0; i < n; ++i) out.offsets_[i + 1] += out.offsets_[i];
  out.targets_.resize(m);
  out.weights_.resize(m);
  // A counting sort: offsets_[i] walks through i's slots, so entries land in
  // insertion order; afterwards it holds i's end, which is i+1's start.
  for (const PendingEntry& e : edges_) {
    const uint64_t slot = out.offsets_[e.from]++;
    out.targets_[slot] = e.to;
    out.weights_[slot] = e.weight;
  }
  for (size_t i = n; i > 0; --i) out.offsets_[i] = out.offsets_[i - 1];
  out.offsets_[0] = 0;
  std::vector<PendingEntry>().swap(edges_);
  out.nodes_ = std::move(nodes_);
  out.index_ = std::move(index_);
  nodes_.clear();
  index_.clear();
  return out;
}

bool projection_has_negative_weight(const GraphProjection& projection) {
  for (double w : projection.all_weights()) {
    if (w < 0.0) return true;
  }
  return false;
}

std::optional<double> stored_edge_weight(const PropertyMap& properties) {
  auto it = properties.find("weight");
  if (it == properties.end()) return std::nullopt;
  if (const double* f = it->second.get_if<double>()) return *f;
  if (const int64_t* i = it->second.get_if<int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

void project_stored_edge(GraphProjectionBuilder& projection, const NodeId& src, const NodeId& dst,
                         const PropertyMap& properties, ProjectionDirection direction) {
  const std::optional<double> weight = stored_edge_weight(properties);
  switch (direction) {
    case ProjectionDirection::Natural:
      projection_add_edge(projection, src, dst, weight);
      break;
    case ProjectionDirection::Reverse:
      projection_add_edge(projection, dst, src, weight);
      break;
    case ProjectionDirection::Undirected:
      projection_add_edge(projection, src, dst, weight);
      if (src != dst) projection_add_edge(projection, dst, src, weight);
      break;
  }
}

}  // namespace korvel::algo
