// PagedIndexBuilder: writes one version-2 paged index in a single pass over
// keys given in strictly ascending byte order. Finished leaf pages stream
// into a spill buffer (memory while small, a file past that); external
// values go to another, or for exact node records to a spool file of their
// own; the finish builds the internal levels bottom up and writes the
// header. Builders return bytes; they never upload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/core/zstd_codec.h"
#include "korvel/storage/error.h"
#include "korvel/storage/objstore/spill_buffer.h"
#include "korvel/storage/objstore/spool_file.h"
#include "korvel/storage/sst/exact_record.h"
#include "korvel/storage/sst/paged_index/format.h"

namespace korvel {

// The result of finish_parts: header and pages, then the value region
// (empty for inline kinds). The index body is the two back to back.
struct PagedIndexParts {
  Bytes paged;
  Bytes values;
};

// The result of finish_spooled_parts: header and pages, and the value
// region in a spool file positioned at its start (absent when no value was
// pushed).
struct SpooledPagedIndexParts {
  Bytes paged;
  std::optional<SpoolFile> spool;
  uint64_t spool_len = 0;
  uint64_t spool_front = 0;  // where the value region starts in the file
};

class PagedIndexBuilder {
 public:
  // NodeRecord builders spool their values (no file until the first value);
  // every other kind keeps its value region in a spill buffer.
  explicit PagedIndexBuilder(PagedIndexKind kind);

  PagedIndexBuilder(PagedIndexBuilder&&) noexcept = default;
  PagedIndexBuilder& operator=(PagedIndexBuilder&&) noexcept = default;

  PagedIndexKind kind() const { return kind_; }
  // Marks the header with the name the index object is stored under, which
  // readers compare with the key they read; unnamed indexes carry zero.
  void name_object(std::string_view object_name) { owner_ = paged_index::owner_of(object_name); }
  uint64_t entry_count() const { return total_entries_; }

  // Admits one key whose leaf entry takes entry_size bytes: key size,
  // ascending order and entry size checks, then closes the current leaf when
  // the entry does not fit beside its entries. Returns the key length.
  Result<uint16_t, StorageError> begin_entry(std::string_view key, uint64_t entry_size);

  // Unique and NodeLocator: the value is stored in the leaf entry.
  Result<void, StorageError> push_inline_value(std::string_view key, std::string_view value);
  // Equality, EdgePoint and NodeRecord: the value goes to the value region.
  Result<void, StorageError> push_value(std::string_view key, std::string_view value);
  // The same with the value's CRC-32 already worked out by the caller.
  Result<void, StorageError> push_value(std::string_view key, std::string_view value, uint32_t value_crc);
  // An external value given as NodeIds back to back (an equality posting).
  Result<void, StorageError> push_posting(std::string_view key, std::span<const NodeId> ids);

  // A NodeRecord builder, before its first value: leaves `bytes` free at
  // the start of the spool, for what finish_node_locator puts in front.
  void reserve_spool_front(uint64_t bytes);

  // For in-memory value regions.
  Result<PagedIndexParts, StorageError> finish_parts() &&;
  // For spooled value regions.
  Result<SpooledPagedIndexParts, StorageError> finish_spooled_parts() &&;
  // The whole body: header, pages and value region (a spool is read back).
  Result<Bytes, StorageError> finish_bytes() &&;

 private:
  enum class ValueMode { InMemory, SpooledNoFile, SpooledFile };

  // Writes the current leaf out as a page; nothing when it is empty.
  Result<void, StorageError> finish_leaf();
  // Appends page_ to paged_.
  Result<void, StorageError> append_page();
  // Last leaf, the internal levels and the header.
  Result<void, StorageError> finish_pages();
  uint64_t value_region_len() const;
  Result<void, StorageError> append_external_entry(std::string_view key, uint64_t value_len,
                                                   uint32_t value_crc);
  Result<void, StorageError> store_value(std::span<const uint8_t> value);
  Result<void, StorageError> write_spool_pending();
  static constexpr size_t kSpoolWriteBytes = size_t{1} << 20;

