/*
 * Reads the property sidecars of node SSTs, which map a value or key to node ids. A lookup tries
 * up to three forms in order: the paged copy, the main object if it is paged, and otherwise the
 * whole map, which is fetched, checked against its digest, decoded and cached. A paged copy that
 * fails softly or disagrees with the manifest's entry count is passed over, while the same
 * disagreement in a paged main object is an error, as nothing is left to fall back to. Unique
 * lookups, equality lookups and key ranges share this order, and the snapshot supplies the store,
 * paths, caches and page counter.
 */
#include "korvel/storage/read/index/property_sidecars.h"

#include <limits>

#include "korvel/core/hash.h"
#include "korvel/core/int_text.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/read/index/sidecar_errors.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/sst/paged_index/lookup.h"
#include "korvel/storage/sst/paged_index/paged_pages.h"
#include "korvel/storage/wal/compact_binary.h"

namespace korvel::read {

namespace cb = korvel::compact_binary;

namespace {

// Slot of the memo's counters that receives the pages fetched from a paged equality main object.
constexpr size_t kPagedReadCounter = 1;

StorageError decode_failure(std::string_view kind, const cb::DecodeError& e) {
  return StorageError::invariant(std::string(kind) + " compact binary decode: " + e.message);
}

// The view carries no storage of its own, so the decoders copy it into a std::string before the
// body goes away.
cb::DecodeResult<std::string_view> key_of(cb::Reader& r) { return r.string_view(); }

}  // namespace

// The body is a u64 count followed by that many pairs of key and node id. A count larger than the
// data ends in a decode failure when the bytes run out, since nothing is reserved from it up
// front.
Result<UniqueSidecarMap, StorageError> decode_unique_sidecar(std::span<const uint8_t> body) {
  cb::Reader r(body);
  auto fail = [](const cb::DecodeError& e) { return unexpected(decode_failure("unique-index", e)); };
  auto n = r.u64();
  if (!n) return fail(n.error());
  UniqueSidecarMap out;
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = key_of(r);
    if (!key) return fail(key.error());
    auto id = r.node_id_array();
    if (!id) return fail(id.error());
    // If a key is repeated, the last id wins.
    out.insert_or_assign(std::string(*key), *id);
  }
  return out;
}

// Like the unique form, except that each key is followed by its own u64 count and that many ids. A
// repeated key keeps its last posting list; the lists are not merged.
Result<EqualitySidecarMap, StorageError> decode_equality_sidecar(std::span<const uint8_t> body) {
  cb::Reader r(body);
  auto fail = [](const cb::DecodeError& e) { return unexpected(decode_failure("equality-index", e)); };
  auto n = r.u64();
  if (!n) return fail(n.error());
  EqualitySidecarMap out;
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = key_of(r);
    if (!key) return fail(key.error());
    auto count = r.u64();
    if (!count) return fail(count.error());
    // Bounded by the bytes present before anything is reserved.
    if (*count > r.remaining() / 16) return fail(cb::DecodeError::unexpected_eof());
    std::vector<NodeId> ids;
    ids.reserve(static_cast<size_t>(*count));
    // The result is dereferenced without a test, which relies on the bound above: 16 bytes are
    // present for each of these ids.
    for (uint64_t k = 0; k < *count; ++k) ids.push_back(*r.node_id_array());
    out.insert_or_assign(std::string(*key), std::move(ids));
  }
  return out;
}

namespace {

// The plain form's bytes, refused when they differ from the digest the
// catalog records: the form has no checksum of its own, and a decodable
// flip would be answered as other postings.
Result<Bytes, StorageError> fetch_plain_form(const Snapshot& snap, const std::string& path,
                                             std::optional<uint64_t> digest) {
  Bytes body = KORVEL_TRY(snap.fetch_sst_bytes(path));
  // The digest is optional, and the comparison runs only when the descriptor records one. It comes
  // before decoding, so differing bytes are reported as corruption and not as a decode failure.
  if (digest) {
    const uint64_t actual = xxh3_64(body.span());
    if (actual != *digest) {
      return unexpected(StorageError::corrupted(
          snap.paths().resolve_descriptor_path(path),
          "property index digest " + hex_0x(actual) + " disagrees with the catalog's " + hex_0x(*digest)));
    }
  }
  return body;
}

}  // namespace

