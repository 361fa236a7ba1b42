// Batched key lookup in a paged index that lies in an object store, without
// reading the object whole: one ranged read for the header, one multi-range
// read per tree level for exactly the pages the keys pass through, and one
// multi-range read for the external values found. Every header, page and
// value the answer relies on is CRC-checked; version-1 indexes are refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/objstore/object_store.h"
#include "korvel/storage/sst/paged_index/format.h"

namespace korvel {

// Counters of one lookup.
struct PagedLookupStats {
  uint64_t entry_count = 0;           // the header's entry_count
  uint64_t pages_fetched = 0;
  uint64_t leaf_entries_scanned = 0;
  uint64_t bytes_fetched = 0;         // header, pages and values
  uint64_t value_bytes_requested = 0; // full lengths of the values found, saturating
  bool truncated = false;             // some value was cut to max_value_bytes (a range scan: stopped)
};

// Keys from `low` to `high` (absent: past the last key), each bound in the
// range when its flag says so; the empty `low` is the first key.
struct PagedKeyRange {
  std::string low;
  bool low_inclusive = true;
  std::optional<std::string> high;
  bool high_inclusive = true;

  bool above_low(std::string_view key) const { return low_inclusive ? key >= low : key > low; }
  bool below_high(std::string_view key) const {
    return !high || (high_inclusive ? key <= *high : key < *high);
  }
};

struct PagedLookupResult : PagedLookupStats {
  // Only keys present in the index, in byte order.
  std::map<std::string, Bytes> values;
};

// A verified page of a paged index, decoded for the kind its header names.
// A leaf keeps only where each entry starts in its buffer (two bytes an
// entry, so that many leaves fit a cache budget); its entries are read from
// the buffer, whose bounds the decode has already checked.
struct PagedIndexPage {
  uint8_t page_kind = 0;  // paged_index::kLeafPage or kInternalPage
  PagedIndexKind kind = PagedIndexKind::Unique;
  bool version2 = true;
  Bytes buffer;                         // the page's 4096 bytes, its own copy when it may be kept
  std::vector<uint16_t> leaf;           // leaf pages: entry offsets, in stored (key) order
  std::vector<InternalEntry> internal;  // internal pages, never empty

  // The bytes it holds: the page buffer and the decoded entries.
  uint64_t weight() const;
};

// The external values of one leaf page: one span of the value region
// holding every value the leaf refers to. Each value is matched to its
// checksum when handed out.
struct PagedLeafValues {
  uint64_t start = 0;  // object offset of bytes[0]
  Bytes bytes;

