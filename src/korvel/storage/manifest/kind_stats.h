// Kind-specific statistics of an SST descriptor: tombstones of node SSTs,
// key counts and the degree histogram of edge SSTs, the build parameters of
// a vector graph and the counts of a full-text index.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "korvel/core/json_error.h"
#include "korvel/core/result.h"
#include "korvel/storage/manifest/catalog_json.h"

namespace korvel {

// Bucket i counts the keys whose degree d has floor(log2 d) == i.
struct DegreeHistogram {
  static constexpr size_t kBuckets = 64;
  std::array<uint32_t, kBuckets> counts{};
  uint64_t max_degree = 0;
  uint64_t sum_degree = 0;

  // Records one finished key with `degree` entries; a degree of 0 records
  // nothing. Counts and the sum saturate instead of wrapping.
  void record_key(uint64_t degree);

  friend bool operator==(const DegreeHistogram&, const DegreeHistogram&) = default;
};

struct NodesStats {
  uint64_t tombstone_count = 0;
  friend bool operator==(const NodesStats&, const NodesStats&) = default;
};
struct EdgesStats {
  uint64_t key_count = 0;
  uint64_t tombstone_count = 0;
  DegreeHistogram degree_histogram;
  friend bool operator==(const EdgesStats&, const EdgesStats&) = default;
};
struct VectorGraphStats {
  uint32_t dim = 0;
  std::string metric;
  uint64_t point_count = 0;
  uint64_t r = 0;
  uint64_t l_build = 0;
  float alpha = 0.0f;  // must be finite to be stored
  uint32_t entry_medoid = 0;
  friend bool operator==(const VectorGraphStats&, const VectorGraphStats&) = default;
};
struct TextIndexStats {
  uint64_t doc_count = 0;
  uint64_t term_count = 0;
  uint64_t total_len = 0;
  friend bool operator==(const TextIndexStats&, const TextIndexStats&) = default;
};

// The statistics of an SST's kind: Nodes for node SSTs, Edges for forward
// and inverse edge SSTs, VectorGraph and TextIndex for index objects.
struct KindSpecificStats {
  using Nodes = NodesStats;
  using Edges = EdgesStats;
  using VectorGraph = VectorGraphStats;
  using TextIndex = TextIndexStats;

  std::variant<Nodes, Edges, VectorGraph, TextIndex> v;

  friend bool operator==(const KindSpecificStats&, const KindSpecificStats&) = default;
};

namespace manifest {

// Fails for a vector graph whose alpha is not finite: such a record has no
// stored form that reads back, so it must never reach a manifest.
Result<void, JsonError> check_storable(const KindSpecificStats& s);
// Fails as check_storable does.
Result<void, JsonError> encode_kind_specific_stats(std::string& out, const KindSpecificStats& s);
Result<KindSpecificStats, JsonError> decode_kind_specific_stats(json::JsonReader& r);
// Both read from a value that decode_kind_specific_stats kept aside.
Result<DegreeHistogram, JsonError> decode_degree_histogram(json::JsonReader& r);
Result<std::array<uint32_t, DegreeHistogram::kBuckets>, JsonError> decode_degree_counts(
    json::JsonReader& r);

}  // namespace manifest

namespace json {
template <>
struct Codec<KindSpecificStats> {
  static Result<void, JsonError> read(JsonReader& r, KindSpecificStats& v);
  // Callers check that the record encodes (encode_kind_specific_stats) first.
  static void write(std::string& out, const KindSpecificStats& v);
};
}  // namespace json

}  // namespace korvel
