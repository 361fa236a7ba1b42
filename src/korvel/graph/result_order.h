// The rows of the graph procedures and their order. Algorithms give their
// per-node values indexed by position; these builders pair each value with
// its node id and sort the rows by the procedure's key, node id ascending
// (as unsigned bytes) breaking every tie, so no order depends on a hash map.
//
// Integer keys compare as u64. Float keys compare numerically, so -0.0 ties
// 0.0; a NaN key sorts after every number, ascending and descending alike.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/graph/projection.h"

namespace korvel::algo {

struct ComponentRow {
  NodeId node_id;
  uint64_t component = 0;
  static constexpr uint64_t ComponentRow::*kKey = &ComponentRow::component;
};
struct CommunityRow {
  NodeId node_id;
  uint64_t community = 0;
  static constexpr uint64_t CommunityRow::*kKey = &CommunityRow::community;
};
struct ScoreRow {
  NodeId node_id;
  double score = 0.0;
};
struct DegreeRow {
  NodeId node_id;
  uint64_t in_degree = 0;
  uint64_t out_degree = 0;
  uint64_t degree = 0;
};
struct TriangleRow {
  NodeId node_id;
  uint64_t triangles = 0;
  double coefficient = 0.0;
};
struct DistanceRow {
  NodeId node_id;
  double distance = 0.0;
  uint64_t hops = 0;
};
struct EmbeddingRow {
  NodeId node_id;
  std::vector<float> embedding;
};

// wcc, scc: component ascending.
std::vector<ComponentRow> component_rows(const GraphProjection& projection,
                                         std::span<const uint64_t> component);
// label propagation, louvain: community ascending.
std::vector<CommunityRow> community_rows(const GraphProjection& projection,
                                         std::span<const uint64_t> community);
// pagerank, betweenness: score descending. Each score is multiplied by
// `factor` before sorting (betweenness halves undirected scores).
std::vector<ScoreRow> score_rows(const GraphProjection& projection, std::span<const double> score,
                                 double factor = 1.0);
// degree: in + out descending.
std::vector<DegreeRow> degree_rows(const GraphProjection& projection,
                                   std::span<const uint64_t> in_degree,
                                   std::span<const uint64_t> out_degree);
// triangle count: triangles descending.
std::vector<TriangleRow> triangle_rows(const GraphProjection& projection,
                                       std::span<const uint64_t> triangles,
                                       std::span<const double> coefficient);
// shortest path: distance ascending, only the reached nodes.
std::vector<DistanceRow> distance_rows(const GraphProjection& projection,
                                       std::span<const uint8_t> reached,
                                       std::span<const double> distance,
                                       std::span<const uint64_t> hops);
// fastRP: node id ascending; `embeddings` holds `dimension` floats per position.
std::vector<EmbeddingRow> embedding_rows(const GraphProjection& projection,
                                         std::span<const float> embeddings, size_t dimension);

}  // namespace korvel::algo
