// Betweenness centrality by Brandes' algorithm over unweighted shortest
// paths: one breadth-first search per source, entries followed in their
// stored direction. A parallel entry is a separate shortest path; a
// self-loop never lies on one. Scores are not normalised; on an undirected
// projection every pair is counted both ways (the procedure halves them).
#pragma once

#include <optional>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/graph/projection.h"

namespace korvel::algo {

// Centrality by position. Nothing when the read's limit passed.
std::optional<std::vector<double>> betweenness(const GraphProjection& projection,
                                               const ReadContext* ctx);

// The factor the procedure applies to every score: 0.5 for an undirected
// projection, 1.0 otherwise.
double betweenness_score_factor(ProjectionDirection direction);

}  // namespace korvel::algo
