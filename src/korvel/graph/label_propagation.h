// Label propagation: every node starts with its own position as label and,
// pass after pass, takes the label most common among its undirected
// neighbours (keeping its own on a tie with the best, else the smallest
// tied label). Updates are in place, in position order, so the result is
// deterministic.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/graph/projection.h"

namespace korvel::algo {

struct CommunityResult {
  std::vector<uint64_t> community;  // by position, dense from 0
  uint64_t count = 0;
};

// Runs at most `max_iterations` passes (0: every node alone). Communities
// are numbered by first appearance in position order. Nothing when the
// read's limit passed.
std::optional<CommunityResult> label_propagation(const GraphProjection& projection,
                                                 uint64_t max_iterations, const ReadContext* ctx);

}  // namespace korvel::algo
