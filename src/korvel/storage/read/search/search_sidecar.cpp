/*
 * Judges from the manifest whether a search index still covers the node SSTs, and reads index
 * objects from the store. Staleness needs no object read: it compares LSNs, labels and key ranges.
 * The fetch functions share one convention: an absent or unreadable object gives an empty
 * optional, while other failures stay errors. vector_graph_source packs these reads into callbacks
 * bound to one snapshot, which must outlive the source along with the read context.
 */
#include "korvel/storage/read/search/search_sidecar.h"

#include <algorithm>
#include <limits>

#include "korvel/core/hash.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/part_digests.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/vector/graph.h"
#include "korvel/storage/sst/vector/in_place_format.h"

namespace korvel::read {

namespace {

const std::string* index_label(const Manifest& manifest, std::string_view name, SstKind kind) {
  if (kind == SstKind::VectorGraph) {
    for (const auto& v : manifest.vector_indexes) {
      if (v.name == name) return &v.label;
    }
  } else {
    for (const auto& t : manifest.text_indexes) {
      if (t.name == name) return &t.label;
    }
  }
  return nullptr;
}

bool has_node_sst(const Manifest& manifest) {
  return std::any_of(manifest.ssts.begin(), manifest.ssts.end(),
                     [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; });
}

// Whether node SST q may hold a node beside the index SSTs older than it:
// their closed key ranges meet, or either range is malformed.
bool range_test_stale(const SstDescriptor& q, std::span<const SstDescriptor* const> index_ssts) {
  for (const SstDescriptor* r : index_ssts) {
    if (r->max_lsn >= q.max_lsn) continue;
    // A malformed range cannot prove that the two SSTs are disjoint, so it counts as an overlap.
    if (q.min_key > q.max_key || r->min_key > r->max_key) return true;
    // Both ends are inclusive: c..f and f..k meet at f, while a..b and f..k do not.
    if (q.min_key <= r->max_key && r->min_key <= q.max_key) return true;
  }
  return false;
}

// A miss, or an object the read itself judged unreadable, is no error here:
// the search declines instead.
bool is_absent(const StorageError& e) {
  if (const auto* os = e.get_if<ObjectStoreError>()) return os->is_not_found() || os->is_precondition();
  return e.is<StorageError::Corrupted>() || e.is<StorageError::Invariant>();
}

// Damaged bytes are an unreadable object, as one that does not decode: the
// caller scans instead of trusting them. Checked once per fetch, before the
// decode whose result the search-index cache keeps; the part digests, where
// recorded, on several threads, so a first search does not wait for one
// pass over every page of a large object.
bool matches_digest(const SstDescriptor& descriptor, const Bytes& bytes) {
  // Part digests take precedence over the whole-object digest. An object with neither recorded
  // passes unchecked.
  if (descriptor.xxh3_parts) return matches_xxh3_parts(bytes.span(), *descriptor.xxh3_parts);
  return !descriptor.xxh3 || xxh3_64(bytes.span()) == *descriptor.xxh3;
}

}  // namespace

std::optional<std::span<const size_t>> find_by_id_and_name(const ManifestIndex& index, SstKind kind,
                                                           std::string_view name) {
  const ScopeIndex* scope = index.scope_index(kind, name);
  // An empty scope is reported like a missing one, so a caller that gets a span can rely on at
  // least one position.
  if (scope == nullptr || scope->ordered.empty()) return std::nullopt;
  return std::span<const size_t>(scope->ordered);
}

// Errs towards stale: wherever the manifest cannot rule out that a newer node SST affects the
// index, the answer is true. False means each node SST newer than the oldest index SST was checked
// by label and by key range.
bool search_index_stale(const ManifestState& state, std::string_view name, SstKind kind) {
  const Manifest& manifest = state.manifest;
  const auto positions = find_by_id_and_name(*state.index, kind, name);
  // Without an index SST, any node SST is uncovered; with no node SSTs either, there is nothing to
  // miss.
  if (!positions) return has_node_sst(manifest);

  std::vector<const SstDescriptor*> index_ssts;
  index_ssts.reserve(positions->size());
  uint64_t w = std::numeric_limits<uint64_t>::max();
  for (size_t p : *positions) {
    // The manifest index only lists positions of its own SST list.
    if (p >= manifest.ssts.size()) return true;
    index_ssts.push_back(&manifest.ssts[p]);
    // `w` ends as the smallest max_lsn of the index SSTs. With index SSTs at 40 and 70 it is 40,
    // so a node SST at 55 is still examined, and range_test_stale compares it with the one at 40
    // only.
    w = std::min(w, manifest.ssts[p].max_lsn);
  }

  const std::string* label = index_label(manifest, name, kind);
  // Without an index definition there is no label to narrow by, so any node SST newer than `w`
  // makes the index stale.
  if (label == nullptr) {
    return std::any_of(manifest.ssts.begin(), manifest.ssts.end(), [&](const SstDescriptor& d) {
      return d.kind == SstKind::Nodes && d.max_lsn > w;
    });
  }
  const std::optional<uint32_t> label_id = manifest.label_dict.id_of(*label);

  for (const SstDescriptor& q : manifest.ssts) {
    if (q.kind != SstKind::Nodes || q.max_lsn <= w) continue;
    if (!q.scope.empty()) {
      if (q.scope == *label) return true;
    } else {
      // Missing or inconsistent counts cannot show that the label is absent from the SST, so it is
      // taken as present.
      if (!q.label_index || q.label_index->per_label_counts.empty()) return true;
      if (!label_counts_consistent(*q.label_index, q.row_count, manifest.label_dict.names().size())) return true;
      // A label the dictionary does not know has no id to look up in the counts, which leaves the
      // decision to the range test.
      if (label_id) {
        const auto& counts = q.label_index->per_label_counts;
        const bool holds_label = std::any_of(counts.begin(), counts.end(), [&](const auto& c) {
          return c.first == *label_id && c.second != 0;
        });
        if (holds_label) return true;
      }
    }
    // This runs even when the SST holds none of the label, because it could carry a newer version
    // of an indexed node that no longer has it.
    if (range_test_stale(q, index_ssts)) return true;
  }
  return false;
}

std::string search_object_key(const Snapshot& snapshot, const SstDescriptor& descriptor) {
  std::string key = snapshot.root();
  key += '/';
  key += descriptor.path;
  return key;
}

Result<std::optional<Bytes>, StorageError> fetch_sidecar_bytes_cached(const Snapshot& snapshot,
                                                                      const SstDescriptor& descriptor,
                                                                      const ReadContext* ctx) {
  auto bytes = snapshot.get_object_scoped(descriptor, ctx);
  if (bytes) {
    // A digest mismatch gives the same empty result as a missing object, so callers cannot tell
    // the two apart.
    if (!matches_digest(descriptor, *bytes)) return std::optional<Bytes>();
    return std::optional<Bytes>(std::move(*bytes));
  }
  if (is_absent(bytes.error())) return std::optional<Bytes>();
  return unexpected(std::move(bytes).error());
}

// `decode` may run on bytes that later fail their digest, so a caller must drop whatever it
// produced when the result is empty. Its flag is false only for a mapped object recognised by its
// magic, whose digest is not checked here.
Result<std::optional<SidecarObject>, StorageError> fetch_sidecar_object(
    const Snapshot& snapshot, const SstDescriptor& descriptor, const ReadContext* ctx,
    std::string_view self_checked_magic, const std::function<void(const Bytes&, bool)>& decode) {
  using Found = std::optional<SidecarObject>;
  if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
    return unexpected(StorageError(StorageError::Timeout{}));
  }
  auto object = snapshot.fetch_object_mapped(descriptor.path);
  if (!object) {
    if (is_absent(object.error())) return Found();
    return unexpected(std::move(object).error());
  }
  Bytes& bytes = object->bytes;
  if (object->mapped) {
    // The emptiness test matters because every object starts with an empty prefix; without it,
    // passing no magic would skip the digest for all mapped objects.
    const bool self_checked = !self_checked_magic.empty() && bytes.view().starts_with(self_checked_magic);
    bool intact = self_checked;
    if (self_checked) {
      if (decode) decode(bytes, false);
    } else {
      // Part 0 checks the digest while part 1 decodes. Without a decoder only part 0 is requested,
      // so the empty function is never called.
      run_parts(decode ? 2 : 1, [&](size_t part) {
        if (part == 0) intact = matches_digest(descriptor, bytes);
        else decode(bytes, true);
      });
    }
    if (!intact) return Found();
    return Found(SidecarObject{std::move(bytes), true});
  }
  // Bytes that are not mapped are checked before decoding, so here `decode` never sees an object
  // that failed its digest.
  if (!matches_digest(descriptor, bytes)) return Found();
  if (decode) decode(bytes, true);
  return Found(SidecarObject{std::move(bytes), false});
}

