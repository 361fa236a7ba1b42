// The label-index sidecar of a node SST: for each label id present, the ids
// of the nodes that carry it, so label reads can skip SSTs without the
// label. Also the object name of the node-locator sidecar.
//
// Body (compact binary record): label count u64, then per label in
// ascending id order: label id u32, node count u64, the node ids (16 raw
// bytes each, in input order).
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
#include "korvel/core/result.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/sidecar_descriptors.h"
#include "korvel/storage/objstore/paths.h"
#include "korvel/storage/sst/paged_index/builder.h"

namespace korvel::sidecars {

// The fixed sizes of the body: the label count, and per label its id and
// node count before the ids.
inline constexpr uint64_t kLabelIndexHeadSize = 8;
inline constexpr uint64_t kLabelSectionHeadSize = 12;
inline constexpr uint64_t kLabelPostingSize = 16;

// Appends the 16 bytes of a node id, without a length, to a record body
// (a compact_binary SizeCounter or Writer).
template <class Sink>
void encode_node_id(Sink& sink, const NodeId& id) {
  sink.put_node_id_array(id);
}

// What the flush uploads and records for one label index. The descriptor's
// path is relative (sst/level<L>/<name>); per-label counts ascend by id.
struct LabelIndexSidecar {
  LabelIndexDescriptor descriptor;
  std::string object_path;
  Bytes body;
};

// Nothing for an empty map.
Result<std::optional<LabelIndexSidecar>, StorageError> build_label_index(
    const std::map<uint32_t, std::vector<NodeId>>& labels, const NamespacePaths& paths,
    uint32_t level, const Uuid& sst_id);

// Where the section of `label_id` lies in the body the descriptor records,
// from its per-label counts alone: none when the label has no entry, or the
// counts do not add up to the recorded size (the reader then reads the SST).
std::optional<std::pair<uint64_t, uint64_t>> label_section_range(const LabelIndexDescriptor& descriptor,
                                                                 uint32_t label_id);

// The node ids of one section read from that range, after checking that it
// names `label_id` with `count` ids and is exactly that long; Invariant
// "label index section ..." otherwise.
Result<std::vector<NodeId>, StorageError> decode_label_section(std::span<const uint8_t> section,
                                                               uint32_t label_id, uint64_t count);

struct NodeLocatorSidecar {
  std::string relative_path;
  std::string object_path;
  NodeLocatorParts index;
};

// Names a finished node-locator index "<sst id>-nodes.nloc2".
NodeLocatorSidecar node_locator_sidecar(const NamespacePaths& paths, uint32_t level,
                                        const Uuid& sst_id, NodeLocatorParts index);

}  // namespace korvel::sidecars
