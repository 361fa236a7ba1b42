// The paged index: an immutable B+-tree of 4096-byte pages behind a 64-byte
// header, with an optional value region after the pages. This header holds
// the on-disk structures (header, page head, leaf and internal entries),
// their encoders and the checks every reader applies before trusting bytes.
//
// Layout from the index base: header [0, 64), page p at 64 + p * 4096, and
// the value region at paged_length = 64 + page_count * 4096. Version 2
// ("KORVPG02") covers the header, every page and every external value with a
// CRC-32; version 1 ("KORVPG01") is recognised but lacks that envelope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/objstore/object_store.h"

namespace korvel {

// The kind byte of the header; the enumerator names are the ones messages
// print.
enum class PagedIndexKind : uint8_t {
  Unique = 1,       // property key -> 16-byte NodeId, inline
  Equality = 2,     // property key -> posting of NodeIds, external
  NodeLocator = 3,  // NodeId -> u64 row ordinal, inline
  EdgePoint = 4,    // (src, dst) NodeIds -> edge-point record, external
  NodeRecord = 5,   // NodeId -> exact node record, external
};

namespace paged_index {

inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kPageSize = 4096;
inline constexpr size_t kPageHeadSize = 16;
inline constexpr size_t kPageBodySize = kPageSize - kPageHeadSize;  // 4080
// "KORV" + "PG" (paged) + two-digit format version.
inline constexpr std::string_view kMagicV1 = "KORVPG01";
inline constexpr std::string_view kMagicV2 = "KORVPG02";
// next_leaf of the last leaf and of every internal page.
inline constexpr uint32_t kNoPage = 0xFFFFFFFF;
inline constexpr uint8_t kLeafPage = 0;
inline constexpr uint8_t kInternalPage = 1;
inline constexpr size_t kMaxKeySize = 65535;
// u16 key length + u64 value_offset + u32 value_len + u32 value_crc.
inline constexpr size_t kExternalEntryOverhead = 18;
// The smallest entry (inline, empty key and value) takes 4 bytes, so no
// valid page holds more entries than this; stored counts beyond it can only
// end in a truncation error and never size a reservation.
inline constexpr size_t kMaxEntriesPerPage = kPageBodySize / 4;

// Header field offsets.
inline constexpr size_t kHeaderKindOffset = 8;
inline constexpr size_t kHeaderPageSizeOffset = 12;
inline constexpr size_t kHeaderRootPageOffset = 16;
inline constexpr size_t kHeaderPageCountOffset = 20;
inline constexpr size_t kHeaderLeafPageCountOffset = 24;
inline constexpr size_t kHeaderEntryCountOffset = 28;
inline constexpr size_t kHeaderPagedLengthOffset = 36;
inline constexpr size_t kHeaderCrcOffset = 44;
inline constexpr size_t kHeaderOwnerOffset = 48;
// Page head field offsets.
inline constexpr size_t kPageEntryCountOffset = 4;
inline constexpr size_t kPageNextOffset = 8;
inline constexpr size_t kPageCrcOffset = 12;

// "Unique", "Equality", ...
const char* kind_name(PagedIndexKind kind);

// The mark an index object carries of the name it was written under (the
// first 16 bytes of the BLAKE3 digest of the key's last path element), so
// that an intact index of another object put in its place is told apart.
using PagedIndexOwner = std::array<uint8_t, 16>;
PagedIndexOwner owner_of(std::string_view object_key);
// Equality, EdgePoint and NodeRecord keep their values in the value region.
bool has_external_values(PagedIndexKind kind);

}  // namespace paged_index

// The validated 64-byte header. values_offset is the stored paged_length:
// the end of the pages and the start of the value region, relative to the
// index base.
struct PagedIndexHeader {
  uint64_t entry_count = 0;
  uint64_t values_offset = 0;
  uint32_t root_page = 0;
  uint32_t page_count = 0;
  uint32_t leaf_page_count = 0;
  PagedIndexKind kind = PagedIndexKind::Unique;
  bool version2 = true;
  // Bytes 48-63 (under header_crc): paged_index::owner_of the object's name,
  // or zero, as in indexes written before it was recorded and in those the
  // writer did not name.
  paged_index::PagedIndexOwner owner{};

  // Checks magic, header_crc (version 2), kind, expected kind, page size and
  // bounds, in that order; failures are StorageError::Invariant.
  static Result<PagedIndexHeader, StorageError> parse(std::span<const uint8_t> bytes,
                                                      PagedIndexKind expected);
  // The 64 stored bytes, header_crc included in version 2.
  std::string encode() const;
};

// A leaf entry's reference into the value region; checksum is absent in
// version 1.
struct ExternalRef {
  uint64_t offset = 0;
  uint32_t length = 0;
  std::optional<uint32_t> checksum;
  friend bool operator==(const ExternalRef&, const ExternalRef&) = default;
};

// Decoded entries are views sharing the page buffer.
struct LeafEntry {
  Bytes key;
  std::variant<Bytes, ExternalRef> value;  // inline bytes or a reference
};

struct InternalEntry {
  Bytes key;  // the largest key of the child's subtree
  uint32_t child = 0;
};

namespace paged_index {

// Corrupted at `object_key`, "paged index belongs to another object", when
// the header names an owner other than the key's; an unnamed index passes.
Result<void, StorageError> check_owner(const PagedIndexHeader& header, const std::string& object_key);

// [base + 64 + page * 4096, + 4096); "paged-index page offset overflow" or
// "paged-index page end overflow" when a sum leaves 64 bits.
Result<ByteRange, StorageError> page_range(uint64_t base, uint32_t page);

// The page_crc a page must carry: CRC-32 of bytes 0-11 and 16-4095 (version
// 2) or of bytes 16-4095 (version 1). The page must be 4096 bytes.
uint32_t page_crc(std::span<const uint8_t> page, bool version2);

// "short paged-index page" unless 4096 bytes; then
// "paged-index page checksum mismatch".
Result<void, StorageError> verify_page(std::span<const uint8_t> page, bool version2);

// A leaf page's entries in stored order, after verify_page.
Result<std::vector<LeafEntry>, StorageError> read_page(const Bytes& page, PagedIndexKind kind,
                                                       bool version2);

// Where each entry of a leaf page starts (at its u16 key length), in stored
// order: read_page's checks and errors without building the entries.
Result<std::vector<uint16_t>, StorageError> leaf_entry_offsets(const Bytes& page, PagedIndexKind kind,
                                                               bool version2);

// An internal page's entries in stored order, after verify_page.
Result<std::vector<InternalEntry>, StorageError> read_internal_page(const Bytes& page,
                                                                   bool version2);

// [values_base + offset, + length); "paged-index external value offset
// overflow" or "paged-index external value end overflow".
Result<ByteRange, StorageError> checked_value_range(uint64_t values_base, uint64_t offset,
                                                    uint64_t length);

// Appends one 4096-byte page: the head, the body, zero padding, page_crc.
// A body above 4080 bytes fails with "paged-index page overflow".
Result<void, StorageError> encode_page(std::string& out, uint8_t page_kind, bool version2,
                                       uint32_t entry_count, uint32_t next,
                                       std::string_view body);

}  // namespace paged_index
}  // namespace korvel
