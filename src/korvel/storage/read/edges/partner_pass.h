// The partners of many anchors from one sequential pass over the edge SSTs,
// for expansions from most of a label's nodes: one read front to back
// instead of a key search (and a bloom probe) per anchor.
#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <span>
#include <string_view>

#include "korvel/core/node_id.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/read/edges/edge_view.h"

namespace korvel {
class Snapshot;
}  // namespace korvel

namespace korvel::read {

// Hands each anchor (strictly ascending) that holds live edges of the type
// in `direction` its partners, ascending, as visit(anchor index, partners),
// in anchor order; `visit` returns false to stop. False, having visited
// nothing, when one pass cannot answer: edges of the type in the memtable or
// staged batch (they merge over the SSTs), or SSTs of the type and
// direction whose key ranges overlap (runs would need merging by LSN).
using AnchorPartnersSink = std::function<bool(size_t, std::span<const NodeId>)>;
Result<bool, StorageError> partners_in_one_pass(const Snapshot& snapshot, std::string_view edge_type,
                                                EdgeDirection direction, std::span<const NodeId> anchors,
                                                const ReadContext* ctx, const AnchorPartnersSink& visit);

// partners_in_one_pass cut at key rows into at most `max_parts` parts of
// about equal edge counts, each read on a thread of its own (one part when
// an SST is read by ranges rather than held): visit(part, anchor index,
// partners) is called concurrently for different parts, in anchor order
// within one, and each anchor in one part only. `visit` returning false
// stops its own part. The same anchors get the same partners whatever the
// number of parts.
using PartPartnersSink = std::function<bool(size_t, size_t, std::span<const NodeId>)>;
Result<bool, StorageError> partners_in_parts(const Snapshot& snapshot, std::string_view edge_type,
                                             EdgeDirection direction, std::span<const NodeId> anchors,
                                             const ReadContext* ctx, size_t max_parts, const PartPartnersSink& visit);

// How many edges of the type the SSTs hold in `direction`, where
// degrees_in_one_pass would answer and no SST holds a tombstone; none
// otherwise.
Result<std::optional<uint64_t>, StorageError> live_edge_total(const Snapshot& snapshot, std::string_view edge_type,
                                                              EdgeDirection direction);

// Adds to counts[i] how many live edges of the type anchors[i] (strictly
// ascending) holds in `direction`, from the SSTs' key ids and degrees
// alone, no partner read, the anchors cut into at most `max_parts` runs
// counted on threads of their own. False, having added nothing, where
// partners_in_one_pass declines, or an SST kept no degrees table.
Result<bool, StorageError> degrees_in_one_pass(const Snapshot& snapshot, std::string_view edge_type,
                                               EdgeDirection direction, std::span<const NodeId> anchors,
                                               std::span<uint64_t> counts, size_t max_parts = 1);

}  // namespace korvel::read