// A cache hit skips the fetch, the digest comparison and the decode. The snapshot may have no
// cache set, in which case each call does all three.
Result<std::shared_ptr<const UniqueSidecarMap>, StorageError> fetch_unique_sidecar(
    const Snapshot& snap, const UniquePropertyIndexDescriptor& d) {
  const std::string key = snap.cache_root().object_key(d.path);
  if (snap.cache_set()) {
    if (auto hit = snap.cache_set()->get_unique_sidecar(key)) return hit;
  }
  Bytes body = KORVEL_TRY(fetch_plain_form(snap, d.path, d.xxh3));
  auto map = std::make_shared<const UniqueSidecarMap>(KORVEL_TRY(decode_unique_sidecar(body.span())));
  // Reached only after the digest comparison and the decode have succeeded, so a failed read
  // leaves nothing in the cache and the next call tries again.
  if (snap.cache_set()) snap.cache_set()->insert_unique_sidecar(key, map);
  return map;
}

// Same steps and order as fetch_unique_sidecar, with the equality decoder and its own cache
// entries.
Result<std::shared_ptr<const EqualitySidecarMap>, StorageError> fetch_equality_sidecar(
    const Snapshot& snap, const EqualityIndexDescriptor& d) {
  const std::string key = snap.cache_root().object_key(d.path);
  if (snap.cache_set()) {
    if (auto hit = snap.cache_set()->get_equality_sidecar(key)) return hit;
  }
  Bytes body = KORVEL_TRY(fetch_plain_form(snap, d.path, d.xxh3));
  auto map = std::make_shared<const EqualitySidecarMap>(KORVEL_TRY(decode_equality_sidecar(body.span())));
  if (snap.cache_set()) snap.cache_set()->insert_equality_sidecar(key, map);
  return map;
}

Result<std::shared_ptr<const UniqueSidecarMap>, StorageError> fetch_paged_unique_values(
    const Snapshot& snap, const UniquePropertyIndexDescriptor& d, std::span<const std::string> requested,
    const ReadContext* ctx) {
  if (d.paged) {
    const std::string path = snap.paths().resolve_descriptor_path(d.paged->path);
    cache::CachedPagedPages pages(snap.cache_set(), snap.cache_root().object_key(d.paged->path));
    auto found = paged_index::decode_unique_value(path, *snap.store(), requested, ctx, pages.get());
    // entry_count describes the index as a whole, not the number of values found, so it can be
    // held against the manifest even when no requested value is present. On a mismatch control
    // falls through to the main object without an error.
    if (found && found->entry_count == d.entry_count) {
      return std::make_shared<const UniqueSidecarMap>(std::move(found->values));
    }
    // Soft sidecar errors also fall through; any other error ends the read, even though another
    // form might have answered.
    if (!found && !is_soft_sidecar_error(found.error())) return unexpected(std::move(found).error());
  }
  if (d.format == PropertyIndexFormat::PagedV1) {
    const std::string path = snap.paths().resolve_descriptor_path(d.path);
    cache::CachedPagedPages pages(snap.cache_set(), snap.cache_root().object_key(d.path));
    // Here even a soft error is returned, leaving the caller to decide what to do about it.
    auto found = KORVEL_TRY(paged_index::decode_unique_value(path, *snap.store(), requested, ctx, pages.get()));
    if (found.entry_count != d.entry_count) {
      return unexpected(StorageError::invariant("paged unique entry count mismatch: manifest " +
                                                std::to_string(d.entry_count) + ", header " +
                                                std::to_string(found.entry_count)));
    }
    return std::make_shared<const UniqueSidecarMap>(std::move(found.values));
  }
  std::shared_ptr<const UniqueSidecarMap> whole = KORVEL_TRY(fetch_unique_sidecar(snap, d));
  UniqueSidecarMap out;
  // The whole map is shared through the cache, so the requested entries are copied into a new map.
  // Values that are absent are simply left out, and emplace ignores a repeated request.
  for (const std::string& s : requested) {
    if (auto it = whole->find(s); it != whole->end()) out.emplace(s, it->second);
  }
  return std::make_shared<const UniqueSidecarMap>(std::move(out));
}