  PagedIndexKind kind_;
  bool version2_ = true;
  paged_index::PagedIndexOwner owner_{};
  SpillBuffer paged_;       // 64 reserved header bytes, then finished pages
  uint64_t page_count_ = 0;  // pages in paged_
  // The last finished leaf, held back until the next one (or the finish)
  // tells its next-page link.
  std::string held_leaf_;
  std::string page_;        // scratch for one encoded page
  std::string leaf_body_;   // entries of the leaf being filled
  uint32_t leaf_entries_ = 0;
  uint64_t total_entries_ = 0;
  std::optional<std::string> last_key_;
  std::vector<std::string> leaf_separators_;  // largest key per finished leaf
  ValueMode mode_;
  SpillBuffer values_;  // value region of the non-spooled kinds
  std::optional<SpoolFile> spool_;
  uint64_t spool_front_ = 0;   // bytes left free before the values in the file
  std::string spool_pending_;  // spooled values not yet written to the file
  uint64_t spooled_len_ = 0;   // includes spool_pending_
};

// What makes up a node-locator sidecar: written in order, the parts and
// then the spool's bytes are the NodeLocator index followed by the
// NodeRecord index and its value region.
struct NodeLocatorParts {
  std::vector<Bytes> parts;
  std::optional<SpoolFile> spool;  // positioned where its bytes start
  uint64_t spool_offset = 0;       // that position
  uint64_t spool_len = 0;
  uint64_t total_size = 0;
  uint64_t entry_count = 0;
};

namespace paged_index {

// The finish's refusal of keys so long that no internal page can hold two
// separators: such a tree has no root. Callers with another form of the
// same data may fall back to it.
inline constexpr std::string_view kSeparatorsTooLongMessage =
    "paged-index separators too long to build internal pages";

// Finishes the locator (NodeLocator) and record (NodeRecord) builders of one
// node SST; both must hold exactly `rows` entries, and both are marked with
// `object_name`, the sidecar's name (none: unmarked). When the record builder
// left exactly the room the parts take before its values, the parts are
// written there and the one part returned is the whole object, the file
// mapped.
Result<NodeLocatorParts, StorageError> finish_node_locator(PagedIndexBuilder locator,
                                                           PagedIndexBuilder record,
                                                           uint64_t rows, std::string_view object_name = {});

// The bytes the parts of a node-locator sidecar of `rows` rows take before
// its value region: what to reserve in front of the record builder's spool
// (0 for more rows than such a sidecar can index).
uint64_t node_locator_front_bytes(uint64_t rows);

// Adds one node row of a node SST to its record and locator builders: the
// row's exact record (its frame at zstd `level`), and its ordinal in the
// SST. `ordinal` is the row's ordinal and advances past it.
Result<void, StorageError> push_node_row(PagedIndexBuilder& locator, PagedIndexBuilder& record,
                                         const std::optional<std::span<const uint8_t>>& payload,
                                         const NodeId& id, uint64_t lsn, zstd::Compressor& compressor,
                                         uint64_t& ordinal, int level = ExactNodeRecord::kZstdLevel);

// push_node_row with the row's exact record already encoded
// (ExactNodeRecord::encode), so that rows can be encoded apart, on other
// threads, and pushed in order.
Result<void, StorageError> push_encoded_node_row(PagedIndexBuilder& locator, PagedIndexBuilder& record,
                                                 std::string_view exact, const NodeId& id,
                                                 uint64_t& ordinal);

// What ExactNodeRecord::encode takes of one row for push_node_rows.
struct NodeRowRef {
  std::optional<std::span<const uint8_t>> payload;
  const NodeId* id = nullptr;
  uint64_t lsn = 0;
};

// The most threads push_node_rows encodes on.
inline constexpr size_t kMaxNodeRecordEncoders = 4;

// push_node_row for rows 0..n-1 (`row(i)` gives row i), in turn. Each exact
// record is compressed on its own, so the records are encoded on up to
// `compressors.size()` threads first and pushed in row order: the sidecar is
// the one pushing row by row makes, and the first row that fails is the one
// reported.
Result<void, StorageError> push_node_rows(PagedIndexBuilder& locator, PagedIndexBuilder& record, size_t n,
                                          const std::function<NodeRowRef(size_t)>& row,
                                          std::span<zstd::Compressor> compressors, uint64_t& ordinal);

// The two halves of push_node_rows, so that a caller can encode the next
// rows while it pushes these: rows 0..n-1 encoded on up to
// `compressors.size()` threads, then pushed in row order, the first row that
// failed to encode or push reported.
struct EncodedNodeRows {
  std::vector<Result<std::string, StorageError>> records;
  std::vector<const NodeId*> ids;
};
EncodedNodeRows encode_node_rows(size_t n, const std::function<NodeRowRef(size_t)>& row,
                                 std::span<zstd::Compressor> compressors,
                                 int level = ExactNodeRecord::kZstdLevel);
Result<void, StorageError> push_encoded_node_rows(PagedIndexBuilder& locator, PagedIndexBuilder& record,
                                                  EncodedNodeRows rows, uint64_t& ordinal);

// Invariant "node locator exceeds u64 row ordinals": the row counter of a
// node-locator build is already at the u64 maximum.
StorageError node_locator_overflow_error();

}  // namespace paged_index
}  // namespace korvel
