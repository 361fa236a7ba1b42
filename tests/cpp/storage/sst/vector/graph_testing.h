// Bodies and objects for the vector-graph tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "korvel/storage/sst/vector/format.h"

namespace korvel::testing {

inline NodeId node(uint32_t n) {
  NodeId id;
  for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  return id;
}

// n points (i + 1, 0) under "euclidean", distinct ids, no edges, entry 0.
inline VectorGraphBody points_body(uint32_t n) {
  VectorGraphBody body;
  body.dim = 2;
  body.metric = "euclidean";
  VectorStorage::F32 f;
  for (uint32_t i = 0; i < n; ++i) {
    body.node_ids.push_back(node(i));
    f.vectors.push_back({static_cast<float>(i + 1), 0.0f});
  }
  body.storage.v = std::move(f);
  body.adjacency.resize(n);
  return body;
}

// Encodes without any check, so broken bodies can be written.
inline std::string object_of(const VectorGraphBody& body) { return *encode_vector_graph(body); }

inline std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace korvel::testing
