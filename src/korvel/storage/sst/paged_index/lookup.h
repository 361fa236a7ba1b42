// Batched key lookup in a paged index that lies in an object store, without
// reading the object whole: one ranged read for the header, one multi-range
// read per tree level for exactly the pages the keys pass through, and one
// multi-range read for the external values found. Every header, page and
// value the answer relies on is CRC-checked; version-1 indexes are refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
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
  bool truncated = false;             // some value was cut to max_value_bytes
};

struct PagedLookupResult : PagedLookupStats {
  // Only keys present in the index, in byte order.
  std::map<std::string, Bytes> values;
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
                                                        const ReadContext* ctx);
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

struct UniqueLookup : PagedLookupStats {
  std::map<std::string, NodeId> values;
};

struct EqualityLookup : PagedLookupStats {
  std::map<std::string, std::vector<NodeId>> values;
};

// Keys of a Unique index at base 0 mapped to their NodeIds.
Result<UniqueLookup, StorageError> decode_unique_value(const std::string& path, ObjectStore& store,
                                                       std::span<const std::string> keys,
                                                       const ReadContext* ctx);

// Keys of an Equality index at base 0 mapped to their postings, each cut to
// max_ids when given.
Result<EqualityLookup, StorageError> decode_equality_posting(std::optional<uint64_t> max_ids,
                                                             const std::string& path,
                                                             ObjectStore& store,
                                                             std::span<const std::string> keys,
                                                             const ReadContext* ctx);

}  // namespace paged_index
}  // namespace korvel
