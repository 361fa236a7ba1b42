// The simple undirected graph under a projection: for each position the
// other positions joined to it by an entry in either direction, without
// self-loops or repeats, symmetric. Triangle counting and label propagation
// run on it. Each set is held as an ascending list of positions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvel/graph/projection.h"

namespace korvel::algo {

class UndirectedNeighbours {
 public:
  size_t node_count() const { return offsets_.size() - 1; }
  std::span<const Position> of(Position p) const {
    return {targets_.data() + offsets_[p], targets_.data() + offsets_[p + 1]};
  }
  // The undirected degree: the size of p's set.
  uint64_t degree(Position p) const { return offsets_[p + 1] - offsets_[p]; }

 private:
  friend UndirectedNeighbours undirected_neighbour_sets(const GraphProjection&);

  std::vector<uint64_t> offsets_{0};
  std::vector<Position> targets_;
};

UndirectedNeighbours undirected_neighbour_sets(const GraphProjection& projection);

}  // namespace korvel::algo
