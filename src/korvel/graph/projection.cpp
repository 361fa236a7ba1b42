#include "korvel/graph/projection.h"

#include "korvel/core/parallel_parts.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <span>
#include <new>
#include <utility>

namespace korvel::algo {
namespace {

// Nodes per thread of a parallel index build.
constexpr uint64_t kNodesPerPart = 1 << 17;

}  // namespace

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

void GraphProjectionBuilder::add_distinct_nodes(std::span<const NodeId> ids) {
  // As projection_add_node: the largest Position value stays free.
  if (ids.size() >= std::numeric_limits<Position>::max()) throw std::bad_alloc();
  assert(nodes_.empty());
  nodes_.assign(ids.begin(), ids.end());
  index_.assign_distinct(ids, parts_for(ids.size(), kNodesPerPart));
}

void GraphProjectionBuilder::add_entries(std::vector<Entry> entries) {
  if (entries.empty()) return;
  if (!edges_.empty()) {
    chunked_ += edges_.size();
    runs_.push_back(std::move(edges_));
    edges_ = {};
  }
  chunked_ += entries.size();
  runs_.push_back(std::move(entries));
}

namespace {

using Entry = GraphProjectionBuilder::Entry;

// Entries per thread of a parallel build.
constexpr uint64_t kEntriesPerPart = 1 << 17;

// Whether the runs, one after the other, list their sources in ascending
// order: then each source's entries are already together and in order.
bool sources_ascend(const std::vector<std::span<const Entry>>& runs, size_t parts) {
  std::vector<uint8_t> ascending(runs.size(), 1);
  run_parts(parts, [&](size_t part) {
    for (size_t r = part; r < runs.size(); r += parts) {
      const auto run = runs[r];
      for (size_t i = 1; i < run.size(); ++i) {
        if (run[i].from < run[i - 1].from) {
          ascending[r] = 0;
          break;
        }
      }
    }
  });
  Position last = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    if (ascending[r] == 0) return false;
    if (runs[r].empty()) continue;
    if (runs[r].front().from < last) return false;
    last = runs[r].back().from;
  }
  return true;
}

}  // namespace

GraphProjection GraphProjectionBuilder::build() && {
  GraphProjection out;
  const size_t n = nodes_.size();
  std::vector<std::span<const Entry>> runs;
  for (const std::vector<Entry>& run : runs_) runs.emplace_back(run);
  if (!edges_.empty()) runs.emplace_back(edges_);
  std::vector<uint64_t> starts(runs.size() + 1, 0);
  for (size_t r = 0; r < runs.size(); ++r) starts[r + 1] = starts[r] + runs[r].size();
  const uint64_t m = starts.back();
  const size_t parts = std::min(parts_for(m, kEntriesPerPart), std::max<size_t>(1, runs.size()));
  out.offsets_.assign(n + 1, 0);
  out.targets_.resize(m);
  out.weights_.resize(m);
  if (sources_ascend(runs, parts)) {
    // The lists are the runs as they stand: copy them, and start source u's
    // list at the first entry whose source is u or later.
    std::vector<int64_t> before(runs.size(), -1);  // the last source of the runs before
    for (size_t r = 1; r < runs.size(); ++r) {
      before[r] = runs[r - 1].empty() ? before[r - 1] : static_cast<int64_t>(runs[r - 1].back().from);
    }
    run_parts(parts, [&](size_t part) {
      for (size_t r = part; r < runs.size(); r += parts) {
        int64_t previous = before[r];
        uint64_t slot = starts[r];
        for (const Entry& e : runs[r]) {
          out.targets_[slot] = e.to;
          out.weights_[slot] = e.weight;
          for (int64_t u = previous + 1; u <= static_cast<int64_t>(e.from); ++u) out.offsets_[u] = slot;
          previous = e.from;
          ++slot;
        }
      }
    });
    const int64_t last = runs.empty() ? -1 : (runs.back().empty() ? before.back() : runs.back().back().from);
    for (size_t u = static_cast<size_t>(last + 1); u <= n; ++u) out.offsets_[u] = m;
  } else {
    for (const auto& run : runs) {
      for (const Entry& e : run) ++out.offsets_[e.from + 1];
    }
    for (size_t i = 0; i < n; ++i) out.offsets_[i + 1] += out.offsets_[i];
    // A counting sort: offsets_[i] walks through i's slots, so entries land
    // in insertion order; afterwards it holds i's end, which is i+1's start.
    for (const auto& run : runs) {
      for (const Entry& e : run) {
        const uint64_t slot = out.offsets_[e.from]++;
        out.targets_[slot] = e.to;
        out.weights_[slot] = e.weight;
      }
    }
    for (size_t i = n; i > 0; --i) out.offsets_[i] = out.offsets_[i - 1];
    out.offsets_[0] = 0;
  }
  runs_.clear();
  chunked_ = 0;
  std::vector<Entry>().swap(edges_);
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
