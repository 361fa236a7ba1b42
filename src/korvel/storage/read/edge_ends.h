// The live edges of one type reduced to their two ends and, when asked, one
// stored property: the versions and the order of Snapshot::scan_edge_type
// without building any other property. The graph projections load through
// it; decoding every edge's property map cost them more than the rest of
// the load.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel {
class Snapshot;
}  // namespace korvel

namespace korvel::read {

// One live edge, in scan order; `property` is null when the edge lacks the
// asked property or none was asked.
using EdgeEndsVisitor =
    std::function<void(const NodeId& src, const NodeId& dst, const PropertyValue* property)>;

// The errors of Snapshot::scan_edge_type, except those of property values
// that are not read.
Result<void, StorageError> scan_edge_ends(const Snapshot& snapshot, std::string_view edge_type,
                                          std::optional<std::string_view> property,
                                          const ReadContext* ctx, const EdgeEndsVisitor& visit);

}  // namespace korvel::read
