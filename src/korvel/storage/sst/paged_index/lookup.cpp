#include "korvel/storage/sst/paged_index/lookup.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/utf8.h"

namespace korvel {

using namespace paged_index;

namespace {

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

Result<void, StorageError> check_deadline(const ReadContext* ctx) {
  // A cancelled read ends like an expired one: its answer is no longer wanted.
  if (ReadContext::check(ctx) != ReadContext::Status::Ok)
    return unexpected(StorageError(StorageError::Timeout{}));
  return {};
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// One key found in a leaf: its inline value, or a reference still to read.
struct Found {
  std::string_view key;
  Bytes value;
  std::optional<ExternalRef> ref;
};

// Keys routed to each page of one tree level, pages ascending.
using RoutingMap = std::map<uint32_t, std::vector<std::string_view>>;

std::string_view leaf_key(const PagedIndexPage& page, uint16_t at) {
  const uint8_t* p = page.buffer.data() + at;
  return {reinterpret_cast<const char*>(p + 2), le::load_u16(p)};
}

void search_leaf(const PagedIndexPage& page, const std::vector<std::string_view>& keys,
                 std::vector<Found>& found) {
  const bool external = has_external_values(page.kind);
  for (std::string_view key : keys) {
    auto it = std::lower_bound(page.leaf.begin(), page.leaf.end(), key,
                               [&](uint16_t at, std::string_view k) { return leaf_key(page, at) < k; });
    if (it == page.leaf.end() || leaf_key(page, *it) != key) continue;
    const size_t value_at = *it + 2 + key.size();
    const uint8_t* v = page.buffer.data() + value_at;
    if (external) {
      ExternalRef ref{le::load_u64(v), le::load_u32(v + 8), std::nullopt};
      if (page.version2) ref.checksum = le::load_u32(v + 12);
      found.push_back({key, Bytes(), ref});
    } else {
      found.push_back({key, page.buffer.slice(value_at + 2, le::load_u16(v)), std::nullopt});
    }
  }
}

// Routes each key to the first entry whose separator is >= the key, or to
// the last entry. Keys and separators both ascend, so each key's search
// starts where the previous one ended; a search halves, as a page holds a
// hundred separators and a batch a few keys.
Result<void, StorageError> route_internal(const std::vector<InternalEntry>& entries,
                                          uint32_t page, uint32_t page_count,
                                          const std::vector<std::string_view>& keys,
                                          RoutingMap& next) {
  auto j = entries.begin();
  const auto last = entries.end() - 1;
  for (std::string_view key : keys) {
    j = std::lower_bound(j, last, key, [](const InternalEntry& e, std::string_view k) { return e.key.view() < k; });
    const uint32_t child = j->child;
    // Children are written before their parents, so a descent visits ever
    // smaller page numbers; this bounds it by page_count levels and refuses
    // cycles in a damaged or hostile index.
    if (child >= page_count)
      return unexpected(invariant("paged-index child page " + std::to_string(child) +
                                  " outside page count " + std::to_string(page_count)));
    if (child >= page)
      return unexpected(invariant("paged-index child page " + std::to_string(child) +
                                  " does not precede its parent page " + std::to_string(page)));
    next[child].push_back(key);
  }
  return {};
}

}  // namespace

namespace paged_index {

namespace {

// A ranged read that fails with a generic store error may have asked for
// bytes past the end of a cut-short object (range not satisfiable). When the
// object is indeed shorter, that is damage of the index, which readers
// answer by falling back, not a store failure.
StorageError ranged_read_error(ObjectStore& store, const std::string& path, uint64_t end,
                               ObjectStoreError error) {
  if (error.kind == ObjectStoreErrorKind::Other) {
    if (auto meta = store.head(path); meta && meta->size < end)
      return invariant("paged-index object of " + std::to_string(meta->size) +
                       " bytes ends before byte " + std::to_string(end));
  }
  return StorageError(std::move(error));
}

}  // namespace

Result<Bytes, StorageError> fetch_range(ObjectStore& store, const std::string& path,
                                        uint64_t start, uint64_t end) {
  auto got = store.get_range(path, ByteRange{start, end});
  if (!got) return unexpected(ranged_read_error(store, path, end, std::move(got).error()));
  return std::move(*got);
}

Result<std::vector<Bytes>, StorageError> fetch_ranges(ObjectStore& store, const std::string& path,
                                                      const std::vector<ByteRange>& ranges) {
  if (ranges.empty()) return std::vector<Bytes>{};
  auto got = store.get_ranges(path, ranges);
  if (!got) {
    uint64_t end = 0;
    for (const ByteRange& r : ranges) end = std::max(end, r.end);
    return unexpected(ranged_read_error(store, path, end, std::move(got).error()));
  }
  std::vector<Bytes> buffers = std::move(*got);
  if (buffers.size() != ranges.size())
    return unexpected(invariant("paged-index fetch returned " + std::to_string(buffers.size()) +
                                " buffers for " + std::to_string(ranges.size()) + " ranges"));
  return buffers;
}

}  // namespace paged_index

namespace paged_index {

Result<HeaderRead, StorageError> read_header(ObjectStore& store, const std::string& path,
                                             uint64_t base, PagedIndexKind expected,
                                             PagedPageCache* cache) {
  if (base > std::numeric_limits<uint64_t>::max() - kHeaderSize)
    return unexpected(invariant("paged-index header offset overflow"));
  HeaderRead out;
  std::optional<Bytes> head = cache ? cache->header(base) : std::nullopt;
  const bool hit = head.has_value();
  if (!hit) {
    head = KORVEL_TRY(fetch_range(store, path, base, base + kHeaderSize));
    out.bytes_read = head->size();
  }
  // A kept header is parsed again: cheap, and a caller expecting another
  // kind gets the same refusal as from a fresh read.
  out.header = KORVEL_TRY(PagedIndexHeader::parse(head->span(), expected));
  if (!out.header.version2)
    return unexpected(invariant(
        "paged-index V1 has no complete integrity envelope; use the authoritative fallback"));
  // A kept header was checked against this key when it was kept.
  if (!hit) KORVEL_TRY(check_owner(out.header, path));
  if (!hit && cache) cache->keep_header(base, Bytes::copy_of(head->span()));
  return out;
}

Result<std::shared_ptr<const PagedIndexPage>, StorageError> decode_page(const Bytes& buffer,
                                                                        uint32_t page,
                                                                        PagedIndexKind kind,
                                                                        bool version2,
                                                                        bool own_leaf) {
  if (buffer.size() != kPageSize)
    return unexpected(invariant("short paged-index page " + std::to_string(page)));
  auto out = std::make_shared<PagedIndexPage>();
  out->kind = kind;
  out->version2 = version2;
  out->page_kind = buffer[0];
  // A page may be a view into a larger read; a buffer of its own keeps a
  // kept page to the bytes its weight counts. A leaf no cache keeps is read
  // once and dropped, so it views the read.
  out->buffer = out->page_kind == kLeafPage && !own_leaf ? buffer : Bytes::copy_of(buffer.span());
  const Bytes& own = out->buffer;
  if (out->page_kind == kLeafPage) {
    out->leaf = KORVEL_TRY(leaf_entry_offsets(own, kind, version2));
  } else if (out->page_kind == kInternalPage) {
    out->internal = KORVEL_TRY(read_internal_page(own, version2));
    if (out->internal.empty()) return unexpected(invariant("empty paged-index internal page"));
  } else {
    return unexpected(invariant("invalid paged-index page kind " + std::to_string(out->page_kind)));
  }
  return std::shared_ptr<const PagedIndexPage>(std::move(out));
}

}  // namespace paged_index

uint64_t PagedIndexPage::weight() const {
  return kPageSize + sizeof(PagedIndexPage) + leaf.capacity() * sizeof(uint16_t) +
         internal.capacity() * sizeof(InternalEntry);
}

// Reads the external values of `found` into it: one multi-range read for
// all of them, each whole value checked against its CRC.
Result<void, StorageError> read_values(ObjectStore& store, const std::string& path, uint64_t base,
                                       const PagedIndexHeader& header, std::vector<Found>& found,
                                       std::optional<uint64_t> max_value_bytes, const ReadContext* ctx,
                                       PagedLookupResult& out) {
  const uint64_t values_base = KORVEL_TRY(checked_values_offset(base, header.values_offset));
  struct PendingRead {
    size_t found_index;
    uint64_t return_len;  // what the caller gets
    uint64_t fetch_len;   // what is read: return_len, or the whole value
    bool check;           // the whole value is read, so value_crc applies
    uint32_t crc;
  };
  std::vector<PendingRead> reads;
  std::vector<ByteRange> value_ranges;
  for (size_t f = 0; f < found.size(); ++f) {
    if (!found[f].ref) continue;
    const ExternalRef& ref = *found[f].ref;
    out.value_bytes_requested = saturating_add(out.value_bytes_requested, ref.length);
    uint64_t return_len = ref.length;
    if (max_value_bytes && *max_value_bytes < return_len) {
      return_len = *max_value_bytes;
      out.truncated = true;
    }
    if (return_len == 0) continue;  // the empty value needs no read
    // A cut value that is small is still read whole, so the prefix handed
    // out is covered by value_crc; larger cut values are read only up to
    // the cap, unchecked.
    const bool whole = return_len == ref.length || ref.length <= kWholeValueReadLimit;
    const uint64_t fetch_len = whole ? ref.length : return_len;
    value_ranges.push_back(KORVEL_TRY(checked_value_range(values_base, ref.offset, fetch_len)));
    reads.push_back({f, return_len, fetch_len, whole, ref.checksum.value_or(0)});
  }
  KORVEL_TRY(check_deadline(ctx));
  const std::vector<Bytes> buffers = KORVEL_TRY(fetch_ranges(store, path, value_ranges));
  for (const Bytes& b : buffers) out.bytes_fetched = saturating_add(out.bytes_fetched, b.size());
  for (size_t r = 0; r < reads.size(); ++r) {
    const PendingRead& read = reads[r];
    const Bytes& buffer = buffers[r];
    if (read.check && crc32_ieee(buffer.span()) != read.crc)
      return unexpected(invariant("paged-index external-value checksum mismatch"));
    if (buffer.size() != read.fetch_len)
      return unexpected(invariant("short paged-index external value"));
    found[read.found_index].value = buffer.slice(0, read.return_len);
  }

  return {};
}

Result<PagedLookupResult, StorageError> PagedIndex::lookup(ObjectStore& store,
                                                           const std::string& path, uint64_t base,
                                                           PagedIndexKind expected,
                                                           std::span<const std::string> keys,
                                                           std::optional<uint64_t> max_value_bytes,
                                                           const ReadContext* ctx,
                                                           PagedPageCache* cache) {
  KORVEL_TRY(check_deadline(ctx));
  const HeaderRead head = KORVEL_TRY(read_header(store, path, base, expected, cache));
  const PagedIndexHeader& header = head.header;

  PagedLookupResult out;
  out.entry_count = header.entry_count;
  out.bytes_fetched = head.bytes_read;

  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.empty()) return out;

