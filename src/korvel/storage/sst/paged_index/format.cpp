/*
 * Encodes and decodes the fixed-size pieces of a paged index: its header, its leaf and internal
 * pages, and the byte ranges that pages and external values occupy. The functions share no state;
 * the kind and version of a parsed header are passed back in, since they choose the entry layout
 * and what a checksum covers. Page decoding first checks size and checksum, then reads through a
 * bounds-checking cursor, so a stored count or length cannot carry a read past the page. Encoding
 * runs the other way and stores each checksum last, over the finished bytes. Failures come back as
 * results.
 */
#include "korvel/storage/sst/paged_index/format.h"

#include <algorithm>
#include <cstring>

#include "korvel/core/blake3.h"
#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"

namespace korvel {
namespace paged_index {

const char* kind_name(PagedIndexKind kind) {
  switch (kind) {
    case PagedIndexKind::Unique: return "Unique";
    case PagedIndexKind::Equality: return "Equality";
    case PagedIndexKind::NodeLocator: return "NodeLocator";
    case PagedIndexKind::EdgePoint: return "EdgePoint";
    case PagedIndexKind::NodeRecord: return "NodeRecord";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "Unknown";
}

PagedIndexOwner owner_of(std::string_view object_key) {
  // The last element only: a namespace copied under another prefix, or a
  // store opened under another root, keeps its indexes readable.
  const size_t slash = object_key.rfind('/');
  // No slash means the whole key is hashed. "a/b/x", "c/x" and "x" all give the same mark, so it
  // cannot tell apart objects that differ only in their prefix.
  blake3::Hasher hasher;
  hasher.update(slash == std::string_view::npos ? object_key : object_key.substr(slash + 1));
  const blake3::Digest digest = hasher.finalize();
  PagedIndexOwner out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// Selects the leaf entry layout for walk_leaf and read_page. A new kind with external values has
// to be listed here, or its references would be decoded as a u16 length and inline bytes.
bool has_external_values(PagedIndexKind kind) {
  return kind == PagedIndexKind::Equality || kind == PagedIndexKind::EdgePoint ||
         kind == PagedIndexKind::NodeRecord;
}

namespace {

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

// CRC-32 of the header without its own checksum field.
uint32_t header_crc(const uint8_t* h) {
  // One running CRC takes bytes 0-43 and then 48-63, so the owner mark is covered and storing the
  // result at 44 does not change it.
  Crc32 crc;
  crc.update(std::span<const uint8_t>(h, kHeaderCrcOffset));
  const size_t after = kHeaderCrcOffset + 4;
  crc.update(std::span<const uint8_t>(h + after, kHeaderSize - after));
  return crc.value();
}

// A cursor over one page that refuses every read crossing the page end,
// naming the item it could not read.
class PageCursor {
 public:
  // pos must not exceed the page size: the reads compute size minus position unsigned, which would
  // wrap. Each read checks before it advances, so the rule holds from then on.
  PageCursor(const Bytes& page, size_t pos) : page_(page), pos_(pos) {}

  Result<uint16_t, StorageError> u16() {
    if (page_.size() - pos_ < 2) return unexpected(invariant("truncated paged-index u16"));
    uint16_t v = le::load_u16(page_.data() + pos_);
    pos_ += 2;
    return v;
  }
  Result<uint32_t, StorageError> u32() {
    if (page_.size() - pos_ < 4) return unexpected(invariant("truncated paged-index u32"));
    uint32_t v = le::load_u32(page_.data() + pos_);
    pos_ += 4;
    return v;
  }
  Result<uint64_t, StorageError> u64() {
    if (page_.size() - pos_ < 8) return unexpected(invariant("truncated paged-index u64"));
    uint64_t v = le::load_u64(page_.data() + pos_);
    pos_ += 8;
    return v;
  }
  Result<Bytes, StorageError> bytes(size_t n) {
    // skip does the bounds check and moves pos_, so the start is saved first and the slice is
    // taken only once the range is known to fit.
    const size_t at = pos_;
    KORVEL_TRY(skip(n));
    return page_.slice(at, n);
  }
  Result<void, StorageError> skip(size_t n) {
    // Comparing n with the bytes left, rather than pos_ + n with the size, leaves no sum that
    // could wrap.
    if (page_.size() - pos_ < n) return unexpected(invariant("truncated paged-index page"));
    pos_ += n;
    return {};
  }
  size_t pos() const { return pos_; }

 private:
  // Held by reference, so the page must outlive the cursor.
  const Bytes& page_;
  size_t pos_;
};

size_t entry_reservation(const Bytes& page) {
  // A stored count of 4 billion reserves room for only 4080 / 4 = 1020 entries. The decoding loops
  // still go by the stored count and fail at the page end.
  return std::min<size_t>(le::load_u32(page.data() + kPageEntryCountOffset), kMaxEntriesPerPage);
}

}  // namespace

Result<ByteRange, StorageError> page_range(uint64_t base, uint32_t page) {
  uint64_t pages_start, offset;
  // The product cannot overflow, being a 32-bit page number times 4096, so only the sums are
  // checked. With base 0, page 2 gives [8256, 12352). Keeping the page below page_count is left to
  // the caller.
  if (__builtin_add_overflow(base, kHeaderSize, &pages_start) ||
      __builtin_add_overflow(pages_start, uint64_t{page} * kPageSize, &offset))
    return unexpected(invariant("paged-index page offset overflow"));
  uint64_t end;
  if (__builtin_add_overflow(offset, kPageSize, &end))
    return unexpected(invariant("paged-index page end overflow"));
  return ByteRange{offset, end};
}

uint32_t page_crc(std::span<const uint8_t> page, bool version2) {
  Crc32 crc;
  // In version 1 the kind, entry count and next link lie outside the checksum, so a changed count
  // passes here and is bounded only by the cursor.
  if (version2) crc.update(page.subspan(0, kPageCrcOffset));
  crc.update(page.subspan(kPageHeadSize));
  return crc.value();
}

Result<void, StorageError> verify_page(std::span<const uint8_t> page, bool version2) {
  // Must come first: the checksum load and the subspans in page_crc need a full page.
  if (page.size() != kPageSize) return unexpected(invariant("short paged-index page"));
  if (le::load_u32(page.data() + kPageCrcOffset) != page_crc(page, version2))
    return unexpected(invariant("paged-index page checksum mismatch"));
  return {};
}

namespace {

// Where one leaf entry lies in its page: its start (the u16 key length), its
// key, and its inline value or external reference.
struct LeafSpan {
  // Positions count from the page start, not the entry start. For a first inline entry with a
  // 3-byte key, start is 16, key_at 18 and value_at 23. An external entry fills ref and leaves the
  // value fields zero.
  size_t start = 0;
  size_t key_at = 0;
  uint16_t key_len = 0;
  size_t value_at = 0;
  uint16_t value_len = 0;
  ExternalRef ref;
};

// Hands each entry's span of a verified leaf page to `visit` in stored
// order; every bound is checked before `visit` sees the entry.
template <class Visit>
Result<void, StorageError> walk_leaf(const Bytes& page, PagedIndexKind kind, bool version2, Visit&& visit) {
  // The page must have passed verify_page, as this load is unchecked. When a later entry is
  // truncated, visit has already seen the earlier ones; both callers then return the error and
  // drop what they collected.
  const uint32_t count = le::load_u32(page.data() + kPageEntryCountOffset);
  const bool external = has_external_values(kind);
  PageCursor cur(page, kPageHeadSize);
  for (uint32_t i = 0; i < count; ++i) {
    LeafSpan e;
    e.start = cur.pos();
    e.key_len = KORVEL_TRY(cur.u16());
    e.key_at = cur.pos();
    KORVEL_TRY(cur.skip(e.key_len));
    if (external) {
      e.ref.offset = KORVEL_TRY(cur.u64());
      e.ref.length = KORVEL_TRY(cur.u32());
      // A version 1 entry ends after the length. Reading a checksum there would consume the start
      // of the next entry, so the field stays empty.
      if (version2) e.ref.checksum = KORVEL_TRY(cur.u32());
    } else {
      e.value_len = KORVEL_TRY(cur.u16());
      e.value_at = cur.pos();
      KORVEL_TRY(cur.skip(e.value_len));
    }
    visit(e);
  }
  return {};
}

}  // namespace

Result<std::vector<LeafEntry>, StorageError> read_page(const Bytes& page, PagedIndexKind kind,
                                                       bool version2) {
  KORVEL_TRY(verify_page(page.span(), version2));
  const bool external = has_external_values(kind);
  std::vector<LeafEntry> entries;
  entries.reserve(entry_reservation(page));
  KORVEL_TRY(walk_leaf(page, kind, version2, [&](const LeafSpan& e) {
    Bytes key = page.slice(e.key_at, e.key_len);
    if (external) {
      // The reference is passed on as stored; a page does not know where the value region lies or
      // ends.
      entries.push_back(LeafEntry{std::move(key), e.ref});
    } else {
      entries.push_back(LeafEntry{std::move(key), page.slice(e.value_at, e.value_len)});
    }
  }));
  return entries;
}

Result<std::vector<uint16_t>, StorageError> leaf_entry_offsets(const Bytes& page, PagedIndexKind kind,
                                                               bool version2) {
  KORVEL_TRY(verify_page(page.span(), version2));
  std::vector<uint16_t> starts;
  starts.reserve(entry_reservation(page));
  // The cast loses nothing: an entry takes at least 4 bytes of a 4096-byte page, so no start
  // exceeds 4092.
  KORVEL_TRY(walk_leaf(page, kind, version2,
                       [&](const LeafSpan& e) { starts.push_back(static_cast<uint16_t>(e.start)); }));
  return starts;
}

Result<std::vector<InternalEntry>, StorageError> read_internal_page(const Bytes& page,
                                                                   bool version2) {
  KORVEL_TRY(verify_page(page.span(), version2));
  const uint32_t count = le::load_u32(page.data() + kPageEntryCountOffset);
  std::vector<InternalEntry> entries;
  entries.reserve(entry_reservation(page));
  PageCursor cur(page, kPageHeadSize);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t key_len = KORVEL_TRY(cur.u16());
    Bytes key = KORVEL_TRY(cur.bytes(key_len));
    // The entry layout is the same in both versions; version2 matters only to the checksum. The
    // child number is not compared with page_count, which the page does not carry.
    uint32_t child = KORVEL_TRY(cur.u32());
    entries.push_back(InternalEntry{std::move(key), child});
  }
  return entries;
}

Result<ByteRange, StorageError> checked_value_range(uint64_t values_base, uint64_t offset,
                                                    uint64_t length) {
  uint64_t start, end;
  // Only arithmetic overflow is caught, not a range running past the object's end. Base 4160,
  // offset 100 and length 20 give [4260, 4280).
  if (__builtin_add_overflow(values_base, offset, &start))
    return unexpected(invariant("paged-index external value offset overflow"));
  if (__builtin_add_overflow(start, length, &end))
    return unexpected(invariant("paged-index external value end overflow"));
  return ByteRange{start, end};
}

Result<void, StorageError> encode_page(std::string& out, uint8_t page_kind, bool version2,
                                       uint32_t entry_count, uint32_t next,
                                       std::string_view body) {
  // Checked before out grows, so a refused body leaves out unchanged.
  if (body.size() > kPageBodySize) return unexpected(invariant("paged-index page overflow"));
  const size_t start = out.size();
  // The zero fill supplies the padding and the unused head bytes. Resizing may move the buffer, so
  // p is taken afterwards and body must not point into out.
  out.resize(start + kPageSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data() + start);
  p[0] = page_kind;
  le::store_u32(p + kPageEntryCountOffset, entry_count);
  le::store_u32(p + kPageNextOffset, next);
  if (!body.empty()) std::memcpy(p + kPageHeadSize, body.data(), body.size());
  // Has to be the last store: the checksum covers the body with its padding and, in version 2, the
  // head fields written above.
  le::store_u32(p + kPageCrcOffset, page_crc({p, kPageSize}, version2));
  return {};
}

}  // namespace paged_index

Result<PagedIndexHeader, StorageError> PagedIndexHeader::parse(std::span<const uint8_t> bytes,
                                                               PagedIndexKind expected) {
  using namespace paged_index;
  auto fail = [](std::string m) { return unexpected(StorageError::invariant(std::move(m))); };
  if (bytes.size() < kHeaderSize) return fail("invalid paged-index header");
  const uint8_t* h = bytes.data();
  const std::string_view magic(reinterpret_cast<const char*>(h), 8);
  const bool v2 = magic == kMagicV2;
  if (!v2 && magic != kMagicV1) return fail("invalid paged-index header");
  // Tested before any other field is used, so a damaged version 2 header is reported as a checksum
  // mismatch rather than as an odd kind or size.
  if (v2 && le::load_u32(h + kHeaderCrcOffset) != header_crc(h))
    return fail("paged-index header checksum mismatch");
  const uint8_t kind_byte = h[kHeaderKindOffset];
  // The range check precedes the cast, so kind holds a declared enumerator from here on.
  if (kind_byte < 1 || kind_byte > 5)
    return fail("paged index has unknown kind " + std::to_string(kind_byte));
  const auto kind = static_cast<PagedIndexKind>(kind_byte);
  if (kind != expected)
    return fail(std::string("paged-index kind mismatch: expected ") + kind_name(expected) +
                ", got " + kind_name(kind));
  const uint32_t page_size = le::load_u32(h + kHeaderPageSizeOffset);
  if (page_size != kPageSize)
    return fail("unsupported paged-index page size " + std::to_string(page_size));

  PagedIndexHeader header;
  header.root_page = le::load_u32(h + kHeaderRootPageOffset);
  header.page_count = le::load_u32(h + kHeaderPageCountOffset);
  header.leaf_page_count = le::load_u32(h + kHeaderLeafPageCountOffset);
  header.entry_count = le::load_u64(h + kHeaderEntryCountOffset);
  header.values_offset = le::load_u64(h + kHeaderPagedLengthOffset);
  header.kind = kind;
  header.version2 = v2;
  // Copied without judgement, because parse does not know the object's name; check_owner makes
  // that comparison.
  std::memcpy(header.owner.data(), h + kHeaderOwnerOffset, header.owner.size());
  // page_count < 2^32, so the expected length cannot overflow 64 bits.
  const uint64_t expected_length = uint64_t{header.page_count} * kPageSize + kHeaderSize;
  // The first test also rejects a page_count of 0, since no root lies below it. The smallest
  // header accepted has one leaf page, root 0 and values_offset 64 + 4096 = 4160. entry_count is
  // not checked against the pages.
  if (header.root_page >= header.page_count || header.leaf_page_count == 0 ||
      header.leaf_page_count > header.page_count || header.values_offset != expected_length)
    return fail("invalid paged-index header bounds");
  return header;
}

namespace paged_index {

Result<void, StorageError> check_owner(const PagedIndexHeader& header, const std::string& object_key) {
  // Runs on a header that parse has filled. The key may carry any prefix, as owner_of looks only
  // at its last element.
  if (header.owner == PagedIndexOwner{} || header.owner == owner_of(object_key)) return {};
  return unexpected(StorageError::corrupted(object_key, "paged index belongs to another object"));
}

}  // namespace paged_index

std::string PagedIndexHeader::encode() const {
  using namespace paged_index;
  // Bytes no field claims stay zero, as does the checksum field in version 1. The fields are
  // written unchecked, so values_offset must already equal 64 + page_count * 4096 or parse will
  // refuse the result.
  std::string out(kHeaderSize, '\0');
  auto* h = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(h, (version2 ? kMagicV2 : kMagicV1).data(), 8);
  h[kHeaderKindOffset] = static_cast<uint8_t>(kind);
  le::store_u32(h + kHeaderPageSizeOffset, kPageSize);
  le::store_u32(h + kHeaderRootPageOffset, root_page);
  le::store_u32(h + kHeaderPageCountOffset, page_count);
  le::store_u32(h + kHeaderLeafPageCountOffset, leaf_page_count);
  le::store_u64(h + kHeaderEntryCountOffset, entry_count);
  le::store_u64(h + kHeaderPagedLengthOffset, values_offset);
  std::memcpy(h + kHeaderOwnerOffset, owner.data(), owner.size());
  // Stored after the owner mark, which the checksum covers.
  if (version2) le::store_u32(h + kHeaderCrcOffset, header_crc(h));
  return out;
}

}  // namespace korvel
