// The unique and equality property-index sidecars of a node SST, built per
// indexed property in two forms: a plain form (the whole map as one compact
// binary record, ".bin") and, when every key fits a page entry, a paged form
// (".pidx") that readers search page by page. Keys are the callers' property
// key texts (scalar_v1 for equality indexes).
//
// Plain unique body: count u64, then per key in byte order: key (u64 length
// and UTF-8 bytes), node id (16 raw bytes). Plain equality body: count u64,
// then per key: key, node count u64, the node ids (16 raw bytes each).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/manifest/sidecar_descriptors.h"
#include "korvel/storage/objstore/paths.h"

namespace korvel::sidecars {

// The longest keys whose paged leaf entries fit a page: a unique entry
// takes key + 16 + 4 bytes, an equality entry key + 18.
inline constexpr size_t kMaxPagedUniqueKey = 4060;
inline constexpr size_t kMaxPagedEqualityKey = 4062;

// Whether a property of this type gets an equality sidecar and serves as
// a search filter: booleans and texts.
bool is_filter_type(const DataType& t);

// The union of every label's indexed or unique properties, each recorded
// as indexed and not unique, in byte order of the names.
LabelDef indexed_property_defs(const Schema& schema);

using UniqueMap = std::map<std::string, NodeId>;
using EqualityMap = std::map<std::string, std::vector<NodeId>>;

struct SidecarUpload {
  std::string object_path;
  Bytes body;
};

// Descriptors in input order (paths relative, sizes of the plain form);
// uploads with each plain form right before its paged form.
template <class Descriptor>
struct PropertyIndexBuild {
  std::vector<Descriptor> descriptors;
  std::vector<SidecarUpload> uploads;
};
using UniqueIndexBuild = PropertyIndexBuild<UniquePropertyIndexDescriptor>;
using EqualityIndexBuild = PropertyIndexBuild<EqualityIndexDescriptor>;

// Properties with an empty map are skipped.
Result<UniqueIndexBuild, StorageError> build_unique_index(
    const std::vector<std::pair<std::string, UniqueMap>>& properties, const NamespacePaths& paths,
    uint32_t level, const Uuid& sst_id, std::string_view scope);

// What a build saw of the nodes it listed in one equality index, for the
// descriptor's sole_label and typed_keys_exact.
struct EqualityFacts {
  std::optional<uint32_t> label;  // the labels of the first node, when it had one
  bool one_label = true;          // every node noted so far carried exactly `label`
  bool typed_keys_exact = true;
  bool keys_every_value = true;  // no node held a value without a key (null aside)

  // One listed node: its label ids and the value it is listed under.
  void note(std::span<const uint32_t> labels, const PropertyValue& value);
  // A node whose value has no key and so is not listed.
  void note_unkeyed(const PropertyValue& value);
};

// An empty map still gives an 8-byte plain body and an empty paged index.
// Keys are recorded as scalar_v1. `facts`, when given, holds one entry per
// property, in order.
Result<EqualityIndexBuild, StorageError> build_equality_index(
    const std::vector<std::pair<std::string, EqualityMap>>& properties,
    const NamespacePaths& paths, uint32_t level, const Uuid& sst_id, std::string_view scope,
    std::span<const EqualityFacts> facts = {});

}  // namespace korvel::sidecars
