// The option maps of the graph procedures: the projection options every
// algorithm shares and each algorithm's own options, with their messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/graph/fastrp.h"
#include "korvel/graph/louvain.h"
#include "korvel/graph/pagerank.h"
#include "korvel/graph/projection.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

struct ProjectionOptions {
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<std::string>> edge_types;
  algo::ProjectionDirection direction = algo::ProjectionDirection::Natural;
};

// A non-empty list of strings, copied; none for anything else.
std::optional<std::vector<std::string>> string_list_option(const RuntimeValue& value);

Result<ProjectionOptions, QueryError> parse_projection_options(const RuntimeMap& map);

Result<algo::PageRankOptions, QueryError> parse_pagerank_options(
    const std::vector<cypher::Expr>& args, const QueryParams& params);
Result<uint64_t, QueryError> parse_label_propagation_options(const std::vector<cypher::Expr>& args,
                                                             const QueryParams& params);
Result<algo::LouvainOptions, QueryError> parse_louvain_options(
    const std::vector<cypher::Expr>& args, const QueryParams& params);

struct ShortestPathOptions {
  NodeId source;
  bool weighted = false;
};
Result<ShortestPathOptions, QueryError> shortest_path_options(const std::vector<cypher::Expr>& args,
                                                              const QueryParams& params);

// Bounds that keep option-sized allocations sane: an embedding holds at most
// kFastRpMaxDimension floats, at most kFastRpMaxIterations propagations run,
// and all vectors of one call together hold at most kFastRpMaxFloats floats.
inline constexpr uint64_t kFastRpMaxDimension = 65536;
inline constexpr uint64_t kFastRpMaxIterations = 1000;
inline constexpr uint64_t kFastRpMaxFloats = uint64_t{1} << 30;

Result<algo::FastRpOptions, QueryError> parse_fast_rp_options(const std::vector<cypher::Expr>& args,
                                                              const QueryParams& params);
// The working size of fastRP over `nodes` nodes (three vectors of
// `dimension` floats per node), refused beyond kFastRpMaxFloats.
Result<void, QueryError> check_fast_rp_size(uint64_t nodes, uint64_t dimension);

}  // namespace korvel::walker