  std::vector<Found> found;
  const bool keeps_leaves = cache != nullptr && cache->keeps_leaves();
  RoutingMap level;
  level.emplace(header.root_page, std::move(sorted));
  std::vector<std::shared_ptr<const PagedIndexPage>> pages;
  while (!level.empty()) {
    KORVEL_TRY(check_deadline(ctx));
    // Kept pages first; the rest of the level in one multi-range read.
    pages.assign(level.size(), nullptr);
    std::vector<ByteRange> ranges;
    size_t slot = 0;
    for (const auto& [page, routed] : level) {
      if (cache) {
        auto kept = cache->page(base, page);
        if (kept && kept->kind == expected) pages[slot] = std::move(kept);
      }
      if (!pages[slot]) {
        ranges.push_back(KORVEL_TRY(page_range(base, page)));
      }
      ++slot;
    }
    const std::vector<Bytes> buffers = KORVEL_TRY(fetch_ranges(store, path, ranges));
    out.pages_fetched = saturating_add(out.pages_fetched, buffers.size());
    for (const Bytes& b : buffers) out.bytes_fetched = saturating_add(out.bytes_fetched, b.size());
    std::vector<bool> fresh(level.size(), false);

    // Pages are checked and used in page order, read or kept alike, so a
    // damaged index fails with the same error either way.
    RoutingMap next;
    slot = 0;
    size_t m = 0;
    for (const auto& [page, routed] : level) {
      if (!pages[slot]) {
        pages[slot] = KORVEL_TRY(decode_page(buffers[m++], page, expected, header.version2, keeps_leaves));
        fresh[slot] = true;
      }
      const PagedIndexPage& p = *pages[slot];
      if (p.page_kind == kLeafPage) {
        out.leaf_entries_scanned = saturating_add(out.leaf_entries_scanned, p.leaf.size());
        search_leaf(p, routed, found);
      } else {
        KORVEL_TRY(route_internal(p.internal, page, header.page_count, routed, next));
      }
      ++slot;
    }
    // Kept only once the whole level passed its checks.
    if (cache) {
      slot = 0;
      for (const auto& [page, routed] : level) {
        if (fresh[slot]) cache->keep_page(base, page, std::move(pages[slot]));
        ++slot;
      }
    }
    level = std::move(next);
  }

