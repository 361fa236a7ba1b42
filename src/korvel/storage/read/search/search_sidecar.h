// The services that full-text and vector search share before they trust a
// stored index object: which SSTs carry an index, whether node SSTs newer
// than the index may hold nodes it missed (decided from the manifest
// alone), and the fetch and existence probe of an index object, where a
// missing object is an answer rather than an error.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/bytes.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_state.h"

namespace korvel {

class Snapshot;
struct VectorGraphSource;

namespace read {

// Positions, in the manifest's SST list, of the SSTs of `kind` whose scope
// is `name`; nullopt when there are none.
std::optional<std::span<const size_t>> find_by_id_and_name(const ManifestIndex& index, SstKind kind,
                                                           std::string_view name);

// True when the index `name` of `kind` (VectorGraph or TextIndex) may miss
// node changes: without index SSTs, as soon as a node SST exists; else when a
// node SST newer than the oldest index SST may hold nodes of the index's
// label inside or beside the index's key range.
bool search_index_stale(const ManifestState& state, std::string_view name, SstKind kind);

// The key that names an index object in messages: the namespace root, "/",
// the descriptor's path.
std::string search_object_key(const Snapshot& snapshot, const SstDescriptor& descriptor);

// The object's bytes through the SST-bytes cache; nothing when it is
// missing, a precondition failed, the read reports it corrupt, or its bytes
// differ from the digest the descriptor records. Timeout when the read's
// deadline has passed.
Result<std::optional<Bytes>, StorageError> fetch_sidecar_bytes_cached(const Snapshot& snapshot,
                                                                      const SstDescriptor& descriptor,
                                                                      const ReadContext* ctx);

// An index object for reading in place: a read-only map of the store's own
// file when the store keeps one (the page cache holds it, not the process),
// else the bytes as fetch_sidecar_bytes_cached gives them.
struct SidecarObject {
  Bytes bytes;
  bool mapped = false;
};
// Nothing and errors as for fetch_sidecar_bytes_cached. A mapped object
// that starts with `self_checked_magic` (when not empty) is not checked
// against the descriptor's digest: it carries digests of its own, which its
// reader checks as it reads. `decode`, when given, runs on the bytes once:
// on a mapped object while other threads check its digest (a decoder that
// bounds every read may see damaged bytes; the answer is then still
// nothing), else after the check; its flag is false for a self-checked
// object, whose digests the decoder must check.
Result<std::optional<SidecarObject>, StorageError> fetch_sidecar_object(
    const Snapshot& snapshot, const SstDescriptor& descriptor, const ReadContext* ctx,
    std::string_view self_checked_magic = {},
    const std::function<void(const Bytes&, bool fetch_checks)>& decode = {});

// Whether the object exists, by a metadata request. The key is built by the
// same resolver that named the object at upload, so names with "/", "%",
// ".." or non-ASCII text are found. Timeout before touching the store when
// the deadline has passed.
Result<bool, StorageError> sidecar_object_exists(const Snapshot& snapshot,
                                                 const SstDescriptor& descriptor,
                                                 const ReadContext* ctx);

// What VectorGraph::load needs of a snapshot: its cache set and key root and
// the fetch and probe above. The source refers to `snapshot` and `ctx`,
// which must outlive it.
VectorGraphSource vector_graph_source(const Snapshot& snapshot, const ReadContext* ctx);

}  // namespace read
}  // namespace korvel
