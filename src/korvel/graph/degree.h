// In- and out-degree per node, counted over projection entries: a parallel
// entry counts each time, a self-loop adds one to both counts. Weights play
// no part; the projection's direction decides which end is which.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/graph/projection.h"

namespace korvel::algo {

struct DegreeResult {
  std::vector<uint64_t> in_degree;   // by position
  std::vector<uint64_t> out_degree;  // by position
};

// Nothing when the read's limit passed.
std::optional<DegreeResult> degree(const GraphProjection& projection, const ReadContext* ctx);

// The `degree` column and sort key: in-degree plus out-degree.
uint64_t total_degree(const DegreeResult& result, Position p);

}  // namespace korvel::algo
