// Reads of the unique and equality property sidecars of node SSTs: the
// values or keys a lookup asks for, from the paged copy, the paged main
// object or the whole-map form (decoded once and kept in the property-sidecar
// cache). Sidecar answers are candidates; callers re-check the nodes.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "korvel/core/node_id.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/sidecar_descriptors.h"
#include "korvel/storage/sst/paged_index/lookup.h"

namespace korvel {
class Snapshot;
}  // namespace korvel

namespace korvel::read {

// The requested strings (any order, repeats allowed) that the SST's unique
// sidecar holds, with their node ids. An unusable paged copy falls back to
// the main object; a "paged_v1" main object whose key count disagrees with
// the manifest is Invariant "paged unique entry count mismatch: manifest {},
// header {}".
Result<std::shared_ptr<const UniqueSidecarMap>, StorageError> fetch_paged_unique_values(
    const Snapshot& snapshot, const UniquePropertyIndexDescriptor& descriptor,
    std::span<const std::string> requested, const ReadContext* ctx = nullptr);

// Candidate node ids per requested string value.
using ValueCandidates = std::map<std::string, std::set<NodeId>, std::less<>>;

// Adds to each candidate the ids that the SST's equality sidecar lists for
// its value (a string's key is its own bytes); false when the sidecar is
// unusable, so that the caller answers from the data instead.
Result<bool, StorageError> add_equality_candidates(const Snapshot& snapshot,
                                                   const EqualityIndexDescriptor& descriptor,
                                                   std::span<const std::string> keys,
                                                   ValueCandidates& cands, const ReadContext* ctx);

// The whole-map unique sidecar the descriptor names; Corrupted at its key
// when the bytes differ from the digest the descriptor records.
Result<std::shared_ptr<const UniqueSidecarMap>, StorageError> fetch_unique_sidecar(
    const Snapshot& snapshot, const UniquePropertyIndexDescriptor& descriptor);

// The requested keys (sorted, distinct) that the SST's equality sidecar
// holds, with their full postings; "paged equality entry count mismatch:
// manifest {}, header {}" for a disagreeing "paged_v1" main object.
Result<std::shared_ptr<const EqualitySidecarMap>, StorageError> fetch_paged_equality_postings(
    const Snapshot& snapshot, const EqualityIndexDescriptor& descriptor,
    std::span<const std::string> keys, const ReadContext* ctx = nullptr);

// The ids the SST's equality sidecar lists under its keys within `range`,
// key by key in key order; `over` (and no id) once they would be more than
// `max_ids`. The same forms, fallbacks and count checks as
// fetch_paged_equality_postings. With `with_keys`, `keys` holds each id's
// key, in the same order.
struct EqualityRangeRead {
  std::vector<NodeId> ids;
  std::vector<std::string> keys;
  bool over = false;
};
Result<EqualityRangeRead, StorageError> fetch_equality_key_range(const Snapshot& snapshot,
                                                                const EqualityIndexDescriptor& descriptor,
                                                                const PagedKeyRange& range, uint64_t max_ids,
                                                                const ReadContext* ctx = nullptr,
                                                                bool with_keys = false);

// The whole compact-record equality sidecar the descriptor names, checked
// as fetch_unique_sidecar checks.
Result<std::shared_ptr<const EqualitySidecarMap>, StorageError> fetch_equality_sidecar(
    const Snapshot& snapshot, const EqualityIndexDescriptor& descriptor);

// Decoders of the whole-map bodies, for the fetches and their tests:
// Invariant naming the failed decode on any damage.
Result<UniqueSidecarMap, StorageError> decode_unique_sidecar(std::span<const uint8_t> body);
Result<EqualitySidecarMap, StorageError> decode_equality_sidecar(std::span<const uint8_t> body);

}  // namespace korvel::read