  uint64_t weight() const { return sizeof(PagedLeafValues) + bytes.size(); }
};

// Where lookups keep the verified header bytes and pages of one immutable
// object between calls. Only what passed every check of a lookup is offered;
// a lookup answers the same with or without it, with fewer reads.
class PagedPageCache {
 public:
  virtual ~PagedPageCache() = default;
  // The 64 header bytes at base, kept after they parsed as version 2.
  virtual std::optional<Bytes> header(uint64_t base) = 0;
  virtual void keep_header(uint64_t base, Bytes header) = 0;
  virtual std::shared_ptr<const PagedIndexPage> page(uint64_t base, uint32_t page) = 0;
  virtual void keep_page(uint64_t base, uint32_t page, std::shared_ptr<const PagedIndexPage> value) = 0;
  // Whether leaf pages are kept (and with them a range scan's small leaf
  // values), not only the upper levels.
  virtual bool keeps_leaves() const { return false; }
  // A range scan's leaf values (small ones only), kept where leaves are.
  virtual std::shared_ptr<const PagedLeafValues> leaf_values(uint64_t /*base*/, uint32_t /*page*/) {
    return nullptr;
  }
  virtual void keep_leaf_values(uint64_t /*base*/, uint32_t /*page*/,
                                std::shared_ptr<const PagedLeafValues> /*values*/) {}
};

class PagedIndex {
 public:
  // Looks `keys` (any order, duplicates allowed) up in the index at `base`
  // inside the object at `path`. max_value_bytes caps the bytes returned
  // per external value. ctx carries the deadline (nullptr: none).
  static Result<PagedLookupResult, StorageError> lookup(ObjectStore& store,
                                                        const std::string& path, uint64_t base,
                                                        PagedIndexKind expected,
                                                        std::span<const std::string> keys,
                                                        std::optional<uint64_t> max_value_bytes,
                                                        const ReadContext* ctx,
                                                        PagedPageCache* cache = nullptr);
  // Every entry whose key starts with `prefix`, in key order, with its
  // value; the same checks as lookup. One ranged read per page passed.
  static Result<PagedLookupResult, StorageError> scan_prefix(ObjectStore& store, const std::string& path,
                                                             uint64_t base, PagedIndexKind expected,
                                                             std::string_view prefix, const ReadContext* ctx,
                                                             PagedPageCache* cache = nullptr);
  // Every entry whose key lies in `range`, in key order, with its value; the
  // same checks as lookup. With `max_value_bytes`, the walk stops once the
  // values met exceed that many bytes together, and the answer is
  // `truncated` and holds no value.
  static Result<PagedLookupResult, StorageError> scan_range(ObjectStore& store, const std::string& path,
                                                            uint64_t base, PagedIndexKind expected,
                                                            const PagedKeyRange& range,
                                                            std::optional<uint64_t> max_value_bytes,
                                                            const ReadContext* ctx, PagedPageCache* cache = nullptr);
};

namespace paged_index {

// Values shorter than this are read whole even when a cap cuts them, so the
// prefix a caller gets is still covered by value_crc.
inline constexpr uint64_t kWholeValueReadLimit = 64 * 1024;

// Bytes [start, end) of the object.
Result<Bytes, StorageError> fetch_range(ObjectStore& store, const std::string& path,
                                        uint64_t start, uint64_t end);
// One buffer per range, in order, through one multi-range read; an empty
// list reads nothing.
Result<std::vector<Bytes>, StorageError> fetch_ranges(ObjectStore& store, const std::string& path,
                                                      const std::vector<ByteRange>& ranges);

// The header at base, parsed against `expected` and refused unless version
// 2, through the cache when one is given; bytes_read is what the store
// returned (0 on a cache hit).
struct HeaderRead {
  PagedIndexHeader header;
  uint64_t bytes_read = 0;
};
Result<HeaderRead, StorageError> read_header(ObjectStore& store, const std::string& path,
                                             uint64_t base, PagedIndexKind expected,
                                             PagedPageCache* cache);

// Checks one fetched page (length, page kind, checksum, entries) and
// decodes it for `kind`; page is its number, for messages. A leaf holds a
// copy of its bytes only with `own_leaf` (a page that may be kept); other
// leaves view the fetched buffer.
Result<std::shared_ptr<const PagedIndexPage>, StorageError> decode_page(const Bytes& buffer,
                                                                        uint32_t page,
                                                                        PagedIndexKind kind,
                                                                        bool version2,
                                                                        bool own_leaf = true);

struct UniqueLookup : PagedLookupStats {
  std::map<std::string, NodeId> values;
};

struct EqualityLookup : PagedLookupStats {
  std::map<std::string, std::vector<NodeId>> values;
};

// Keys of a Unique index at base 0 mapped to their NodeIds.
Result<UniqueLookup, StorageError> decode_unique_value(const std::string& path, ObjectStore& store,
                                                       std::span<const std::string> keys,
                                                       const ReadContext* ctx,
                                                       PagedPageCache* cache = nullptr);

// Keys of an Equality index at base 0 mapped to their postings, each cut to
// max_ids when given.
Result<EqualityLookup, StorageError> decode_equality_posting(std::optional<uint64_t> max_ids,
                                                             const std::string& path,
                                                             ObjectStore& store,
                                                             std::span<const std::string> keys,
                                                             const ReadContext* ctx,
                                                             PagedPageCache* cache = nullptr);

}  // namespace paged_index
}  // namespace korvel
