// Joining the two directions of an undirected expand: the node's outgoing
// edges, then its incoming ones without the self-loops, which the outgoing
// list already holds.
#pragma once

#include <vector>

#include "korvel/storage/read/edges/edge_view.h"

namespace korvel::walker {

// Appends `second`'s views to `first` in order, skipping every edge whose
// src equals its dst, and consumes `second`.
void collect_expand_edges(std::vector<EdgeView>& first, std::vector<EdgeView>&& second);

}  // namespace korvel::walker