Result<std::shared_ptr<const EqualitySidecarMap>, StorageError> fetch_paged_equality_postings(
    const Snapshot& snap, const EqualityIndexDescriptor& d, std::span<const std::string> keys,
    const ReadContext* ctx) {
  if (d.paged) {
    const std::string path = snap.paths().resolve_descriptor_path(d.paged->path);
    cache::CachedPagedPages pages(snap.cache_set(), snap.cache_root().object_key(d.paged->path));
    auto found = paged_index::decode_equality_posting(std::nullopt, path, *snap.store(), keys, ctx, pages.get());
    // Compared with distinct_values because an equality index has one entry per key, however many
    // ids that key lists.
    if (found && found->entry_count == d.distinct_values) {
      return std::make_shared<const EqualitySidecarMap>(std::move(found->values));
    }
    if (!found && !is_soft_sidecar_error(found.error())) return unexpected(std::move(found).error());
  }
  if (d.format == PropertyIndexFormat::PagedV1) {
    const std::string path = snap.paths().resolve_descriptor_path(d.path);
    cache::CachedPagedPages pages(snap.cache_set(), snap.cache_root().object_key(d.path));
    auto found = KORVEL_TRY(
        paged_index::decode_equality_posting(std::nullopt, path, *snap.store(), keys, ctx, pages.get()));
    if (found.entry_count != d.distinct_values) {
      return unexpected(StorageError::invariant("paged equality entry count mismatch: manifest " +
                                                std::to_string(d.distinct_values) + ", header " +
                                                std::to_string(found.entry_count)));
    }
    // Counted once the entry count has been accepted; a read answered by the paged copy has
    // returned before this point.
    if (snap.memo()) snap.memo()->add_to_counter(kPagedReadCounter, found.pages_fetched);
    return std::make_shared<const EqualitySidecarMap>(std::move(found.values));
  }
  std::shared_ptr<const EqualitySidecarMap> whole = KORVEL_TRY(fetch_equality_sidecar(snap, d));
  EqualitySidecarMap out;
  // A requested key brings its complete posting list; a key the sidecar lacks gets no entry, not
  // an empty one.
  for (const std::string& k : keys) {
    if (auto it = whole->find(k); it != whole->end()) out.emplace(k, it->second);
  }
  return std::make_shared<const EqualitySidecarMap>(std::move(out));
}

namespace {

// Turns the raw posting bytes of a range scan into ids. The first pass checks each posting's
// length and counts the ids, so that the second can reserve exactly and read 16 bytes at a time.
// Postings of 32 and 16 bytes give three ids, and with keys the key list is k1, k1, k2.
Result<EqualityRangeRead, StorageError> paged_range_postings(const PagedLookupResult& found, bool with_keys) {
  EqualityRangeRead out;
  // A truncated scan has passed the byte limit, so its partial values are dropped and just `over`
  // is reported.
  if (found.truncated) {
    out.over = true;
    return out;
  }
  size_t count = 0;
  for (const auto& [key, value] : found.values) {
    // A length such as 20 would leave a partial id at the end, which the second pass would read
    // past.
    if (value.size() % 16 != 0)
      return unexpected(StorageError::invariant("equality paged-index posting is not NodeId-aligned"));
    count += value.size() / 16;
  }
  out.ids.reserve(count);
  if (with_keys) out.keys.reserve(count);
  for (const auto& [key, value] : found.values) {
    for (size_t pos = 0; pos < value.size(); pos += 16) {
      out.ids.push_back(NodeId::from_bytes(value.data() + pos));
      if (with_keys) out.keys.push_back(key);
    }
  }
  return out;
}

}  // namespace

