// Which node SSTs may hold a label, and which sidecar of an SST serves a
// lookup of string values of one property within a label.
#pragma once

#include <cstddef>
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

}  // namespace korvel::read
