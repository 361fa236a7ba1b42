#include "korvel/graph/projection.h"

#include <limits>
#include <new>
#include <utility>

namespace korvel::algo {

std::optional<Position> GraphProjection::position(const NodeId& id) const {
  return index_.find(id);
}

Position projection_add_node(GraphProjectionBuilder& projection, const NodeId& id) {
  // The largest Position value stays free so that algorithms can use it as
  // a marker.
  if (projection.nodes_.size() >= std::numeric_limits<Position>::max()) {
    if (auto found = projection.index_.find(id)) return *found;
    throw std::bad_alloc();
  }
  const auto pos = static_cast<Position>(projection.nodes_.size());
  if (auto found = projection.index_.find_or_insert(id, pos)) return *found;
  projection.nodes_.push_back(id);
  return pos;
}

void projection_prefetch(const GraphProjectionBuilder& projection, const NodeId& id) {
  projection.index_.prefetch(id);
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
  index_ = NodeIndex();
  last_source_.reset();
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
  return edge_weight_value(it == properties.end() ? nullptr : &it->second);
}

std::optional<double> edge_weight_value(const PropertyValue* weight) {
  if (weight == nullptr) return std::nullopt;
  if (const double* f = weight->get_if<double>()) return *f;
  if (const int64_t* i = weight->get_if<int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

void project_stored_edge(GraphProjectionBuilder& projection, const NodeId& src, const NodeId& dst,
                         const PropertyMap& properties, ProjectionDirection direction) {
  project_edge(projection, src, dst, stored_edge_weight(properties), direction);
}

void project_edge(GraphProjectionBuilder& projection, const NodeId& src, const NodeId& dst,
                  std::optional<double> weight, ProjectionDirection direction) {
  // The same node additions, in the same order, as projection_add_edge with
  // the direction's ends; a known source skips its lookup, which changes
  // nothing since the source is already projected.
  auto source = [&]() -> Position {
    if (projection.last_source_ && same_id(projection.last_source_->first, src)) {
      return projection.last_source_->second;
    }
    const Position p = projection_add_node(projection, src);
    projection.last_source_.emplace(src, p);
    return p;
  };
  const double w = weight.value_or(1.0);
  switch (direction) {
    case ProjectionDirection::Natural: {
      const Position s = source();
      projection.edges_.push_back({s, projection_add_node(projection, dst), w});
      break;
    }
    case ProjectionDirection::Reverse: {
      const Position d = projection_add_node(projection, dst);
      projection.edges_.push_back({d, source(), w});
      break;
    }
    case ProjectionDirection::Undirected: {
      const Position s = source();
      const Position d = projection_add_node(projection, dst);
      projection.edges_.push_back({s, d, w});
      if (!same_id(src, dst)) projection.edges_.push_back({d, s, w});
      break;
    }
  }
}

}  // namespace korvel::algo
