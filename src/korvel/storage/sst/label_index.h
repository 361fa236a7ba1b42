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

struct NodeLocatorSidecar {
  std::string relative_path;
  std::string object_path;
  NodeLocatorParts index;
};

// Names a finished node-locator index "<sst id>-nodes.nloc2".
NodeLocatorSidecar node_locator_sidecar(const NamespacePaths& paths, uint32_t level,
                                        const Uuid& sst_id, NodeLocatorParts index);

}  // namespace korvel::sidecars