Result<EqualityRangeRead, StorageError> fetch_equality_key_range(const Snapshot& snap,
                                                                const EqualityIndexDescriptor& d,
                                                                const PagedKeyRange& range, uint64_t max_ids,
                                                                const ReadContext* ctx, bool with_keys) {
  // The paged scan is limited in bytes, at 16 per id: 100 ids allow 1600 bytes. Above 2^59 ids the
  // limit becomes the largest u64, so the product cannot wrap round to a small number; 2^59 itself
  // gives 2^63, which still fits.
  const uint64_t max_bytes = max_ids > (uint64_t{1} << 59) ? std::numeric_limits<uint64_t>::max() : 16 * max_ids;
  if (d.paged) {
    const std::string path = snap.paths().resolve_descriptor_path(d.paged->path);
    cache::CachedPagedPages pages(snap.cache_set(), snap.cache_root().object_key(d.paged->path));
    auto found = PagedIndex::scan_range(*snap.store(), path, 0, PagedIndexKind::Equality, range, max_bytes, ctx,
                                        pages.get());
    // A truncated scan is accepted here too, so a range over the limit is answered from the paged
    // copy without trying the other forms.
    if (found && found->entry_count == d.distinct_values) return paged_range_postings(*found, with_keys);
    if (!found && !is_soft_sidecar_error(found.error())) return unexpected(std::move(found).error());
  }
  if (d.format == PropertyIndexFormat::PagedV1) {
    const std::string path = snap.paths().resolve_descriptor_path(d.path);
    cache::CachedPagedPages pages(snap.cache_set(), snap.cache_root().object_key(d.path));
    PagedLookupResult found = KORVEL_TRY(PagedIndex::scan_range(*snap.store(), path, 0, PagedIndexKind::Equality,
                                                                range, max_bytes, ctx, pages.get()));
    if (found.entry_count != d.distinct_values) {
      return unexpected(StorageError::invariant("paged equality entry count mismatch: manifest " +
                                                std::to_string(d.distinct_values) + ", header " +
                                                std::to_string(found.entry_count)));
    }
    if (snap.memo()) snap.memo()->add_to_counter(kPagedReadCounter, found.pages_fetched);
    return paged_range_postings(found, with_keys);
  }
  std::shared_ptr<const EqualitySidecarMap> whole = KORVEL_TRY(fetch_equality_sidecar(snap, d));
  EqualityRangeRead out;
  uint64_t ids = 0;
  // lower_bound finds the first key not below `low`, and above_low then decides whether a key at
  // the bound itself belongs to the range. The walk stops at the first key past the high end.
  for (auto it = whole->lower_bound(range.low); it != whole->end() && range.below_high(it->first); ++it) {
    if (!range.above_low(it->first)) continue;
    ids += it->second.size();
    // Tested before the key's ids are appended. With max_ids 3 and two keys of two ids each, the
    // total reaches 4 at the second key and the ids gathered so far are dropped; a total of
    // exactly 3 is still returned.
    if (ids > max_ids) {
      out.ids.clear();
      out.over = true;
      return out;
    }
    out.ids.insert(out.ids.end(), it->second.begin(), it->second.end());
    // Repeats the key once per id, so that keys[i] belongs to ids[i].
    if (with_keys) out.keys.insert(out.keys.end(), it->second.size(), it->first);
  }
  return out;
}

Result<bool, StorageError> add_equality_candidates(const Snapshot& snapshot,
                                                   const EqualityIndexDescriptor& descriptor,
                                                   std::span<const std::string> keys,
                                                   ValueCandidates& cands, const ReadContext* ctx) {
  auto found = fetch_paged_equality_postings(snapshot, descriptor, keys, ctx);
  if (!found) {
    // The fetch finishes before any candidate is touched, so on false `cands` is unchanged and the
    // caller can answer from the data.
    if (is_soft_sidecar_error(found.error())) return false;
    return unexpected(std::move(found).error());
  }
  for (const auto& [key, ids] : **found) {
    // Ids are added only under keys the caller has already put in `cands`; no key is created here.
    // The sets absorb ids that several sidecars list for the same value.
    if (auto it = cands.find(key); it != cands.end()) it->second.insert(ids.begin(), ids.end());
  }
  return true;
}

}  // namespace korvel::read
