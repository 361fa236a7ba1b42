// Small projections for the graph algorithm tests: nodes named by one byte,
// edges by index into the node list.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/graph/projection.h"

namespace korvel::algo::test {

// An id whose byte order follows `k` (the first byte is the most significant).
inline NodeId node(uint32_t k) {
  NodeId id;
  id.bytes[0] = static_cast<uint8_t>(k >> 24);
  id.bytes[1] = static_cast<uint8_t>(k >> 16);
  id.bytes[2] = static_cast<uint8_t>(k >> 8);
  id.bytes[3] = static_cast<uint8_t>(k);
  id.bytes[15] = 0x5a;
  return id;
}

struct TestEdge {
  uint32_t from;
  uint32_t to;
  std::optional<double> weight = std::nullopt;
};

// Nodes named node(0), node(1), ... in position order unless `names` says
// otherwise; edges are added in the order given.
inline GraphProjection make_projection(uint32_t n, const std::vector<TestEdge>& edges,
                                       const std::vector<uint32_t>& names = {}) {
  GraphProjectionBuilder b;
  auto name = [&](uint32_t i) { return names.empty() ? node(i) : node(names[i]); };
  for (uint32_t i = 0; i < n; ++i) projection_add_node(b, name(i));
  for (const TestEdge& e : edges) projection_add_edge(b, name(e.from), name(e.to), e.weight);
  return std::move(b).build();
}

// Each edge both ways (a self-loop once), as an undirected projection holds it.
inline std::vector<TestEdge> both_ways(const std::vector<TestEdge>& edges) {
  std::vector<TestEdge> out;
  for (const TestEdge& e : edges) {
    out.push_back(e);
    if (e.from != e.to) out.push_back({e.to, e.from, e.weight});
  }
  return out;
}

}  // namespace korvel::algo::test
