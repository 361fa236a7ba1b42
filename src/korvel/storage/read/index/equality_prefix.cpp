#include "korvel/storage/read/index/equality_prefix.h"

#include <algorithm>
#include <limits>
#include <set>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/utf8.h"
#include "korvel/storage/sst/paged_index/format.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/sst/paged_index/lookup.h"

namespace korvel::read {
namespace {

using namespace paged_index;

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

Result<void, StorageError> check_deadline(const ReadContext* ctx) {
  if (ReadContext::check(ctx) != ReadContext::Status::Ok)
    return unexpected(StorageError(StorageError::Timeout{}));
  return {};
}

constexpr std::string_view kV1Refused =
    "paged-index V1 has no complete integrity envelope; use the authoritative fallback";

std::vector<NodeId> ids_of(const uint8_t* data, size_t count) {
  std::vector<NodeId> ids;
  ids.reserve(count);
  for (size_t i = 0; i < count; ++i) ids.push_back(NodeId::from_bytes(data + 16 * i));
  return ids;
}

std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

namespace {

// A leaf entry the walk took, with how many of its ids it takes.
struct Recorded {
  Bytes key;
  ExternalRef ref;
  uint64_t taken = 0;
};

Result<const ExternalRef*, StorageError> posting_ref(const LeafEntry& e) {
  const ExternalRef* ref = std::get_if<ExternalRef>(&e.value);
  if (ref == nullptr) return unexpected(invariant("equality prefix found inline value"));
  if (ref->length % 16 != 0) return unexpected(invariant("unaligned equality prefix posting"));
  return ref;
}

// Takes the entry's first ids, as many as the budget leaves; true once the
// budget is spent.
Result<bool, StorageError> take(LeafEntry& e, uint64_t budget, uint64_t& collected, std::vector<Recorded>& recorded,
                                EqualityPrefix& out) {
  const ExternalRef* ref = KORVEL_TRY(posting_ref(e));
  const uint64_t held = ref->length / 16;
  const uint64_t taken = std::min(budget - collected, held);
  if (taken < held) out.truncated = true;
  recorded.push_back(Recorded{std::move(e.key), *ref, taken});
  collected += taken;
  return collected >= budget;
}

// The first key of leaf `page`; none when the leaf is empty.
Result<std::optional<Bytes>, StorageError> first_key(ObjectStore& store, const std::string& path, uint32_t page) {
  const ByteRange range = KORVEL_TRY(page_range(0, page));
  const Bytes bytes = KORVEL_TRY(fetch_range(store, path, range.start, range.end));
  std::vector<LeafEntry> entries = KORVEL_TRY(read_page(bytes, PagedIndexKind::Equality, true));
  if (entries.empty()) return std::optional<Bytes>{};
  return std::optional<Bytes>(std::move(entries.front().key));
}

// The last leaf whose first key is not after `key` (the first leaf when
// none is), by a binary search over the leaves, which the builder lays out
// in key order; the walks check that order on every page they read.
Result<uint32_t, StorageError> leaf_holding(ObjectStore& store, const std::string& path, const PagedIndexHeader& header,
                                            std::string_view key, const ReadContext* ctx) {
  uint32_t lo = 0;
  uint32_t hi = header.leaf_page_count;  // the answer lies in [lo, hi)
  while (hi - lo > 1) {
    KORVEL_TRY(check_deadline(ctx));
    const uint32_t mid = lo + (hi - lo) / 2;
    const std::optional<Bytes> first = KORVEL_TRY(first_key(store, path, mid));
    if (!first) return unexpected(invariant("equality range finds an empty leaf"));
    if (as_text(*first) <= key) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The leading entries of `range` (all when none), walking the next-page
// chain from the leaf holding its low end.
Result<void, StorageError> walk_from_start(ObjectStore& store, const std::string& path, const PagedIndexHeader& header,
                                           uint64_t budget, const PagedKeyRange* range, bool texts_only,
                                           const ReadContext* ctx, std::vector<Recorded>& recorded, EqualityPrefix& out) {
  std::set<uint32_t> visited;
  uint64_t collected = 0;
  uint32_t page = 0;
  if (range != nullptr && !range->low.empty() && header.leaf_page_count > 0)
    page = KORVEL_TRY(leaf_holding(store, path, header, range->low, ctx));
  bool ended = false;  // the walk met the range's end or the last key
  std::optional<Bytes> earlier;
  while (page != kNoPage && collected < budget && !ended) {
    // Leaves are pages [0, leaf_page_count); a link elsewhere or back to a
    // visited page is damage, and following it could walk forever.
    if (page >= header.leaf_page_count)
      return unexpected(invariant("equality prefix link leaves the leaf pages"));
    if (!visited.insert(page).second) return unexpected(invariant("equality prefix walk revisits a page"));
    KORVEL_TRY(check_deadline(ctx));
    const ByteRange bytes_range = KORVEL_TRY(page_range(0, page));
    const Bytes bytes = KORVEL_TRY(fetch_range(store, path, bytes_range.start, bytes_range.end));
    if (bytes.size() < kPageNextOffset + 4) return unexpected(invariant("truncated paged-index u32"));
    const uint32_t next = le::load_u32(bytes.data() + kPageNextOffset);
    std::vector<LeafEntry> entries = KORVEL_TRY(read_page(bytes, PagedIndexKind::Equality, true));
    bool last_taken = true;  // no entry of the page is left behind
    for (size_t i = 0; i < entries.size(); ++i) {
      LeafEntry& e = entries[i];
      if (earlier && !(as_text(*earlier) < as_text(e.key)))
        return unexpected(invariant("equality prefix finds the keys out of order"));
      earlier = e.key;
      if (range != nullptr && !range->above_low(as_text(e.key))) continue;
      if (range != nullptr && !range->below_high(as_text(e.key))) {
        ended = true;
        break;
      }
      if (texts_only && has_typed_key_form(as_text(e.key))) continue;
      if (KORVEL_TRY(take(e, budget, collected, recorded, out))) {
        last_taken = i + 1 == entries.size();
        break;
      }
    }
    if (next == kNoPage && last_taken) ended = true;
    page = next;
  }
  if (!ended) out.truncated = true;
  return {};
}

// The trailing entries of `range` (all when none), from the leaf holding
// its high end back. The builder lays the leaves out in key order, each
// linking to the one after it: a page whose link says otherwise, or whose
// keys do not come before the next page's, is damage. Of a key's posting
// the first ids are taken (equal keys list their nodes by ascending id
// either way).
Result<void, StorageError> walk_from_end(ObjectStore& store, const std::string& path, const PagedIndexHeader& header,
                                         uint64_t budget, const PagedKeyRange* range, bool texts_only,
                                         const ReadContext* ctx, std::vector<Recorded>& recorded, EqualityPrefix& out) {
  uint64_t collected = 0;
  uint32_t start = header.leaf_page_count;
  if (range != nullptr && range->high && header.leaf_page_count > 0)
    start = KORVEL_TRY(leaf_holding(store, path, header, *range->high, ctx)) + 1;
  bool ended = false;  // the walk met the range's start or the first key
  std::optional<Bytes> later;  // the key after this one
  uint32_t page = start;
  while (page-- > 0 && collected < budget && !ended) {
    KORVEL_TRY(check_deadline(ctx));
    const ByteRange bytes_range = KORVEL_TRY(page_range(0, page));
    const Bytes bytes = KORVEL_TRY(fetch_range(store, path, bytes_range.start, bytes_range.end));
    if (bytes.size() < kPageNextOffset + 4) return unexpected(invariant("truncated paged-index u32"));
    const uint32_t next = le::load_u32(bytes.data() + kPageNextOffset);
    if (next != (page + 1 == header.leaf_page_count ? kNoPage : page + 1))
      return unexpected(invariant("equality suffix finds the leaves out of order"));
    std::vector<LeafEntry> entries = KORVEL_TRY(read_page(bytes, PagedIndexKind::Equality, true));
    bool last_taken = true;  // no entry of the page is left behind
    for (size_t i = entries.size(); i-- > 0;) {
      LeafEntry& e = entries[i];
      if (later && !(as_text(e.key) < as_text(*later)))
        return unexpected(invariant("equality suffix finds the keys out of order"));
      later = e.key;
      if (range != nullptr && !range->below_high(as_text(e.key))) continue;
      if (range != nullptr && !range->above_low(as_text(e.key))) {
        ended = true;
        break;
      }
      if (texts_only && has_typed_key_form(as_text(e.key))) continue;
      if (KORVEL_TRY(take(e, budget, collected, recorded, out))) {
        last_taken = i == 0;
        break;
      }
    }
    if (page == 0 && last_taken) ended = true;
  }
  if (!ended) out.truncated = true;
  return {};
}

}  // namespace

Result<EqualityPrefix, StorageError> read_equality_prefix(ObjectStore& store, const std::string& path,
                                                          uint64_t budget, const ReadContext* ctx, bool from_end,
                                                          const PagedKeyRange* range, bool texts_only) {
  KORVEL_TRY(check_deadline(ctx));
  const PagedIndexHeader header =
      KORVEL_TRY(read_header(store, path, 0, PagedIndexKind::Equality, nullptr)).header;

  EqualityPrefix out;
  out.entry_count = header.entry_count;
  std::vector<Recorded> recorded;
  if (from_end) {
    KORVEL_TRY(walk_from_end(store, path, header, budget, range, texts_only, ctx, recorded, out));
  } else {
    KORVEL_TRY(walk_from_start(store, path, header, budget, range, texts_only, ctx, recorded, out));
  }

  std::vector<ByteRange> ranges;
  for (const Recorded& r : recorded) {
    if (r.taken == 0) continue;
    ranges.push_back(KORVEL_TRY(checked_value_range(header.values_offset, r.ref.offset, 16 * r.taken)));
  }
  // One buffer per range, in request order: the n-th goes to the n-th entry
  // that took ids.
  const std::vector<Bytes> slices = KORVEL_TRY(fetch_ranges(store, path, ranges));
  if (slices.size() != ranges.size()) return unexpected(invariant("equality prefix range count mismatch"));
  size_t next_slice = 0;
  for (const Recorded& r : recorded) {
    std::vector<NodeId> ids;
    if (r.taken > 0) {
      const Bytes& slice = slices[next_slice++];
      if (slice.size() != 16 * r.taken) return unexpected(invariant("truncated equality prefix posting"));
      if (slice.size() == r.ref.length && r.ref.checksum && crc32_ieee(slice.span()) != *r.ref.checksum)
        return unexpected(invariant("equality prefix external-value checksum mismatch"));
      ids = ids_of(slice.data(), static_cast<size_t>(r.taken));
    }
    if (auto err = utf8::validation_error(as_text(r.key)))
      return unexpected(invariant("equality prefix key utf8: " + *err));
    out.entries.insert_or_assign(std::string(as_text(r.key)), std::move(ids));
  }
  return out;
}

Result<EqualityPrefix, StorageError> decode_paged_equality_whole(const Bytes& body, const std::string& object_key,
                                                                 uint64_t distinct_values,
                                                                 const ReadContext* ctx) {
  KORVEL_TRY(check_deadline(ctx));
  if (body.size() < kHeaderSize) return unexpected(invariant("truncated paged equality index"));
  const PagedIndexHeader header =
      KORVEL_TRY(PagedIndexHeader::parse(body.span().first(kHeaderSize), PagedIndexKind::Equality));
  if (!header.version2) return unexpected(invariant(std::string(kV1Refused)));
  KORVEL_TRY(check_owner(header, object_key));
  if (body.size() < header.values_offset) return unexpected(invariant("truncated paged equality index"));
  EqualityPrefix out;
  out.entry_count = header.entry_count;
  for (uint32_t n = 0; n < header.leaf_page_count; ++n) {
    if (n % 1024 == 0) KORVEL_TRY(check_deadline(ctx));
    const ByteRange range = KORVEL_TRY(page_range(0, n));
    if (range.end > body.size()) return unexpected(invariant("truncated paged equality leaf"));
    const Bytes page = body.slice(static_cast<size_t>(range.start), kPageSize);
    std::vector<LeafEntry> entries = KORVEL_TRY(read_page(page, PagedIndexKind::Equality, true));
    for (const LeafEntry& e : entries) {
      const ExternalRef* ref = std::get_if<ExternalRef>(&e.value);
      if (ref == nullptr) return unexpected(invariant("equality leaf contains inline value"));
      uint64_t start = 0;
      uint64_t end = 0;
      if (__builtin_add_overflow(header.values_offset, ref->offset, &start))
        return unexpected(invariant("equality posting offset overflow"));
      if (__builtin_add_overflow(start, uint64_t{ref->length}, &end))
        return unexpected(invariant("equality posting end overflow"));
      if (end > body.size()) return unexpected(invariant("truncated equality posting"));
      const uint8_t* value = body.data() + start;
      if (ref->checksum &&
          crc32_ieee(std::span<const uint8_t>(value, ref->length)) != *ref->checksum)
        return unexpected(invariant("equality external-value checksum mismatch"));
      if (ref->length % 16 != 0) return unexpected(invariant("unaligned equality posting"));
      if (auto err = utf8::validation_error(as_text(e.key)))
        return unexpected(invariant("equality key utf8: " + *err));
      out.entries.insert_or_assign(std::string(as_text(e.key)), ids_of(value, ref->length / 16));
    }
  }
  if (out.entries.size() != distinct_values)
    return unexpected(invariant("paged equality entry count mismatch: manifest " +
                                std::to_string(distinct_values) + ", decoded " +
                                std::to_string(out.entries.size())));
  return out;
}

}  // namespace korvel::read
