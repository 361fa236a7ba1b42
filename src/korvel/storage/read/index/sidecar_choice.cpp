/*
 * Decides from manifest data alone which SSTs matter to a label and which of their indexes can
 * serve a property. Doubt about coverage resolves to "may hold", because a needless read costs
 * time while a skipped SST would lose nodes.
 */
#include "korvel/storage/read/index/sidecar_choice.h"

namespace korvel::read {

bool sst_covers_label(const Manifest& manifest, size_t position, std::string_view label) {
  const SstDescriptor& d = manifest.ssts.at(position);
  if (!d.scope.empty()) return d.scope == label;
  if (!d.label_index || d.label_index->per_label_counts.empty()) return true;
  // Counts that do not agree with the row count or dictionary prove nothing, so the SST stays in.
  if (!label_counts_consistent(*d.label_index, d.row_count, manifest.label_dict.names().size())) return true;
  const std::optional<uint32_t> id = manifest.label_dict.id_of(label);
  if (!id) return false;
  for (const auto& [label_id, count] : d.label_index->per_label_counts) {
    // A listed label with a count of zero does not make the SST a candidate.
    if (label_id == *id && count != 0) return true;
  }
  return false;
}

PropertySidecarChoice sst_property_sidecar(const SstDescriptor& sst, std::string_view label,
                                           std::string_view property) {
  if (!sst.scope.empty() && sst.scope == label) {
    for (const UniquePropertyIndexDescriptor& u : sst.unique_property_indices) {
      if (u.property == property) return &u;
    }
  }
  // Every string has a scalar_v1 key (the string itself), so both key
  // encodings serve string lookups.
  if (const EqualityIndexDescriptor* e = complete_equality_sidecar(sst, property)) return e;
  return SidecarAbsent{};
}

const EqualityIndexDescriptor* complete_equality_sidecar(const SstDescriptor& sst,
                                                         std::string_view property) {
  for (const EqualityIndexDescriptor& e : sst.equality_property_indices) {
    // An index not complete for mixed types is passed over, as its silence about a value would not
    // prove absence.
    if (e.property == property && e.mixed_type_complete) return &e;
  }
  return nullptr;
}

bool all_ssts_have_sidecar(const Manifest& manifest, std::span<const size_t> positions,
                           std::string_view property) {
  for (size_t pos : positions) {
    if (!complete_equality_sidecar(manifest.ssts.at(pos), property)) return false;
  }
  return true;
}

}  // namespace korvel::read
