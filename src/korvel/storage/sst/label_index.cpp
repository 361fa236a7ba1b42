#include "korvel/storage/sst/label_index.h"

#include "korvel/storage/wal/compact_binary.h"

namespace korvel::sidecars {

Result<std::optional<LabelIndexSidecar>, StorageError> build_label_index(
    const std::map<uint32_t, std::vector<NodeId>>& labels, const NamespacePaths& paths,
    uint32_t level, const Uuid& sst_id) {
  if (labels.empty()) return std::nullopt;
  LabelIndexSidecar out;
  LabelIndexDescriptor& d = out.descriptor;
  d.per_label_counts.reserve(labels.size());
  for (const auto& [label, ids] : labels) {
    d.per_label_counts.emplace_back(label, ids.size());
    d.posting_count += ids.size();
  }
  d.label_count = labels.size();
  std::string body = compact_binary::encode([&](auto& sink) {
    sink.put_len(labels.size());
    for (const auto& [label, ids] : labels) {
      sink.put_u32(label);
      sink.put_len(ids.size());
      for (const NodeId& id : ids) encode_node_id(sink, id);
    }
  });
  d.size_bytes = body.size();
  out.body = Bytes(std::move(body));
  const std::string name = sst_file::label_index(sst_id);
  out.object_path = paths.sst_object(level, name);
  d.path = sst_descriptor_path(level, name);
  return out;
}

NodeLocatorSidecar node_locator_sidecar(const NamespacePaths& paths, uint32_t level,
                                        const Uuid& sst_id, NodeLocatorParts index) {
  const std::string name = sst_file::node_locator(sst_id);
  return NodeLocatorSidecar{sst_descriptor_path(level, name), paths.sst_object(level, name),
                            std::move(index)};
}

}  // namespace korvel::sidecars
