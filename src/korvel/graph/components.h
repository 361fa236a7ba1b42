// Connected components: weakly connected components by union-find and
// strongly connected components by Tarjan's algorithm on an explicit stack
// (no recursion, so long paths cannot exhaust the thread's stack).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/graph/projection.h"

namespace korvel::algo {

struct ComponentResult {
  std::vector<uint64_t> component;  // by position
  uint64_t count = 0;
};

// Components numbered by first appearance in position order; the
// projection's direction makes no difference. Nothing when the read's
// limit passed. Large projections are joined on several threads (`threads`
// of them when not 0); the numbers never depend on it.
std::optional<ComponentResult> weakly_connected_components(const GraphProjection& projection,
                                                           const ReadContext* ctx,
                                                           size_t threads = 0);

// Components numbered in the order Tarjan's algorithm completes them (a
// reverse topological order of the component graph), following entries in
// their stored direction. Nothing when the read's limit passed.
std::optional<ComponentResult> strongly_connected_components(const GraphProjection& projection,
                                                             const ReadContext* ctx);

}  // namespace korvel::algo