  KORVEL_TRY(read_values(store, path, base, header, found, max_value_bytes, ctx, out));
  for (Found& f : found) out.values.emplace(std::string(f.key), std::move(f.value));
  return out;
}

namespace {

// A scan's leaf values are kept when they lie within this many bytes
// together: an equality leaf of one id per key holds about 2.5 KiB.
constexpr uint64_t kLeafValuesSpan = 16384;

// One leaf a scan passed: the page and the first of its entries in `found`.
struct LeafVisit {
  uint32_t page;
  std::shared_ptr<const PagedIndexPage> leaf;
  size_t first_found;
};

// The span of the value region holding every external value `leaf` refers
// to; none when the span is empty, too long, out of bounds or unreadable
// (the values are then read one by one, with those reads' errors).
std::shared_ptr<const PagedLeafValues> read_leaf_values(ObjectStore& store, const std::string& path,
                                                        uint64_t values_base, const PagedIndexPage& leaf) {
  if (!leaf.version2) return nullptr;
  uint64_t start = std::numeric_limits<uint64_t>::max();
  uint64_t end = 0;
  for (uint16_t at : leaf.leaf) {
    const uint8_t* v = leaf.buffer.data() + at + 2 + le::load_u16(leaf.buffer.data() + at);
    const uint32_t length = le::load_u32(v + 8);
    if (length == 0) continue;
    auto range = checked_value_range(values_base, le::load_u64(v), length);
    if (!range) return nullptr;
    start = std::min(start, range->start);
    end = std::max(end, range->end);
  }
  if (end == 0 || end - start > kLeafValuesSpan) return nullptr;
  auto got = store.get_range(path, ByteRange{start, end});
  if (!got || got->size() != end - start) return nullptr;
  auto out = std::make_shared<PagedLeafValues>();
  out->start = start;
  // Its own buffer, so a kept span holds only the bytes its weight counts.
  out->bytes = Bytes::copy_of(got->span());
  return out;
}

// Hands the external values of `found` out of their leaves' kept values,
// reading and keeping those of leaves that have none yet. A value handed
// out matched its checksum and drops its reference; read_values reads the
// rest, and reports a damaged one as its own read would.
void values_from_leaves(ObjectStore& store, const std::string& path, uint64_t values_base,
                        const std::vector<LeafVisit>& leaves, std::vector<Found>& found, PagedPageCache& cache,
                        uint64_t base, PagedLookupResult& out) {
  for (size_t l = 0; l < leaves.size(); ++l) {
    const size_t first = leaves[l].first_found;
    const size_t last = l + 1 < leaves.size() ? leaves[l + 1].first_found : found.size();
    if (first == last) continue;
    std::shared_ptr<const PagedLeafValues> held = cache.leaf_values(base, leaves[l].page);
    if (!held) {
      held = read_leaf_values(store, path, values_base, *leaves[l].leaf);
      if (!held) continue;
      out.bytes_fetched = saturating_add(out.bytes_fetched, held->bytes.size());
      cache.keep_leaf_values(base, leaves[l].page, held);
    }
    for (size_t f = first; f < last; ++f) {
      if (!found[f].ref || found[f].ref->length == 0) continue;
      auto range = checked_value_range(values_base, found[f].ref->offset, found[f].ref->length);
      if (!range || range->start < held->start || range->end - held->start > held->bytes.size()) continue;
      Bytes value = held->bytes.slice(range->start - held->start, range->end - range->start);
      if (!found[f].ref->checksum || crc32_ieee(value.span()) != *found[f].ref->checksum) continue;
      out.value_bytes_requested = saturating_add(out.value_bytes_requested, found[f].ref->length);
      found[f].value = std::move(value);
      found[f].ref.reset();
    }
  }
}

// The leaf walk of scan_prefix and scan_range: down to the leaf holding the
// first key not below `start` (passing over `start` itself unless
// `with_start`), then along the leaf chain while `within` holds, up to the
// key `last` when given, and the values met stay within `max_value_bytes`.
template <class Within>
Result<PagedLookupResult, StorageError> scan_from(ObjectStore& store, const std::string& path, uint64_t base,
                                                  PagedIndexKind expected, std::string_view start, bool with_start,
                                                  const Within& within, const std::string* last,
                                                  std::optional<uint64_t> max_value_bytes,
                                                  const ReadContext* ctx, PagedPageCache* cache) {
  KORVEL_TRY(check_deadline(ctx));
  const HeaderRead head = KORVEL_TRY(read_header(store, path, base, expected, cache));
  const PagedIndexHeader& header = head.header;
  PagedLookupResult out;
  out.entry_count = header.entry_count;
  out.bytes_fetched = head.bytes_read;

  auto page_at = [&](uint32_t page) -> Result<std::shared_ptr<const PagedIndexPage>, StorageError> {
    KORVEL_TRY(check_deadline(ctx));
    if (page >= header.page_count)
      return unexpected(invariant("paged-index page " + std::to_string(page) + " outside page count " +
                                  std::to_string(header.page_count)));
    if (cache) {
      auto kept = cache->page(base, page);
      if (kept && kept->kind == expected) return kept;
    }
    const ByteRange range = KORVEL_TRY(page_range(base, page));
    const Bytes buffer = KORVEL_TRY(fetch_range(store, path, range.start, range.end));
    out.pages_fetched = saturating_add(out.pages_fetched, 1);
    out.bytes_fetched = saturating_add(out.bytes_fetched, buffer.size());
    auto decoded =
        KORVEL_TRY(decode_page(buffer, page, expected, header.version2, cache != nullptr && cache->keeps_leaves()));
    if (cache) cache->keep_page(base, page, decoded);
    return decoded;
  };

  uint32_t page = header.root_page;
  std::shared_ptr<const PagedIndexPage> p = KORVEL_TRY(page_at(page));
  const std::vector<std::string_view> key{start};
  while (p->page_kind != kLeafPage) {
    RoutingMap next;
    KORVEL_TRY(route_internal(p->internal, page, header.page_count, key, next));
    page = next.begin()->first;
    p = KORVEL_TRY(page_at(page));
  }

  // Each step of the chain goes to a later page, so a damaged chain ends
  // within page_count steps.
  std::vector<Found> found;
  std::vector<LeafVisit> kept{{page, p, 0}};
  const bool external = has_external_values(expected);
  uint64_t value_bytes = 0;
  auto it = std::lower_bound(p->leaf.begin(), p->leaf.end(), start,
                             [&](uint16_t at, std::string_view k) { return leaf_key(*p, at) < k; });
  for (;;) {
    bool past = false;
    for (; it != p->leaf.end(); ++it) {
      const std::string_view k = leaf_key(*p, *it);
      if (!with_start && k == start) continue;
      if (!within(k)) {
        past = true;
        break;
      }
      out.leaf_entries_scanned = saturating_add(out.leaf_entries_scanned, 1);
      const size_t value_at = *it + 2 + k.size();
      const uint8_t* v = p->buffer.data() + value_at;
      if (external) {
        ExternalRef ref{le::load_u64(v), le::load_u32(v + 8), std::nullopt};
        if (p->version2) ref.checksum = le::load_u32(v + 12);
        value_bytes = saturating_add(value_bytes, ref.length);
        found.push_back({k, Bytes(), ref});
      } else {
        const uint16_t length = le::load_u16(v);
        value_bytes = saturating_add(value_bytes, length);
        found.push_back({k, p->buffer.slice(value_at + 2, length), std::nullopt});
      }
      if (max_value_bytes && value_bytes > *max_value_bytes) {
        out.truncated = true;
        past = true;
        break;
      }
      // Keys are distinct and ascend: after an inclusive end no key is
      // within, and the next leaf need not be read to tell.
      if (last && k == *last) {
        past = true;
        break;
      }
    }
    if (past) break;
    const uint32_t next = le::load_u32(p->buffer.data() + kPageNextOffset);
    if (next == kNoPage) break;
    if (next <= page)
      return unexpected(invariant("paged-index leaf " + std::to_string(page) + " links back to page " +
                                  std::to_string(next)));
    page = next;
    p = KORVEL_TRY(page_at(page));
    if (p->page_kind != kLeafPage)
      return unexpected(invariant("paged-index leaf chain reaches internal page " + std::to_string(page)));
    kept.push_back({page, p, found.size()});
    it = p->leaf.begin();
  }
  // A truncated walk reads no value: its caller wants none of them.
  if (out.truncated) return out;
  // Found keys view the pages' buffers; those pages stay alive in `kept`.
  if (external && cache) {
    KORVEL_TRY(check_deadline(ctx));
    const uint64_t values_base = KORVEL_TRY(checked_values_offset(base, header.values_offset));
    values_from_leaves(store, path, values_base, kept, found, *cache, base, out);
  }
  KORVEL_TRY(read_values(store, path, base, header, found, std::nullopt, ctx, out));
  for (Found& f : found) out.values.emplace(std::string(f.key), std::move(f.value));
  return out;
}

}  // namespace

Result<PagedLookupResult, StorageError> PagedIndex::scan_prefix(ObjectStore& store,
                                                                const std::string& path, uint64_t base,
                                                                PagedIndexKind expected,
                                                                std::string_view prefix,
                                                                const ReadContext* ctx,
                                                                PagedPageCache* cache) {
  return scan_from(
      store, path, base, expected, prefix, true, [&](std::string_view k) { return k.starts_with(prefix); },
      nullptr, std::nullopt, ctx, cache);
}

Result<PagedLookupResult, StorageError> PagedIndex::scan_range(ObjectStore& store, const std::string& path,
                                                               uint64_t base, PagedIndexKind expected,
                                                               const PagedKeyRange& range,
                                                               std::optional<uint64_t> max_value_bytes,
                                                               const ReadContext* ctx, PagedPageCache* cache) {
  return scan_from(
      store, path, base, expected, range.low, range.low_inclusive,
      [&](std::string_view k) { return range.below_high(k); },
      range.high && range.high_inclusive ? &*range.high : nullptr, max_value_bytes, ctx, cache);
}

namespace paged_index {

Result<UniqueLookup, StorageError> decode_unique_value(const std::string& path, ObjectStore& store,
                                                       std::span<const std::string> keys,
                                                       const ReadContext* ctx,
                                                       PagedPageCache* cache) {
  PagedLookupResult found = KORVEL_TRY(
      PagedIndex::lookup(store, path, 0, PagedIndexKind::Unique, keys, std::nullopt, ctx, cache));
  UniqueLookup out;
  static_cast<PagedLookupStats&>(out) = found;
  for (const auto& [key, value] : found.values) {
    if (value.size() != 16)
      return unexpected(invariant("unique paged-index value is not 16 bytes"));
    if (auto err = utf8::validation_error(key))
      return unexpected(invariant("unique index key utf8: " + *err));
    out.values.emplace(key, NodeId::from_bytes(value.data()));
  }
  return out;
}

// At most this many keys of an equality lookup are read one range each.
constexpr size_t kPointScanKeys = 4;

Result<EqualityLookup, StorageError> decode_equality_posting(std::optional<uint64_t> max_ids,
                                                             const std::string& path,
                                                             ObjectStore& store,
                                                             std::span<const std::string> keys,
                                                             const ReadContext* ctx,
                                                             PagedPageCache* cache) {
  std::optional<uint64_t> cap;
  if (max_ids) {
    constexpr uint64_t kMaxCappedIds = (uint64_t{1} << 60) - 1;
    cap = *max_ids > kMaxCappedIds ? std::numeric_limits<uint64_t>::max() : 16 * *max_ids;
  }
  // A few keys whole are read as the ranges of each alone, which serve
  // their postings from the leaves' kept values. Should that fail, the one
  // lookup of them all answers, with its own error.
  auto by_key = [&]() -> Result<PagedLookupResult, StorageError> {
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    PagedLookupResult all;
    all.entry_count = KORVEL_TRY(read_header(store, path, 0, PagedIndexKind::Equality, cache)).header.entry_count;
    for (std::string_view key : sorted) {
      PagedLookupResult one = KORVEL_TRY(PagedIndex::scan_range(
          store, path, 0, PagedIndexKind::Equality, PagedKeyRange{std::string(key), true, std::string(key), true},
          std::nullopt, ctx, cache));
      all.pages_fetched = saturating_add(all.pages_fetched, one.pages_fetched);
      all.leaf_entries_scanned = saturating_add(all.leaf_entries_scanned, one.leaf_entries_scanned);
      all.bytes_fetched = saturating_add(all.bytes_fetched, one.bytes_fetched);
      all.value_bytes_requested = saturating_add(all.value_bytes_requested, one.value_bytes_requested);
      all.values.merge(one.values);
    }
    return all;
  };
  std::optional<PagedLookupResult> read;
  if (!cap && cache != nullptr && cache->keeps_leaves() && keys.size() <= kPointScanKeys) {
    if (auto got = by_key()) read = std::move(*got);
  }
  if (!read) read = KORVEL_TRY(PagedIndex::lookup(store, path, 0, PagedIndexKind::Equality, keys, cap, ctx, cache));
  PagedLookupResult& found = *read;
  EqualityLookup out;
  static_cast<PagedLookupStats&>(out) = found;
  for (const auto& [key, value] : found.values) {
    if (value.size() % 16 != 0)
      return unexpected(invariant("equality paged-index posting is not NodeId-aligned"));
    std::vector<NodeId> ids;
    ids.reserve(value.size() / 16);
    for (size_t pos = 0; pos < value.size(); pos += 16)
      ids.push_back(NodeId::from_bytes(value.data() + pos));
    if (auto err = utf8::validation_error(key))
      return unexpected(invariant("equality index key utf8: " + *err));
    out.values.emplace(key, std::move(ids));
  }
  return out;
}

}  // namespace paged_index
}  // namespace korvel
