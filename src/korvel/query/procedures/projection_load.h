// Loading the graph projection of one algorithm call from the snapshot.
#pragma once

#include "korvel/core/result.h"
#include "korvel/graph/projection.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/procedures/algo_options.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

// Nodes of the requested labels (every live node without labels), then the
// edges of the requested types (every known type without them). Without
// labels, an edge to a node whose newest version is a deletion is left out,
// so no row names a deleted node; an edge to an id never written stays.
// Without `with_weights` (for algorithms that ignore weights) no edge
// property is read and every entry weighs 1.0. Each edge type is scanned in
// up to `pieces` parts on as many threads (0: as many as its size makes
// worth it); the projection is the same for every number of parts.
Result<algo::GraphProjection, QueryError> load_graph_projection(const ExecContext& ctx,
                                                                const ProjectionOptions& options,
                                                                bool with_weights = true,
                                                                size_t pieces = 0);

}  // namespace korvel::walker
