// Removes repeated (source, target) pairs from a list of edges to stage,
// keeping each pair's first occurrence in its place.
#pragma once

#include <utility>
#include <vector>

#include "korvel/core/node_id.h"

namespace korvel::parse {

using NodePair = std::pair<NodeId, NodeId>;

void dedupe_pairs(std::vector<NodePair>& pairs);

}  // namespace korvel::parse
