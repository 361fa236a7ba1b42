// Leapfrog iteration over sorted, repeat-free NodeId lists: the iterator
// with its galloping seek, the k-way intersection, and the union of several
// lists that the multiway join uses for multi-type edges.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "korvel/core/node_id.h"

namespace korvel {

class LeapfrogIter {
 public:
  explicit LeapfrogIter(std::span<const NodeId> ids) : ids_(ids) {}
  bool at_end() const { return pos_ >= ids_.size(); }
  const NodeId& key() const { return ids_[pos_]; }
  void next() { ++pos_; }
  // Moves to the first id not below `target`; never backwards.
  void seek(const NodeId& target);
  size_t position() const { return pos_; }

 private:
  std::span<const NodeId> ids_;
  size_t pos_ = 0;
};

class LeapfrogJoin {
 public:
  explicit LeapfrogJoin(std::vector<LeapfrogIter> iters);
  bool at_end() const { return at_end_; }
  const NodeId& key() const { return key_; }
  void next();

 private:
  void search();
  std::vector<LeapfrogIter> iters_;
  size_t p_ = 0;
  bool at_end_ = false;
  NodeId key_{};
};

// Every id of the intersection, ascending.
std::vector<NodeId> leapfrog_intersection(const std::vector<std::vector<NodeId>>& lists);
// The ascending union without repeats.
std::vector<NodeId> union_sorted_lists(const std::vector<std::vector<NodeId>>& lists);

}  // namespace korvel
