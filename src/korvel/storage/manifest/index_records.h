// Small catalog records listed in the manifest: WAL segments to replay,
// vector and full-text index definitions, and what each search index was
// last built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/ann/vector_metric.h"
#include "korvel/core/json_error.h"
#include "korvel/core/result.h"
#include "korvel/storage/manifest/catalog_json.h"
#include "korvel/storage/manifest/sst_descriptor.h"

namespace korvel {

struct WalSegmentDescriptor {
  uint64_t seq = 0;
  std::string path;  // full object key of the segment
  uint64_t last_lsn = 0;
  std::optional<uint64_t> xxh3;  // XXH3-64 of the whole segment object
  friend bool operator==(const WalSegmentDescriptor&, const WalSegmentDescriptor&) = default;
};

enum class VectorQuantization : uint8_t { None = 0, Int8 = 1 };

const char* vector_metric_name(VectorMetric m);              // "cosine", "dot", "euclidean"
const char* vector_quantization_name(VectorQuantization q);  // "none", "int8"

struct VectorIndexDescriptor {
  std::string name;
  std::string label;
  std::string property;
  uint32_t dim = 0;
  VectorMetric metric = VectorMetric::Cosine;
  uint64_t r = 0;
  uint64_t l_build = 0;
  float alpha = 0.0f;  // must be finite to be stored
  VectorQuantization quantization = VectorQuantization::None;
  friend bool operator==(const VectorIndexDescriptor&, const VectorIndexDescriptor&) = default;
};

struct TextIndexDescriptor {
  std::string name;
  std::string label;
  std::vector<std::string> properties;

  // The definition with its properties sorted in byte order and deduplicated.
  static TextIndexDescriptor make(std::string name, std::string label,
                                  std::vector<std::string> properties);
  // Same label and the same set of property names.
  bool same_target(std::string_view label, const std::vector<std::string>& properties) const;

  friend bool operator==(const TextIndexDescriptor&, const TextIndexDescriptor&) = default;
};

struct SearchIndexBuildState {
  SstKind kind = SstKind::VectorGraph;
  std::string name;
  std::string catalog_signature;
  uint64_t max_node_lsn = 0;
  friend bool operator==(const SearchIndexBuildState&, const SearchIndexBuildState&) = default;
};

namespace manifest {

inline bool vector_index_list_eq(const std::vector<VectorIndexDescriptor>& a,
                                 const std::vector<VectorIndexDescriptor>& b) {
  return a == b;
}
inline bool text_index_list_eq(const std::vector<TextIndexDescriptor>& a,
                               const std::vector<TextIndexDescriptor>& b) {
  return a == b;
}
inline bool search_index_build_list_eq(const std::vector<SearchIndexBuildState>& a,
                                       const std::vector<SearchIndexBuildState>& b) {
  return a == b;
}
inline std::vector<TextIndexDescriptor> clone_text_index_list(
    const std::vector<TextIndexDescriptor>& l) {
  return l;
}
inline std::vector<VectorIndexDescriptor> clone_vector_index_list(
    const std::vector<VectorIndexDescriptor>& l) {
  return l;
}

void encode_wal_segment_descriptor(std::string& out, const WalSegmentDescriptor& d);
// Fails when alpha is not finite: the stored form would not read back.
Result<void, JsonError> encode_vector_index_descriptor(std::string& out,
                                                       const VectorIndexDescriptor& d);
void encode_text_index_descriptor(std::string& out, const TextIndexDescriptor& d);
void encode_search_index_build_state(std::string& out, const SearchIndexBuildState& s);

Result<std::vector<WalSegmentDescriptor>, JsonError> decode_wal_segments(json::JsonReader& r);
Result<std::vector<VectorIndexDescriptor>, JsonError> decode_vector_indexes(json::JsonReader& r);
Result<std::vector<TextIndexDescriptor>, JsonError> decode_text_indexes(json::JsonReader& r);
Result<std::vector<SearchIndexBuildState>, JsonError> decode_search_index_builds(json::JsonReader& r);

// Fails when alpha is not finite: such a definition has no stored form that
// reads back, so it must never reach a manifest.
Result<void, JsonError> check_storable(const VectorIndexDescriptor& d);

}  // namespace manifest

namespace json {
KORVEL_DECLARE_CATALOG_CODEC(WalSegmentDescriptor)
KORVEL_DECLARE_CATALOG_CODEC(VectorIndexDescriptor)
KORVEL_DECLARE_CATALOG_CODEC(TextIndexDescriptor)
KORVEL_DECLARE_CATALOG_CODEC(SearchIndexBuildState)
}  // namespace json

}  // namespace korvel
