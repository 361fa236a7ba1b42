// Which node SSTs may hold a label, and which sidecar of an SST serves a
// lookup of string values of one property within a label.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/manifest/sst_descriptor.h"

namespace korvel::read {

// Whether SST `position` of `manifest` may hold nodes of `label`: its scope
// decides when it has one, else its label index's non-zero counts; with
// neither it may hold anything.
bool sst_covers_label(const Manifest& manifest, size_t position, std::string_view label);

struct SidecarAbsent {};
using PropertySidecarChoice = std::variant<SidecarAbsent, const UniquePropertyIndexDescriptor*,
                                           const EqualityIndexDescriptor*>;

// The unique index of `property` on an SST scoped to `label`; else the first
// equality index of `property` complete for mixed types; else absent.
PropertySidecarChoice sst_property_sidecar(const SstDescriptor& sst, std::string_view label,
                                           std::string_view property);

// The first equality index of `property` complete for mixed types, or null.
const EqualityIndexDescriptor* complete_equality_sidecar(const SstDescriptor& sst,
                                                         std::string_view property);

// Whether every listed SST has a complete equality index of `property`
// (unique indexes do not count); true for no SST.
bool all_ssts_have_sidecar(const Manifest& manifest, std::span<const size_t> positions,
                           std::string_view property);

}  // namespace korvel::read
