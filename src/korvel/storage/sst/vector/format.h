// The vector-graph object: for one vector index, the node ids of its points,
// their stored vectors, the proximity graph over them with its entry point,
// and filter postings from simple property values to sets of points.
//
//   "KORVVG05" (in_place_format.h; the only form written)
//   "KORVVG04" VectorGraphBody          (read)
//   "KORVVG03" LegacyVectorGraphBodyV3  (read; no filters)
//
// Bodies use the compact binary record encoding: fixed-width little-endian
// numbers, u64 counts and string lengths, u32 variant indexes, node ids as 16
// raw bytes; nothing may follow the body. Validation of what a body says is
// VectorGraph::decode's job; this unit only moves bytes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/wal/compact_binary.h"

namespace korvel {

inline constexpr size_t kVectorGraphMagicSize = 8;
inline constexpr std::string_view kVectorGraphMagic = "KORVVG04";
inline constexpr std::string_view kLegacyVectorGraphMagic = "KORVVG03";

// The metric words of a body. The writer writes cosine, dot-mips or
// euclidean; readers also accept dot (a dot graph over unextended rows).
inline constexpr std::string_view kMetricCosine = "cosine";
inline constexpr std::string_view kMetricDot = "dot";
inline constexpr std::string_view kMetricDotMips = "dot-mips";
inline constexpr std::string_view kMetricEuclidean = "euclidean";

// The stored vector of each ordinal.
struct VectorStorage {
  struct F32 {
    std::vector<std::vector<float>> vectors;
    friend bool operator==(const F32&, const F32&) = default;
  };
  // Row i stands for codes[i] x scales[i].
  struct Int8 {
    std::vector<std::vector<int8_t>> codes;
    std::vector<float> scales;
    friend bool operator==(const Int8&, const Int8&) = default;
  };
  std::variant<F32, Int8> v;

  // The number of stored rows (code rows for Int8).
  size_t row_count() const;
  // Row r as floats: a copy, or code x scale per element in f32. r must be
  // below row_count() (and, for Int8, below the number of scales).
  std::vector<float> row_f32(uint32_t r) const;

  friend bool operator==(const VectorStorage&, const VectorStorage&) = default;
};

// The set of ordinals whose node has one property value: a strictly
// ascending list, or a bitmap in which bit j of word i stands for 64i + j.
struct FilterPosting {
  struct Sparse {
    std::vector<uint32_t> ordinals;
    friend bool operator==(const Sparse&, const Sparse&) = default;
  };
  struct Dense {
    std::vector<uint64_t> words;
    friend bool operator==(const Dense&, const Dense&) = default;
  };
  std::variant<Sparse, Dense> v;

  friend bool operator==(const FilterPosting&, const FilterPosting&) = default;
};

// Property name -> value key ("b:0", "b:1", "s:<text>") -> posting; both
// levels in byte order of their keys.
using FilterPostings = std::map<std::string, std::map<std::string, FilterPosting>>;

struct VectorGraphBody {
  uint32_t dim = 0;
  std::string metric;
  std::vector<NodeId> node_ids;
  VectorStorage storage;
  std::vector<std::vector<uint32_t>> adjacency;
  uint32_t entry = 0;
  FilterPostings filters;  // empty for a legacy body

  friend bool operator==(const VectorGraphBody&, const VectorGraphBody&) = default;
};

// The exact encoded length of "KORVVG04" followed by the body.
uint64_t vector_graph_object_size(const VectorGraphBody& body);
// "KORVVG04" followed by the body, in one allocation of the exact size. Fails
// (with the reason) only when that size cannot be addressed.
Result<std::string, std::string> encode_vector_graph(const VectorGraphBody& body);

// The body after its magic. Faults: input ending inside an element, a string
// that is not UTF-8, a storage or posting variant index other than 0 and 1,
// and bytes after the last element. A repeated map key replaces the earlier
// entry. No count reserves more than the bytes present could hold.
compact_binary::DecodeResult<VectorGraphBody> decode_vector_graph_body(
    std::span<const uint8_t> body);
compact_binary::DecodeResult<VectorGraphBody> decode_legacy_vector_graph_body(
    std::span<const uint8_t> body);

// The filter postings alone, as the body's last element encodes them; the
// in-place form keeps them in a section of their own.
std::string encode_filter_postings(const FilterPostings& filters);
compact_binary::DecodeResult<FilterPostings> decode_filter_postings(std::span<const uint8_t> bytes);

}  // namespace korvel
