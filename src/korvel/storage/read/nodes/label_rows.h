// Label scans over node SSTs that hold several labels: the rows of one
// label found through the SST's label index instead of a read of every row,
// and the check that keeps such a partial read exact: a version of a node
// that another SST holds without the label, newer than the labelled one,
// still wins.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/sst_descriptor.h"
#include "korvel/storage/read/nodes/node_decode.h"

namespace korvel {
class Snapshot;
}  // namespace korvel

namespace korvel::read {

// A node SST holding more rows than this many times the label's rows in
// all SSTs is read for that label through its label index, or skipped when
// it holds none: checking the label's nodes against it then costs less than
// reading it.
inline constexpr uint64_t kLabelRowShare = 16;

// The most rows of `label` the node SSTs can hold: its counts in their label
// indexes, every row of an SST whose label index does not count labels.
uint64_t label_row_bound(const Snapshot& snapshot, std::string_view label);

// Whether a scan of a label with at most `bound` rows in the SSTs reads this
// SST partially (unscoped, with label counts, and large enough).
bool read_partially(const SstDescriptor& sst, uint64_t bound);

// Whether a scan of `label` reads some node SST partially and the SSTs it
// reads whole hold a small share of all node rows: a few fresh level-0 SSTs
// beside a large compacted one leave a small label's scan that small.
bool label_rows_sparse(const Snapshot& snapshot, std::string_view label);

// The ids (ascending) the SST's label index lists under `label`; none when
// it cannot tell (absent, inconsistent with its record, missing or
// damaged): the SST is then read whole.
Result<std::optional<std::vector<NodeId>>, StorageError> label_postings(const Snapshot& snapshot,
                                                                       const SstDescriptor& sst,
                                                                       std::string_view label,
                                                                       const ReadContext* ctx);

// The SST's versions of `ids` (ascending), in id order; with `keep`
// (sorted, distinct) the records carry only those properties.
Result<NodeVersionRun, StorageError> sst_version_run(const Snapshot& snapshot, const SstDescriptor& sst,
                                                     std::span<const NodeId> ids,
                                                     const std::vector<std::string>* keep, const ReadContext* ctx);

// A label's rows in one SST, found through its label index: the ids it
// lists (ascending) and their versions there.
struct SstLabelRows {
  std::vector<NodeId> ids;
  NodeVersionRun run;
};

// A label of at most this many rows in an SST keeps them in the cache,
// whole: scans of it that keep coming then read nothing.
inline constexpr size_t kCachedLabelRows = 4096;

// The label's rows of the SST (with `keep`, the records carry only those
// properties); none when its label index cannot tell (the SST is then read
// whole).
Result<std::optional<SstLabelRows>, StorageError> sst_label_rows(const Snapshot& snapshot, const SstDescriptor& sst,
                                                                 std::string_view label,
                                                                 const std::vector<std::string>* keep,
                                                                 const ReadContext* ctx);

// An SST a labelled scan read for the label's rows alone (`read`: the ids
// it took from there, ascending), or not at all (`read` empty).
struct PartialSst {
  size_t position = 0;
  std::vector<NodeId> read;
};

// Replaces every version of `versions` carrying `label` by the newer one an
// SST of `partial` holds, where it holds one: a newer version without the
// label may sit there unseen. An id the scan took from an SST is not looked
// up there again: an SST holds one version of an id.
Result<void, StorageError> apply_newer_versions(const Snapshot& snapshot, std::span<const PartialSst> partial,
                                                std::string_view label, NodeVersionRun& versions,
                                                const std::vector<std::string>* keep, const ReadContext* ctx);

}  // namespace korvel::read
