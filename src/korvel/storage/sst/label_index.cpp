/*
 * Builds the body and descriptor of a label index and reads single sections back out of it.
 * build_label_index writes one section per label and records the id count of each in the
 * descriptor. A reader passes that descriptor to label_section_range to learn which bytes to
 * fetch, then gives those bytes to decode_label_section, which checks them against the expected
 * label and count.
 */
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
  // The map iterates in ascending label order and the body below is written by the same walk, so
  // per_label_counts lists the sections in stored order. label_section_range depends on that.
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

std::optional<std::pair<uint64_t, uint64_t>> label_section_range(const LabelIndexDescriptor& d,
                                                                 uint32_t label_id) {
  if (d.per_label_counts.size() != d.label_count) return std::nullopt;
  // Every count is bounded by the recorded size before it moves an offset.
  const uint64_t most = d.size_bytes / kLabelPostingSize;
  // Sections lie back to back after the head. With 2 ids for the first label and 1 for the second,
  // the size is 8 + 44 + 28 = 80 and the second label's range is 52 to 80.
  uint64_t at = kLabelIndexHeadSize;
  std::optional<std::pair<uint64_t, uint64_t>> found;
  for (const auto& [id, count] : d.per_label_counts) {
    if (count > most) return std::nullopt;
    const uint64_t length = kLabelSectionHeadSize + count * kLabelPostingSize;
    if (length > d.size_bytes || at > d.size_bytes - length) return std::nullopt;
    // The walk goes on after a match, since the range is returned only if the total comes out at
    // size_bytes.
    if (id == label_id) found.emplace(at, at + length);
    at += length;
  }
  if (at != d.size_bytes) return std::nullopt;
  return found;
}

Result<std::vector<NodeId>, StorageError> decode_label_section(std::span<const uint8_t> section,
                                                               uint32_t label_id, uint64_t count) {
  // The minimum size is tested first so the subtraction cannot wrap, and ids are counted by
  // division so a huge count cannot overflow a product.
  if (section.size() < kLabelSectionHeadSize || (section.size() - kLabelSectionHeadSize) / kLabelPostingSize != count ||
      (section.size() - kLabelSectionHeadSize) % kLabelPostingSize != 0) {
    return unexpected(StorageError::invariant("label index section of " + std::to_string(section.size()) +
                                              " bytes does not hold " + std::to_string(count) + " ids"));
  }
  compact_binary::Reader r(section);
  const auto id = r.u32();
  const auto n = r.u64();
  if (!id || !n || *id != label_id || *n != count) {
    return unexpected(StorageError::invariant("label index section does not name label " +
                                              std::to_string(label_id) + " with " + std::to_string(count) + " ids"));
  }
  std::vector<NodeId> ids;
  ids.reserve(static_cast<size_t>(count));
  // The length check leaves 16 bytes for each of the count ids, so each read is dereferenced
  // without a test.
  for (uint64_t i = 0; i < count; ++i) ids.push_back(*r.node_id_array());
  return ids;
}

NodeLocatorSidecar node_locator_sidecar(const NamespacePaths& paths, uint32_t level,
                                        const Uuid& sst_id, NodeLocatorParts index) {
  const std::string name = sst_file::node_locator(sst_id);
  return NodeLocatorSidecar{sst_descriptor_path(level, name), paths.sst_object(level, name),
                            std::move(index)};
}

}  // namespace korvel::sidecars
