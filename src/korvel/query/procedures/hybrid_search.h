// search.hybrid: a vector leg and a BM25 leg over one label, fused by
// reciprocal rank or by a weighted sum of min-max normalised scores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

using RankedList = std::vector<std::pair<NodeId, double>>;

RankedList fuse_rrf(const RankedList& dense, const RankedList& sparse, double rrf_k);
RankedList fuse_linear(const RankedList& dense, const RankedList& sparse, double alpha);
RankedList scored_ids_from_rows(const std::vector<Row>& rows);

// KORVEL_HYBRID_TEXT_FILTER_CANDIDATE_CAP as text: an optional '+' and
// decimal digits within u64; anything else (unset included) gives 65536.
uint64_t parse_candidate_cap(const char* text);
inline constexpr uint64_t kDefaultCandidateCap = 65536;

Result<std::vector<Row>, QueryError> hybrid_search(const ExecContext& ctx,
                                                   const std::vector<cypher::Expr>& args,
                                                   const std::vector<plan::YieldItem>& yields);

}  // namespace korvel::walker