Result<bool, StorageError> sidecar_object_exists(const Snapshot& snapshot,
                                                 const SstDescriptor& descriptor,
                                                 const ReadContext* ctx) {
  if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
    return unexpected(StorageError(StorageError::Timeout{}));
  }
  // Only the object's metadata is requested, so true says nothing about whether its bytes match
  // the digest.
  auto meta = snapshot.store()->head(snapshot.paths().resolve_descriptor_path(descriptor.path));
  if (meta) return true;
  if (meta.error().is_not_found() || meta.error().is_precondition()) return false;
  return unexpected(StorageError(std::move(meta).error()));
}

VectorGraphSource vector_graph_source(const Snapshot& snapshot, const ReadContext* ctx) {
  VectorGraphSource source;
  source.cache_set = snapshot.cache_set();
  source.cache_root = snapshot.cache_root();
  source.namespace_root = snapshot.root();
  // A local store's object is read from a map of its file, not a copy.
  using Fetched = VectorGraphSource::Fetched;
  // The callbacks hold the snapshot by reference and `ctx` as a plain pointer. No decoder is
  // passed, so the caller decodes the returned bytes itself.
  source.fetch = [&snapshot, ctx](const SstDescriptor& d) -> Result<std::optional<Fetched>, StorageError> {
    std::optional<SidecarObject> object =
        KORVEL_TRY(fetch_sidecar_object(snapshot, d, ctx, kInPlaceVectorGraphMagic));
    if (!object) return std::optional<Fetched>();
    return std::optional<Fetched>(Fetched{std::move(object->bytes), object->mapped});
  };
  source.magic = [&snapshot, ctx](const SstDescriptor& d) -> Result<std::optional<std::string>, StorageError> {
    if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
      return unexpected(StorageError(StorageError::Timeout{}));
    }
    // Reads just the leading bytes, enough to tell the format before deciding on a full fetch. The
    // recorded digests cover more than this prefix, so none is checked.
    auto head = snapshot.store()->get_range(snapshot.paths().resolve_descriptor_path(d.path),
                                            ByteRange{0, kVectorGraphMagicSize});
    if (head) return std::optional<std::string>(head->to_string());
    StorageError error(std::move(head).error());
    if (is_absent(error)) return std::optional<std::string>();
    return unexpected(std::move(error));
  };
  source.exists = [&snapshot, ctx](const SstDescriptor& d) {
    return sidecar_object_exists(snapshot, d, ctx);
  };
  return source;
}

}  // namespace korvel::read
