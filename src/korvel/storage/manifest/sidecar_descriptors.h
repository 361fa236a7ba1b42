// Catalog records of the sidecar objects of an SST: bloom filter, unique and
// equality property indexes with their paged companions, label index and
// node locator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/json_error.h"
#include "korvel/core/result.h"
#include "korvel/storage/manifest/catalog_json.h"

namespace korvel {

enum class PropertyIndexFormat : uint8_t {
  // Stored as "compact_v0": the object is one compact binary record. The
  // spelling is part of every manifest and must never change.
  CompactV0 = 0,
  PagedV1 = 1,  // "paged_v1": the object is itself a paged index
};

enum class EqualityKeyEncoding : uint8_t {
  StringV0 = 0,  // "string_v0"
  ScalarV1 = 1,  // "scalar_v1"
};

const char* property_index_format_name(PropertyIndexFormat f);
const char* equality_key_encoding_name(EqualityKeyEncoding e);

struct BloomDescriptor {
  std::string path;
  uint32_t size_bytes = 0;
  uint64_t key_count = 0;
  uint8_t bits_per_key = 0;
  uint32_t block_count = 0;
  uint64_t xxhash3_64 = 0;
  friend bool operator==(const BloomDescriptor&, const BloomDescriptor&) = default;
};

struct PagedPropertyIndexDescriptor {
  std::string path;
  uint64_t size_bytes = 0;
  friend bool operator==(const PagedPropertyIndexDescriptor&,
                         const PagedPropertyIndexDescriptor&) = default;
};

struct UniquePropertyIndexDescriptor {
  std::string property;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t entry_count = 0;
  PropertyIndexFormat format = PropertyIndexFormat::CompactV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;
  // XXH3-64 (seed 0) of the plain form's bytes, which carry no checksum of
  // their own; absent for sidecars written before it was recorded, and
  // written only when present.
  std::optional<uint64_t> xxh3;
  friend bool operator==(const UniquePropertyIndexDescriptor&,
                         const UniquePropertyIndexDescriptor&) = default;
};

struct EqualityIndexDescriptor {
  std::string property;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t distinct_values = 0;
  EqualityKeyEncoding key_encoding = EqualityKeyEncoding::StringV0;
  bool mixed_type_complete = false;
  PropertyIndexFormat format = PropertyIndexFormat::CompactV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;
  // The sidecar keys every value that has a "scalar_v1" key (numbers, dates,
  // bytes), not only strings and booleans; sidecars written before lack it.
  bool scalar_keys_complete = false;
  // Facts of the build that let a read answer from the keys alone: the one
  // label (by id) that every listed node carries and no other, and whether
  // no listed text has the form of another kind's key ("i:..." and the
  // like), so that each key names its value. Sidecars written before lack
  // both and are read through the nodes.
  std::optional<uint32_t> sole_label;
  bool typed_keys_exact = false;
  // Whether every value of the property in the SST, null aside, has a key
  // and is listed: none is NaN, a list, a map or a vector. Absent for
  // sidecars written before it was recorded, and then written not at all.
  std::optional<bool> keys_every_value;
  // As for the unique index: the plain form's XXH3-64, when recorded.
  std::optional<uint64_t> xxh3;
  friend bool operator==(const EqualityIndexDescriptor&, const EqualityIndexDescriptor&) = default;
};

struct LabelIndexDescriptor {
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t label_count = 0;
  uint64_t posting_count = 0;
  std::vector<std::pair<uint32_t, uint64_t>> per_label_counts;  // (label id, postings)
  friend bool operator==(const LabelIndexDescriptor&, const LabelIndexDescriptor&) = default;
};

// Whether a label index's per-label counts agree with themselves, with the
// SST's rows and with the namespace's label dictionary. The manifest body
// carries no digest: counts that disagree are damage, and a reader that
// skipped an SST on their word would drop its rows from the answer.
bool label_counts_consistent(const LabelIndexDescriptor& index, uint64_t rows, size_t dictionary_size);

struct NodeLocatorDescriptor {
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t entry_count = 0;
  friend bool operator==(const NodeLocatorDescriptor&, const NodeLocatorDescriptor&) = default;
};

namespace manifest {

void encode_bloom_descriptor(std::string& out, const BloomDescriptor& d);
void encode_unique_property_index(std::string& out, const UniquePropertyIndexDescriptor& d);
void encode_equality_index(std::string& out, const EqualityIndexDescriptor& d);
void encode_label_index_descriptor(std::string& out, const LabelIndexDescriptor& d);
void encode_node_locator_descriptor(std::string& out, const NodeLocatorDescriptor& d);

// The optional records read null as absent.
Result<std::optional<BloomDescriptor>, JsonError> decode_bloom_descriptor(json::JsonReader& r);
Result<std::vector<UniquePropertyIndexDescriptor>, JsonError> decode_unique_property_indices(
    json::JsonReader& r);
Result<std::vector<EqualityIndexDescriptor>, JsonError> decode_equality_property_indices(
    json::JsonReader& r);
Result<std::optional<LabelIndexDescriptor>, JsonError> decode_label_index_descriptor(
    json::JsonReader& r);
Result<std::optional<NodeLocatorDescriptor>, JsonError> decode_node_locator_descriptor(
    json::JsonReader& r);

}  // namespace manifest

namespace json {
KORVEL_DECLARE_CATALOG_CODEC(BloomDescriptor)
KORVEL_DECLARE_CATALOG_CODEC(UniquePropertyIndexDescriptor)
KORVEL_DECLARE_CATALOG_CODEC(EqualityIndexDescriptor)
KORVEL_DECLARE_CATALOG_CODEC(LabelIndexDescriptor)
KORVEL_DECLARE_CATALOG_CODEC(NodeLocatorDescriptor)
}  // namespace json

}  // namespace korvel
