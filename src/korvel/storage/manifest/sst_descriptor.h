// The catalog record of one immutable data object (node SST, edge SST,
// vector graph, full-text index): what it is, where it lies, what it covers,
// its statistics and its sidecars.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/json_error.h"
#include "korvel/core/result.h"
#include "korvel/core/rfc3339.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/manifest/catalog_json.h"
#include "korvel/storage/manifest/kind_stats.h"
#include "korvel/storage/manifest/sidecar_descriptors.h"
#include "korvel/storage/manifest/stats.h"

namespace korvel {

enum class SstKind : uint8_t { Nodes = 0, EdgesFwd = 1, EdgesInv = 2, VectorGraph = 3, TextIndex = 4 };
inline constexpr size_t kSstKindCount = 5;

// "Nodes", "EdgesFwd", "EdgesInv", "VectorGraph", "TextIndex".
const char* sst_kind_name(SstKind k);

// A 16-byte key (node id), ordered as unsigned bytes.
using SstKey = std::array<uint8_t, 16>;

struct SstDescriptor {
  Uuid id;
  SstKind kind = SstKind::Nodes;
  std::string scope;
  uint32_t level = 0;
  std::string path;  // relative to the namespace root
  uint64_t size_bytes = 0;
  uint64_t row_count = 0;
  UtcInstant created_at;
  SstKey min_key{};
  SstKey max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  std::vector<PropertyColumnStats> property_stats;
  KindSpecificStats kind_specific;
  std::optional<BloomDescriptor> bloom;
  std::vector<UniquePropertyIndexDescriptor> unique_property_indices;
  std::vector<EqualityIndexDescriptor> equality_property_indices;
  std::optional<LabelIndexDescriptor> label_index;
  std::optional<NodeLocatorDescriptor> node_locator;
  std::vector<PerLabelPropertyStat> per_label_property_stats;
  // XXH3-64 (seed 0) of the object's complete bytes, for objects that are
  // only ever read whole (full-text and vector-graph indexes). Absent for
  // other kinds and for objects written before it was recorded; written
  // only when present, and only in the object form.
  std::optional<uint64_t> xxh3;
  // The same object's XXH3-64 digests of equal parts (part_digests.h), so a
  // reader can check it on several threads; a reader that has them checks
  // them instead of `xxh3`. Recorded like `xxh3`.
  std::optional<std::vector<uint64_t>> xxh3_parts;
  // For a full-text index object with part digests: pairs (byte offset of a
  // term entry, its position among the terms), the object's first entry and
  // then the first entry starting in each later part, so a reader finds a
  // term by walking and checking only the parts around it. Recorded like
  // `xxh3`; a reader without it walks every entry.
  std::optional<std::vector<uint64_t>> term_directory;
  // For an edge SST: the XXH3-64 its trailer stores of its footer, whose
  // section table holds every section's digest, so that an intact SST of
  // the same size and key range put in its place is told apart at open.
  // Recorded like `xxh3`; absent for SSTs written before.
  std::optional<uint64_t> footer_xxh3;

  SstDescriptor clone() const { return *this; }
  friend bool operator==(const SstDescriptor&, const SstDescriptor&) = default;
};

namespace manifest {

inline bool sst_list_eq(const std::vector<SstDescriptor>& a, const std::vector<SstDescriptor>& b) {
  return a == b;
}

Result<void, JsonError> encode_sst_descriptor(std::string& out, const SstDescriptor& d);
Result<SstDescriptor, JsonError> decode_sst_descriptor(json::JsonReader& r);

// The 24-character base64 text of a key, as a JSON string.
void encode_sst_key(std::string& out, const SstKey& key);
Result<SstKey, JsonError> decode_sst_key(json::JsonReader& r);

}  // namespace manifest

namespace json {

struct SstKindSpellings {
  static constexpr std::string_view names[] = {"Nodes", "EdgesFwd", "EdgesInv", "VectorGraph",
                                               "TextIndex"};
  static constexpr std::string_view expecting = "enum SstKind";
};
template <>
struct Codec<SstKind> : EnumCodec<SstKind, SstKindSpellings> {};

// "kind":"<spelling>".
void write_sst_kind_field(std::string& out, SstKind k);
Result<SstKind, JsonError> read_sst_kind(JsonReader& r);

template <>
struct Codec<SstDescriptor> {
  static Result<void, JsonError> read(JsonReader& r, SstDescriptor& v);
  // Callers check that the descriptor encodes (encode_sst_descriptor) first.
  static void write(std::string& out, const SstDescriptor& v);
};

}  // namespace json

}  // namespace korvel
