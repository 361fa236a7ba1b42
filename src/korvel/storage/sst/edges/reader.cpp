/*
 * Opens an edge SST and answers key lookups and edge scans from it. Opening checks the object from
 * the outside in (header, trailer, footer checksum, section table, section hashes) and then
 * derives the running edge counts kept in degrees_. A key's position among the key ids selects its
 * entry in the offsets section, which locates its partner block, and its entry in degrees_, which
 * gives the row number that indexes the LSN and tombstone sections. After without_bytes, section
 * bodies come from a range reader: lookups fetch slices and fall back to whole sections when the
 * slices do not fit. Scans work on a RowWindow, whose base fields turn file-wide positions into
 * positions inside the slices.
 */
#include "korvel/storage/sst/edges/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "korvel/core/hash.h"
#include "korvel/core/int_text.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/utf8.h"
#include "korvel/storage/sst/edges/encoding.h"

namespace korvel::edges {

// Stored u64 positions index spans directly.
static_assert(sizeof(size_t) == sizeof(uint64_t));

namespace {

constexpr uint16_t kind_of(SectionKind k) { return static_cast<uint16_t>(k); }

std::string u64s(uint64_t v) { return std::to_string(v); }

// offset + length, saturated, for messages about entries that overflow.
uint64_t end_of(const SectionEntry& e) {
  return e.length > std::numeric_limits<uint64_t>::max() - e.offset
             ? std::numeric_limits<uint64_t>::max()
             : e.offset + e.length;
}

// The length test has to come first, since the later tests read fixed positions up to byte 15
// without looking at the size again. EdgeSst::open also leans on it: its trailer reads count back
// from the end of the object and would wrap below zero on a tiny one.
Result<void, StorageError> check_header(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n < kHeaderSize)
    return unexpected(corrupted("edge SST header truncated (" + u64s(n) + " bytes)"));
  if (std::memcmp(b.data(), kHeaderMagic.data(), kMagicSize) != 0)
    return unexpected(corrupted("edge SST header magic mismatch"));
  if (b[8] != kFormatMajor)
    return unexpected(corrupted("unsupported edge SST format_major=" + u64s(b[8])));
  const uint16_t header_size = le::load_u16(b.data() + 10);
  if (header_size != kHeaderSize)
    return unexpected(corrupted("edge SST header_size=" + u64s(header_size) +
                                " != " + u64s(kHeaderSize)));
  const uint32_t flags = le::load_u32(b.data() + 12);
  if (flags > kMaxFlags)
    return unexpected(
        corrupted("edge SST sets unknown reserved flag bits in 0x" + hex_digits(flags, 8)));
  return {};
}

// Reads the section table [footer_start, tail_start) entry by entry; the
// list grows as entries are read, so a false count fails on the table
// checks rather than on allocation.
Result<std::vector<SectionEntry>, StorageError> read_section_table(std::span<const uint8_t> b,
                                                                  uint64_t footer_start,
                                                                  uint64_t tail_start,
                                                                  uint32_t section_count) {
  const uint64_t n = b.size();
  std::vector<SectionEntry> sections;
  // The reservation is capped by how many minimal entries fit in the table. A declared count of
  // four billion over a table with room for three entries reserves three slots, and the loop then
  // fails once the cursor reaches the tail.
  sections.reserve(std::min<uint64_t>(section_count,
                                      (tail_start - footer_start) / kSectionEntryFixedSize));
  uint64_t cursor = footer_start;
  for (uint32_t i = 0; i < section_count; ++i) {
    if (cursor >= tail_start) return unexpected(corrupted("section table ended before declared count"));
    // cursor < tail_start leaves the tail's 85 bytes behind it, so this
    // guard cannot fire today; it keeps the reads below in bounds whatever
    // the checks above become.
    if (cursor + kSectionEntryFixedSize > n)
      return unexpected(corrupted("section entry header truncated"));
    const uint8_t* p = b.data() + cursor;
    const size_t name_len = p[28];
    // The name length comes from the entry itself, so this second bound needs the first one to
    // have passed. Both compare with the whole object rather than the table, so an entry may reach
    // into the tail without reading out of bounds; the cursor tests then refuse the table.
    if (cursor + kSectionEntryFixedSize + name_len > n)
      return unexpected(corrupted("section entry name truncated"));
    SectionEntry e;
    e.kind = le::load_u16(p);
    e.offset = le::load_u64(p + 2);
    e.length = le::load_u64(p + 10);
    e.codec = p[18];
    e.xxh3 = le::load_u64(p + 20);
    std::span<const uint8_t> name(p + kSectionEntryFixedSize, name_len);
    // The name is checked before it is stored because it is later pasted into error messages and
    // compared with the names callers ask for.
    if (auto fault = utf8::find_fault(name))
      return unexpected(corrupted("section entry name not utf-8: " + utf8::describe(*fault)));
    e.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    sections.push_back(std::move(e));
    cursor += kSectionEntryFixedSize + name_len;
  }
  // The entries must fill the table exactly. A count that is too low leaves the cursor short of
  // tail_start, and a last entry with an overlong name leaves it beyond; both are refused here.
  if (cursor != tail_start)
    return unexpected(corrupted("section table ended at " + u64s(cursor) + ", expected " +
                                u64s(tail_start)));
  return sections;
}

Result<void, StorageError> check_placement(const SectionEntry& e, uint64_t footer_start) {
  // The overflow test precedes every sum of offset and length. Once it passes, the sums below and
  // prev_end in check_sections_placed cannot wrap, so an enormous length cannot pose as a small
  // end.
  if (e.length > std::numeric_limits<uint64_t>::max() - e.offset)
    return unexpected(corrupted("section '" + e.name + "' offset+length overflow"));
  if (e.offset < kHeaderSize || e.offset + e.length > footer_start)
    return unexpected(corrupted("section '" + e.name + "' [" + u64s(e.offset) + ", " +
                                u64s(e.offset + e.length) + ") outside of file body [" +
                                u64s(kHeaderSize) + ", " + u64s(footer_start) + ")"));
  return {};
}

// Comparing each section with its direct predecessor is enough: if each one starts at or after the
// end of the one before, no two can overlap. A section covering [200, 300) may be followed by one
// at 300 but not at 299. Gaps between sections are accepted.
Result<void, StorageError> check_sections_placed(const std::vector<SectionEntry>& sections,
                                                 uint64_t footer_start) {
  for (size_t i = 0; i < sections.size(); ++i) {
    const SectionEntry& e = sections[i];
    if (i > 0) {
      const SectionEntry& prev = sections[i - 1];
      if (e.offset < prev.offset)
        return unexpected(corrupted("section table not sorted by offset: entry " + u64s(i) +
                                    " at " + u64s(e.offset) + " precedes entry " + u64s(i - 1) +
                                    " at " + u64s(prev.offset)));
    }
    KORVEL_TRY(check_placement(e, footer_start));
    if (i > 0) {
      const uint64_t prev_end = sections[i - 1].offset + sections[i - 1].length;
      if (e.offset < prev_end)
        return unexpected(corrupted("section '" + e.name +
                                    "' overlaps a prior section: starts at " + u64s(e.offset) +
                                    " but body before it ends at " + u64s(prev_end)));
    }
  }
  return {};
}

// The position of `key` among `n` ascending 16-byte ids, if present.
std::optional<uint64_t> find_key(const uint8_t* ids, uint64_t n, const NodeId& key) {
  uint64_t low = 0;
  uint64_t high = n;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    const int c = std::memcmp(ids + mid * kNodeIdSize, key.bytes.data(), kNodeIdSize);
    if (c == 0) return mid;
    if (c < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return std::nullopt;
}

// A partner block from its decoded partners and the LSN and tombstone bytes
// that cover its rows: `lsns` starts at row `row_base`, `tombstones` at byte
// `tombstone_base` of the bit section. None when the bytes do not cover
// every row.
std::optional<PartnerBlock> assemble_block(uint64_t first_row, std::vector<NodeId> partners,
                                           std::span<const uint8_t> lsns, uint64_t row_base,
                                           std::optional<std::span<const uint8_t>> tombstones,
                                           uint64_t tombstone_base) {
  const uint64_t count = partners.size();
  // Both ends of the row range are checked once here, which lets the loop read LSNs without
  // further tests. The first comparison also keeps first_row - row_base from wrapping.
  if (first_row < row_base || (first_row - row_base + count) * kLsnSize > lsns.size()) return std::nullopt;
  PartnerBlock block;
  block.first_row = first_row;
  block.partners = std::move(partners);
  block.lsns.reserve(static_cast<size_t>(count));
  block.tombstones.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t row = first_row + i;
    block.lsns.push_back(le::load_u64(lsns.data() + (row - row_base) * kLsnSize));
    bool dead = false;
    if (tombstones) {
      const uint64_t byte = row / 8 - tombstone_base;
      // The subtraction above may wrap when the row lies before the covered bytes, so the row's
      // byte is first compared with the base and the wrapped value is not used as an index. With
      // tombstone_base 1, row 13 has byte 13 / 8 - 1 = 0 and bit 13 % 8 = 5, counted from the
      // lowest bit.
      if (row / 8 < tombstone_base || byte >= tombstones->size()) return std::nullopt;
      dead = (((*tombstones)[static_cast<size_t>(byte)] >> (row % 8)) & 1) != 0;
    }
    block.tombstones.push_back(dead);
  }
  return block;
}

}  // namespace

// The catalog's range may be wider than the keys but must contain them. An SST without keys has no
// ends to compare, so it skips the range test and is judged by its footer checksum alone.
Result<void, StorageError> EdgeSstReader::check_listed_range(const NodeId& min, const NodeId& max,
                                                             std::optional<uint64_t> footer_xxh3) const {
  if (key_count() != 0 && !(min <= min_key() && max_key() <= max))
    return unexpected(corrupted("edge SST keys " + min_key().to_string() + " to " + max_key().to_string() +
                                " lie outside the catalog's range " + min.to_string() + " to " + max.to_string()));
  return check_footer_checksum(footer_checksum_, footer_xxh3);
}

// A catalog entry that lists no checksum passes, so the comparison only binds where a checksum was
// recorded.
Result<void, StorageError> check_footer_checksum(uint64_t stored, std::optional<uint64_t> listed) {
  if (!listed || *listed == stored) return {};
  return unexpected(corrupted("edge SST footer checksum " + hex_0x(stored) + " disagrees with the catalog's " +
                              hex_0x(*listed)));
}

// Each check makes the next read possible, so their order matters. For a 1000-byte object with
// footer_len 200, the footer starts at 800, its checksum is stored at 980 and covers [800, 980),
// the 85-byte fixed tail starts at 895, and the section table is [800, 895). The returned reader
// takes over `object`.
Result<EdgeSstReader, StorageError> EdgeSst::open(Bytes object, Degrees degrees) {
  const std::span<const uint8_t> b = object.span();
  const uint64_t n = b.size();
  KORVEL_TRY(check_header(b));

  if (std::memcmp(b.data() + n - kMagicSize, kTrailerMagic.data(), kMagicSize) != 0)
    return unexpected(corrupted("edge SST footer magic mismatch"));
  const uint32_t footer_len = le::load_u32(b.data() + n - 12);
  // This must precede n - footer_len, which would otherwise wrap to a huge start position.
  if (footer_len > n)
    return unexpected(corrupted("footer_len " + u64s(footer_len) + " exceeds file size " + u64s(n)));
  // Without room for the trailer the checksummed range [F, N - 20) would be
  // inverted; refuse before hashing.
  if (footer_len < kTrailerSize)
    return unexpected(corrupted("footer_len " + u64s(footer_len) +
                                " is smaller than the 20-byte trailer"));
  const uint64_t footer_start = n - footer_len;
  const uint64_t checksum_at = n - kTrailerSize;
  if (xxh3_64(b.subspan(footer_start, checksum_at - footer_start)) !=
      le::load_u64(b.data() + checksum_at))
    return unexpected(corrupted("edge SST footer xxhash mismatch"));
  // The tail's position is found by subtracting from checksum_at, so a footer body shorter than
  // the tail would put tail_start before footer_start and invert the table range handed to
  // read_section_table.
  if (checksum_at - footer_start < kFixedTailSize)
    return unexpected(corrupted("footer body too small to contain the fixed tail"));
  const uint64_t tail_start = checksum_at - kFixedTailSize;

  EdgeSstReader r;
  r.header_ = EdgeSstHeader::read(b.data());
  r.tail_ = FixedTail::read(b.data() + tail_start);
  r.sections_ = KORVEL_TRY(read_section_table(b, footer_start, tail_start, r.tail_.section_count));
  KORVEL_TRY(check_sections_placed(r.sections_, footer_start));

  const uint8_t bits = r.tail_.offsets_bits;
  if (bits != 24 && bits != 32 && bits != 40 && bits != 48)
    return unexpected(StorageError::invariant("unsupported offsets_bits=" + u64s(bits) +
                                              "; expected one of 24/32/40/48"));
  // section_bytes depends on object_size_ and bytes_, so both are set before the first section is
  // fetched below. The checksum is loaded from `b` before `object` is moved away, and `b` is not
  // used after that.
  r.object_size_ = n;
  r.footer_checksum_ = le::load_u64(b.data() + checksum_at);
  r.bytes_ = std::move(object);

  // Sections other than property streams are hashed once here, which is why section() later hands
  // them out without hashing. Property streams are left until someone asks for them, so opening
  // does not pay for columns that go unread.
  for (const SectionEntry& e : r.sections_)
    if (e.kind != kind_of(SectionKind::PropertyStream)) KORVEL_TRY(r.verified_section_bytes(e));

  // The fence index is optional: without this section the SST still opens, unlike the four kinds
  // required just below.
  if (const SectionEntry* e = r.find(kind_of(SectionKind::FenceIndex), "")) {
    const Bytes body = KORVEL_TRY(r.section_bytes(*e));
    r.fence_ = KORVEL_TRY(FenceIndex::parse(body.span()));
  }

  for (SectionKind k : {SectionKind::KeyIds, SectionKind::Offsets, SectionKind::Partners,
                        SectionKind::PerEdgeLsn})
    if (!r.find(kind_of(k), ""))
      return unexpected(corrupted("edge SST missing mandatory section kind 0x" +
                                  hex_digits(kind_of(k), 4)));

  // This runs last because it reads the offsets and partners sections through the reader. It must
  // not rely on degrees_, which is only assigned from its result.
  r.degrees_ = KORVEL_TRY(cumulative_degrees(r, degrees));
  return r;
}

// Walks the keys, reading just the count varint at the head of each partner block, and returns the
// running sums with a leading zero. Counts 2, 1 and 3 give {0, 2, 3, 6}, so key 1 owns rows [2,
// 3), and the last sum must equal edge_count. When the degrees are not kept the same checks still
// run, but the result is just {0}.
Result<std::vector<uint64_t>, StorageError> EdgeSst::cumulative_degrees(
    const EdgeSstReader& reader, Degrees kept) {
  const uint64_t key_count = reader.key_count();
  const uint64_t edge_count = reader.edge_count();
  if (key_count == 0) {
    if (edge_count != 0)
      return unexpected(corrupted("edge SST claims key_count=0 but edge_count=" + u64s(edge_count)));
    return std::vector<uint64_t>{0};
  }
  const SectionEntry* offsets_entry = reader.find(kind_of(SectionKind::Offsets), "");
  if (!offsets_entry)
    return unexpected(StorageError::invariant("offsets section missing despite earlier check"));
  const SectionEntry* partners_entry = reader.find(kind_of(SectionKind::Partners), "");
  if (!partners_entry)
    return unexpected(StorageError::invariant("partners section missing despite earlier check"));
  const Bytes offsets = KORVEL_TRY(reader.section_bytes(*offsets_entry));
  const Bytes partners = KORVEL_TRY(reader.section_bytes(*partners_entry));
  const size_t w = reader.offset_width();

  // Sized by the offsets present, not by the stored key count.
  std::vector<uint64_t> degrees;
  if (kept == Degrees::Kept)
    degrees.reserve(static_cast<size_t>(std::min<uint64_t>(key_count, offsets.size() / w)) + 1);
  degrees.push_back(0);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < key_count; ++i) {
    const uint64_t at = KORVEL_TRY(encoding::read_offset(offsets.span(), i, w));
    const uint64_t count = KORVEL_TRY(encoding::read_varint(partners.span(), at)).value;
    // Tested before adding, because a wrapped sum could land on edge_count by accident and would
    // make the row numbers go backwards.
    if (count > std::numeric_limits<uint64_t>::max() - sum)
      return unexpected(
          StorageError::invariant("cumulative edge count overflows u64 while opening SST"));
    sum += count;
    if (kept == Degrees::Kept) degrees.push_back(sum);
  }
  if (sum != edge_count)
    return unexpected(corrupted("edge SST cumulative degrees (" + u64s(sum) +
                                ") disagree with footer.edge_count (" + u64s(edge_count) + ")"));
  return degrees;
}

// Scans in table order and returns the first match; an empty name matches any entry of the kind.
// The pointer refers into sections_, so it must not outlive the reader.
const SectionEntry* EdgeSstReader::find(uint16_t kind, std::string_view name) const {
  for (const SectionEntry& e : sections_)
    if (e.kind == kind && (name.empty() || e.name == name)) return &e;
  return nullptr;
}

// Looks up a section that must exist; callers that can do without one use find() and test for
// null. Only property streams are hashed here, on each call, because open has already hashed the
// other kinds.
Result<Bytes, StorageError> EdgeSstReader::section(uint16_t kind, std::string_view name) const {
  const SectionEntry* e = find(kind, name);
  if (!e)
    return unexpected(corrupted("edge SST missing section kind=0x" + hex_digits(kind, 4) +
                                " name='" + std::string(name) + "'"));
  if (kind == kind_of(SectionKind::PropertyStream)) return verified_section_bytes(*e);
  return section_bytes(*e);
}

// Fetches a body from the held object or, after without_bytes, through the range reader. The
// bounds are tested again here against the object less its trailer, so the method does not depend
// on the entry having passed the placement checks.
Result<Bytes, StorageError> EdgeSstReader::section_bytes(const SectionEntry& e) const {
  const uint64_t window_end = object_size_ >= kTrailerSize ? object_size_ - kTrailerSize : 0;
  const uint64_t end = end_of(e);
  if (e.offset < kHeaderSize || e.length > std::numeric_limits<uint64_t>::max() - e.offset ||
      end > window_end)
    return unexpected(corrupted("section '" + e.name + "' [" + u64s(e.offset) + ", " + u64s(end) +
                                ") outside body window [" + u64s(kHeaderSize) + ", " +
                                u64s(window_end) + ")"));
  if (ranges_) {
    // An empty section is answered without a read, so the range reader is not asked for zero
    // bytes.
    if (e.length == 0) return Bytes();
    std::vector<Bytes> read = KORVEL_TRY(read_ranges({ObjectRange{e.offset, e.length}}));
    return std::move(read[0]);
  }
  return bytes_.slice(static_cast<size_t>(e.offset), static_cast<size_t>(e.length));
}

// Consumes the reader and returns one that has let go of the object's bytes but keeps the parsed
// header, section table, fence index and degrees. Those stay in memory for lookups; section bodies
// are fetched through `ranges` from then on.
EdgeSstReader EdgeSstReader::without_bytes(RangeReader ranges) && {
  EdgeSstReader r = std::move(*this);
  r.bytes_ = Bytes();
  r.ranges_ = std::move(ranges);
  return r;
}

// Requires ranges_ to be set, so callers test it first. The bodies must come back in the order
// asked for, since each is paired with its range by index; a wrong number of bodies or a body of
// the wrong length is an error, which lets callers index the result and trust its sizes.
Result<std::vector<Bytes>, StorageError> EdgeSstReader::read_ranges(
    const std::vector<ObjectRange>& ranges) const {
  std::vector<Bytes> read = KORVEL_TRY(ranges_(ranges));
  if (read.size() != ranges.size())
    return unexpected(corrupted("edge SST range read returned " + u64s(read.size()) +
                                " bodies for " + u64s(ranges.size()) + " ranges"));
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The object was checked whole at open; a short body means it changed.
    if (read[i].size() != ranges[i].length)
      return unexpected(corrupted("edge SST range [" + u64s(ranges[i].offset) + ", " +
                                  u64s(ranges[i].offset + ranges[i].length) + ") read " +
                                  u64s(read[i].size()) + " bytes"));
  }
  return read;
}

Result<Bytes, StorageError> EdgeSstReader::verified_section_bytes(const SectionEntry& e) const {
  Bytes body = KORVEL_TRY(section_bytes(e));
  if (xxh3_64(body.span()) != e.xxh3)
    return unexpected(corrupted("section '" + e.name + "' (kind 0x" + hex_digits(e.kind, 4) +
                                ") xxhash mismatch"));
  return body;
}

// `lsns` may be a slice, in which case `row` counts from the slice's first row. A trailing part of
// an LSN is not readable: with 20 bytes, rows 0 and 1 can be read, while row 2 starts at 16 with 4
// bytes left and fails.
Result<uint64_t, StorageError> EdgeSstReader::lsn_at(const Bytes& lsns, uint64_t row) {
  if (row > std::numeric_limits<size_t>::max() / kLsnSize)
    return unexpected(size_overflow("per-edge LSN offset"));
  const uint64_t at = row * kLsnSize;
  // `at` is compared with the size first so that the subtraction cannot wrap.
  if (at > lsns.size() || lsns.size() - at < kLsnSize)
    return unexpected(corrupted("per-edge LSN row " + u64s(row) + " exceeds section length " +
                                u64s(lsns.size())));
  return le::load_u64(lsns.data() + at);
}

// Bits are packed eight rows to a byte, lowest bit first: row 13 is bit 5 of byte 1. For a slice
// the row must count from the slice's first bit, which is a whole-byte boundary, not from its
// first row.
Result<bool, StorageError> EdgeSstReader::tombstone_at(const Bytes& bits, uint64_t row) {
  const uint64_t byte = row / 8;
  if (byte >= bits.size())
    return unexpected(corrupted("per-edge tombstone row " + u64s(row) +
                                " exceeds section length " + u64s(bits.size())));
  return ((bits[static_cast<size_t>(byte)] >> (row % 8)) & 1) != 0;
}

Result<uint64_t, StorageError> EdgeSstReader::per_edge_lsn(uint64_t row) const {
  const Bytes lsns = KORVEL_TRY(section(kind_of(SectionKind::PerEdgeLsn), ""));
  return lsn_at(lsns, row);
}

Result<bool, StorageError> EdgeSstReader::per_edge_tombstone(uint64_t row) const {
  const SectionEntry* e = find(kind_of(SectionKind::PerEdgeTombstones), "");
  // An SST without a tombstone section has no deleted edges, so its absence means false rather
  // than an error.
  if (!e) return false;
  const Bytes bits = KORVEL_TRY(section_bytes(*e));
  return tombstone_at(bits, row);
}

// Gathers the flags of `count` consecutive rows, all false when the SST has no tombstone section.
// When it has one, a row beyond its end fails the whole call.
Result<std::vector<bool>, StorageError> EdgeSstReader::tombstone_bits(uint64_t first_row,
                                                                     uint64_t count) const {
  const SectionEntry* e = find(kind_of(SectionKind::PerEdgeTombstones), "");
  std::vector<bool> out;
  if (!e) {
    out.assign(static_cast<size_t>(count), false);
    return out;
  }
  const Bytes bits = KORVEL_TRY(section_bytes(*e));
  // The reservation is limited to the bits actually present, so an oversized count fails at its
  // first missing row instead of allocating for rows that do not exist.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, uint64_t{bits.size()} * 8)));
  for (uint64_t i = 0; i < count; ++i) {
    if (first_row > std::numeric_limits<uint64_t>::max() - i)
      return unexpected(size_overflow("per-edge tombstone row"));
    out.push_back(KORVEL_TRY(tombstone_at(bits, first_row + i)));
  }
  return out;
}

// Looks a key up with two small rounds of reads: the ids and offsets of its fence window, then its
// partner block with the matching LSNs and tombstones. The two layers of optional mean different
// things: an empty outer one tells partner_block_at to take the whole-section route, while a set
// outer one holding nothing says the key is absent.
Result<std::optional<std::optional<PartnerBlock>>, StorageError>
EdgeSstReader::partner_block_by_ranges(const NodeId& key) const {
  using Found = std::optional<std::optional<PartnerBlock>>;
  const Found whole_route;  // the ranges do not fit: read whole sections
  if (!ranges_) return whole_route;
  // A key outside the SST's range is answered as absent without any read.
  if (key < min_key() || key > max_key()) return Found(std::optional<PartnerBlock>());
  const SectionEntry* key_ids = find(kind_of(SectionKind::KeyIds), "");
  const SectionEntry* offsets = find(kind_of(SectionKind::Offsets), "");
  const SectionEntry* partners = find(kind_of(SectionKind::Partners), "");
  const SectionEntry* lsns = find(kind_of(SectionKind::PerEdgeLsn), "");
  const SectionEntry* tombstones = find(kind_of(SectionKind::PerEdgeTombstones), "");
  if (!key_ids || !offsets || !partners || !lsns) return whole_route;

  const auto [start, end] = FenceIndex::window_of(*this, key);
  if (start == end) return Found(std::optional<PartnerBlock>());
  const uint64_t w = offset_width();
  // The window's key ids and its offsets with the sentinel after it.
  if (end < start || end > key_ids->length / kNodeIdSize || end >= offsets->length / w ||
      end > key_count())
    return whole_route;
  const uint64_t n = end - start;
  // n keys need n + 1 offsets, because a block ends where the next one starts. With start 128, n
  // 64 and 4-byte offsets, this reads 1024 bytes at 2048 in key_ids and 260 bytes at 512 in
  // offsets.
  std::vector<Bytes> window = KORVEL_TRY(read_ranges(
      {ObjectRange{key_ids->offset + start * kNodeIdSize, n * kNodeIdSize},
       ObjectRange{offsets->offset + start * w, (n + 1) * w}}));
  const uint8_t* ids = window[0].data();
  const std::optional<uint64_t> found = find_key(ids, n, key);
  if (!found) return Found(std::optional<PartnerBlock>());
  const uint64_t e = start + *found;
  const uint64_t from = KORVEL_TRY(encoding::read_offset(window[1].span(), *found, w));
  const uint64_t to = KORVEL_TRY(encoding::read_offset(window[1].span(), *found + 1, w));
  // Doubtful bounds are not reported here. The whole-section route repeats the lookup and raises
  // the detailed error if the file really is inconsistent.
  if (to < from || to > partners->length) return whole_route;

  const uint64_t first_row = degrees_[static_cast<size_t>(e)];
  const uint64_t count = degrees_[static_cast<size_t>(e) + 1] - first_row;
  const uint64_t lsn_rows = lsns->length / kLsnSize;
  if (first_row > lsn_rows || count > lsn_rows - first_row) return whole_route;
  std::vector<ObjectRange> ranges{ObjectRange{partners->offset + from, to - from}};
  if (count > 0) ranges.push_back(ObjectRange{lsns->offset + first_row * kLsnSize, count * kLsnSize});
  uint64_t first_bit_byte = 0;
  if (tombstones && count > 0) {
    first_bit_byte = first_row / 8;
    // The bytes run from the one holding the first row's bit to the one holding the last row's.
    // Rows 13 to 18 lie in bytes 1 and 2, so two bytes are read and first_bit_byte is 1.
    const uint64_t last_bit_byte = (first_row + count - 1) / 8;
    if (last_bit_byte >= tombstones->length) return whole_route;
    ranges.push_back(
        ObjectRange{tombstones->offset + first_bit_byte, last_bit_byte - first_bit_byte + 1});
  }
  for (ObjectRange& r : ranges)
    if (r.length == 0) return whole_route;
  std::vector<Bytes> body = KORVEL_TRY(read_ranges(ranges));

  auto decoded = encoding::decode_partner_block(body[0].span(), 0);
  if (!decoded || decoded->consumed != to - from || decoded->partners.size() != count)
    return whole_route;
  std::optional<PartnerBlock> block =
      assemble_block(first_row, std::move(decoded->partners), body[1].span(), first_row,
                     tombstones ? std::optional(body[2].span()) : std::nullopt, first_bit_byte);
  if (!block) return whole_route;
  return Found(std::move(block));
}

// Tries the ranged lookup first when there is a range reader, and otherwise, or when that lookup
// declines, works from whole sections. An absent key gives an empty optional; an inconsistency
// between sections gives an error.
Result<std::optional<PartnerBlock>, StorageError> EdgeSstReader::partner_block_at(
    const NodeId& key) const {
  if (ranges_) {
    auto ranged = KORVEL_TRY(partner_block_by_ranges(key));
    if (ranged) return std::move(*ranged);
  }
  const std::optional<uint64_t> row = KORVEL_TRY(FenceIndex::key_window(*this, key));
  if (!row) return std::optional<PartnerBlock>();
  const uint64_t e = *row;
  // A fence entry past the last key could point the window beyond the
  // degrees table when key_ids runs longer than key_count ids.
  if (e >= key_count())
    return unexpected(corrupted("key row " + u64s(e) + " is not below key_count " +
                                u64s(key_count())));
  const Bytes offsets = KORVEL_TRY(section(kind_of(SectionKind::Offsets), ""));
  const uint64_t start = KORVEL_TRY(encoding::read_offset(offsets.span(), e, offset_width()));
  const uint64_t end = KORVEL_TRY(encoding::read_offset(offsets.span(), e + 1, offset_width()));
  const Bytes partners = KORVEL_TRY(section(kind_of(SectionKind::Partners), ""));
  // Checked before decoding so that the length in the message below cannot wrap and the block
  // cannot claim to end beyond its section.
  if (end < start || end > partners.size())
    return unexpected(corrupted("partner block bounds [" + u64s(start) + ", " + u64s(end) +
                                ") exceed section length " + u64s(partners.size())));
  auto decoded =
      KORVEL_TRY(encoding::decode_partner_block(partners.span(), start));
  if (start + decoded.consumed != end)
    return unexpected(corrupted("partner block at offset " + u64s(start) + ": consumed " +
                                u64s(decoded.consumed) + " bytes, expected " +
                                u64s(end - start) + " per offsets sentinel"));

  PartnerBlock block;
  // e < key_count, so degrees[e] exists.
  block.first_row = degrees_[static_cast<size_t>(e)];
  const size_t count = decoded.partners.size();
  block.partners = std::move(decoded.partners);
  const Bytes lsns = KORVEL_TRY(section(kind_of(SectionKind::PerEdgeLsn), ""));
  block.lsns.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (block.first_row > std::numeric_limits<uint64_t>::max() - i)
      return unexpected(size_overflow("per-edge LSN row"));
    block.lsns.push_back(KORVEL_TRY(lsn_at(lsns, block.first_row + i)));
  }
  block.tombstones = KORVEL_TRY(tombstone_bits(block.first_row, count));
  return std::optional<PartnerBlock>(std::move(block));
}

// Materialises every edge in key order, so its memory grows with the SST; visit_rows yields the
// same rows one at a time.
Result<std::vector<EdgeSstRow>, StorageError> EdgeSstReader::partners() const {
  std::vector<EdgeSstRow> rows;
  // Every edge has an 8-byte LSN, which bounds the reservation.
  if (const SectionEntry* e = find(kind_of(SectionKind::PerEdgeLsn), "")) {
    rows.reserve(static_cast<size_t>(std::min<uint64_t>(edge_count(), e->length / kLsnSize)));
  }
  KORVEL_TRY(visit_rows([&](const EdgeSstRow& row) {
    rows.push_back(row);
    return true;
  }));
  return rows;
}

// Adds each anchor's count of live edges to the same position of `counts`, leaving anchors not
// found unchanged. Returns false with nothing added when the degrees table was not kept, so the
// caller must count another way. The merge needs ascending anchors without repeats, as it credits
// a key to one anchor at most.
Result<bool, StorageError> EdgeSstReader::add_live_degrees(std::span<const NodeId> anchors,
                                                            std::span<uint64_t> counts) const {
  const uint64_t keys = key_count();
  if (degrees_.size() != keys + 1) return false;
  if (counts.size() != anchors.size())
    return unexpected(StorageError::invariant("live degree counts do not match the anchors"));
  const Bytes ids = KORVEL_TRY(section(kind_of(SectionKind::KeyIds), ""));
  if (ids.size() / kNodeIdSize < keys)
    return unexpected(corrupted("key_ids section length " + u64s(ids.size()) +
                                " is shorter than key_count " + u64s(keys) + " x 16"));
  std::optional<Bytes> bits;
  if (const SectionEntry* e = find(kind_of(SectionKind::PerEdgeTombstones), ""))
    bits = KORVEL_TRY(section_bytes(*e));
  // Checking the last row once covers every earlier one, so `live` can index the bits directly in
  // its inner loop.
  if (bits && degrees_[keys] > 0 && (degrees_[keys] - 1) / 8 >= bits->size())
    return unexpected(corrupted("per-edge tombstone row " + u64s(degrees_[keys] - 1) +
                                " exceeds section length " + u64s(bits->size())));
  // Live edges are the key's rows less its set tombstone bits. With degrees 2 and 6 and one bit
  // set among rows 2 to 5, the result is 6 - 2 - 1 = 3.
  const auto live = [&](uint64_t k) {
    const uint64_t from = degrees_[k], to = degrees_[k + 1];
    uint64_t dead = 0;
    if (bits)
      for (uint64_t r = from; r < to; ++r) dead += ((*bits)[static_cast<size_t>(r / 8)] >> (r % 8)) & 1;
    return to - from - dead;
  };
  const uint8_t* key_ids = ids.data();
  // Few anchors among many keys: a search per anchor; else one merge.
  if (anchors.size() * 32 < keys) {
    for (size_t a = 0; a < anchors.size(); ++a)
      if (const std::optional<uint64_t> k = find_key(key_ids, keys, anchors[a])) counts[a] += live(*k);
    return true;
  }
  // The merge reads anchors.front(), so an empty list has to return before it.
  if (anchors.empty()) return true;
  // The merge starts at the first anchor's place: a run of anchors from
  // the middle of the keys walks none of the keys before it.
  uint64_t k = 0;
  for (uint64_t high = keys; k < high;) {
    const uint64_t mid = k + (high - k) / 2;
    if (std::memcmp(key_ids + mid * kNodeIdSize, anchors.front().bytes.data(), kNodeIdSize) < 0)
      k = mid + 1;
    else
      high = mid;
  }
  // Likewise the anchors start at the first key's place: an SST whose keys
  // begin late in the run (one of several cut by key range) skips the
  // anchors before them by a search, not a walk.
  size_t a = 0;
  if (k < keys)
    a = static_cast<size_t>(std::lower_bound(anchors.begin(), anchors.end(), NodeId::from_bytes(key_ids + k * kNodeIdSize)) -
                            anchors.begin());
  for (; k < keys && a < anchors.size(); ++k) {
    // Compared as two words, not by a library memcmp per step.
    const NodeId id = NodeId::from_bytes(key_ids + k * kNodeIdSize);
    while (a < anchors.size() && anchors[a] < id) ++a;
    // Both sides advance on a match: `a` here and `k` in the loop header. An anchor that no key
    // equals is stepped over by the inner loop at the next larger key.
    if (a < anchors.size() && anchors[a] == id) counts[a++] += live(k);
  }
  return true;
}

Result<void, StorageError> EdgeSstReader::visit_rows(
    const std::function<bool(const EdgeSstRow&)>& visit) const {
  return visit_key_rows(0, key_count(), visit);
}

// Visits the edges of keys [first_key, end_key) in order. The callback returns false to stop
// early, which counts as success rather than as an error.
Result<void, StorageError> EdgeSstReader::visit_key_rows(
    uint64_t first_key, uint64_t end_key, const std::function<bool(const EdgeSstRow&)>& visit) const {
  return visit_window(KORVEL_TRY(row_window(first_key, end_key)), visit);
}

// Both routes produce a window the visitors read in the same way. The ranged one gives none when
// its slices do not fit the sections, and the whole-section route then settles whether that is an
// error.
Result<EdgeSstReader::RowWindow, StorageError> EdgeSstReader::row_window(uint64_t first_key,
                                                                        uint64_t end_key) const {
  if (ranges_) {
    // Only the slice of each section these keys span, so that pieces of
    // one SST visited apart do not each read it whole.
    if (auto window = KORVEL_TRY(ranged_row_window(first_key, end_key))) return std::move(*window);
  }
  return whole_row_window(first_key, end_key);
}

// Decodes the partners of key `k` and returns its id. `k` is file-wide, so key_base is subtracted
// to index the slice; stored offsets are file-wide too, so an offset of 5000 in a slice that
// starts at 4800 is decoded from position 200. The caller's vector is passed in so that a scan can
// reuse one buffer.
Result<NodeId, StorageError> EdgeSstReader::window_partners(const RowWindow& w, uint64_t k,
                                                            std::vector<NodeId>& partners) const {
  const uint64_t start = KORVEL_TRY(encoding::read_offset(w.offsets.span(), k - w.key_base, offset_width()));
  // Only a window read after the object changed can start before its base.
  if (start < w.partner_base)
    return unexpected(corrupted("partner block offset " + u64s(start) + " precedes its range at " +
                                u64s(w.partner_base)));
  KORVEL_TRY(encoding::decode_partner_block_into(w.partners.span(), start - w.partner_base, partners));
  return NodeId::from_bytes(w.key_ids.data() + static_cast<size_t>((k - w.key_base) * kNodeIdSize));
}

// The window holds entire sections, so its base fields are left as constructed and have to be zero
// for the file-wide positions to index directly.
Result<EdgeSstReader::RowWindow, StorageError> EdgeSstReader::whole_row_window(uint64_t first_key,
                                                                              uint64_t end_key) const {
  RowWindow w;
  w.key_ids = KORVEL_TRY(section(kind_of(SectionKind::KeyIds), ""));
  w.offsets = KORVEL_TRY(section(kind_of(SectionKind::Offsets), ""));
  w.partners = KORVEL_TRY(section(kind_of(SectionKind::Partners), ""));
  w.lsns = KORVEL_TRY(section(kind_of(SectionKind::PerEdgeLsn), ""));
  if (const SectionEntry* e = find(kind_of(SectionKind::PerEdgeTombstones), ""))
    w.tombstones = KORVEL_TRY(section_bytes(*e));

  const uint64_t key_count = this->key_count();
  if (w.key_ids.size() / kNodeIdSize < key_count)
    return unexpected(corrupted("key_ids section length " + u64s(w.key_ids.size()) +
                                " is shorter than key_count " + u64s(key_count) + " x 16"));
  end_key = std::min(end_key, key_count);
  if (first_key >= end_key) return w;
  // Only the first key's entry is needed, because visit_window counts rows onward from there. A
  // scan from key 0 therefore works even when the degrees were not kept, as the table still holds
  // its leading zero.
  if (degrees_.size() <= first_key) return unexpected(StorageError::invariant("edge SST degrees table too short"));
  w.first_key = first_key;
  w.end_key = end_key;
  return w;
}

// Hands over each key with its undeleted partners in one call, skipping keys whose partners are
// all deleted. It stops without error when `visit` returns false. Unlike visit_window it takes
// each key's first row from degrees_, so the table must reach the end key.
Result<void, StorageError> EdgeSstReader::visit_live_partners(uint64_t first_key, uint64_t end_key,
                                                              const LivePartnersSink& visit) const {
  const RowWindow w = KORVEL_TRY(row_window(first_key, end_key));
  if (w.first_key >= w.end_key) return {};
  if (degrees_.size() <= w.end_key) return unexpected(StorageError::invariant("edge SST degrees table too short"));
  const uint64_t row0 = degrees_[static_cast<size_t>(w.first_key)];
  const uint64_t row_end = degrees_[static_cast<size_t>(w.end_key)];
  // The rows' LSNs go unread, but a section too short for them fails here
  // as reading them would.
  if (row0 < w.row_base || w.lsns.size() / kLsnSize < row_end - w.row_base)
    return unexpected(corrupted("per-edge LSN row " + u64s(w.lsns.size() / kLsnSize) +
                                " exceeds section length " + u64s(w.lsns.size())));
  std::vector<NodeId> partners;
  for (uint64_t k = w.first_key; k < w.end_key; ++k) {
    const uint64_t r = degrees_[static_cast<size_t>(k)];
    const NodeId key = KORVEL_TRY(window_partners(w, k, partners));
    if (w.tombstones) {
      size_t live = 0;
      // Survivors are moved to the front of the same vector, keeping their order. `live` cannot
      // overtake `i`, so no partner is overwritten before it has been looked at.
      for (size_t i = 0; i < partners.size(); ++i)
        if (!KORVEL_TRY(tombstone_at(*w.tombstones, r + i - w.tombstone_base * 8))) partners[live++] = partners[i];
      partners.resize(live);
    }
    if (!partners.empty() && !visit(key, partners)) return {};
  }
  return {};
}

// Serves keys asked for in roughly ascending order from one read-ahead window held by the caller
// in `ahead`. The window is reused while it covers the key's fence window and replaced otherwise,
// so jumping about gives the same answers at the cost of more reads.
Result<std::optional<PartnerBlock>, StorageError> EdgeSstReader::partner_block_ahead(
    const NodeId& key, std::optional<RowWindow>& ahead, uint64_t window_bytes) const {
  if (!ranges_) return partner_block_at(key);
  if (key < min_key() || key > max_key()) return std::optional<PartnerBlock>();
  const auto [start, end] = FenceIndex::window_of(*this, key);
  if (start == end) return std::optional<PartnerBlock>();
  // Anything the window cannot answer takes the single-key route, which
  // gives the same block or the same error.
  if (end < start || end > key_count() || degrees_.size() <= end) return partner_block_at(key);
  if (!ahead || start < ahead->first_key || end > ahead->end_key) {
    // The old window is dropped before the new read, so its memory is not held alongside the new
    // one and a failed read leaves `ahead` empty.
    ahead.reset();
    const uint64_t w = offset_width();
    // Bytes of key rows [start, k): ids and offsets per key, and per edge
    // at most a full id of partner bytes, its LSN and a tombstone bit.
    auto weight = [&](uint64_t k) {
      return (k - start) * (kNodeIdSize + w) + (degrees_[k] - degrees_[start]) * (kNodeIdSize + kLsnSize + 1);
    };
    uint64_t low = end;
    uint64_t high = std::min<uint64_t>(key_count(), degrees_.size() - 1);
    // Finds the furthest end key whose estimated bytes fit window_bytes. With 4-byte offsets a key
    // weighs 20 and an edge 25, so keys of three edges weigh 95 and 1000 bytes take ten of them.
    // The search starts at `end`, so the key's own fence window is read even when it exceeds the
    // budget. Rounding mid up lets low = mid make progress when two candidates remain.
    while (low < high) {
      const uint64_t mid = low + (high - low + 1) / 2;
      if (weight(mid) <= window_bytes)
        low = mid;
      else
        high = mid - 1;
    }
    auto window = KORVEL_TRY(ranged_row_window(start, low));
    if (!window || window->first_key != start || window->end_key < end) return partner_block_at(key);
    ahead = std::move(*window);
  }
  const RowWindow& win = *ahead;
  const uint64_t first = start - win.key_base;
  const uint64_t n = end - start;
  if ((first + n) * kNodeIdSize > win.key_ids.size()) return partner_block_at(key);
  const uint8_t* ids = win.key_ids.data() + first * kNodeIdSize;
  const std::optional<uint64_t> found = find_key(ids, n, key);
  if (!found) return std::optional<PartnerBlock>();
  const uint64_t e = start + *found;
  const uint64_t at = e - win.key_base;
  const uint64_t w = offset_width();
  auto from = encoding::read_offset(win.offsets.span(), at, w);
  auto to = encoding::read_offset(win.offsets.span(), at + 1, w);
  // The tests run in this order because the values are only readable once both reads succeeded,
  // and the subtraction cannot wrap once `to` is at least `from` and `from` at least the base.
  if (!from || !to || *to < *from || *from < win.partner_base ||
      *to - win.partner_base > win.partners.size())
    return partner_block_at(key);
  const uint64_t first_row = degrees_[static_cast<size_t>(e)];
  const uint64_t count = degrees_[static_cast<size_t>(e) + 1] - first_row;
  auto decoded = encoding::decode_partner_block(win.partners.span(), static_cast<size_t>(*from - win.partner_base));
  // Three sources must agree before the block is accepted: the bytes consumed match the offsets,
  // and the number of partners matches degrees_. The rows are numbered from degrees_, so a
  // different count would pair partners with another key's LSNs.
  if (!decoded || decoded->consumed != *to - *from || decoded->partners.size() != count)
    return partner_block_at(key);
  std::optional<PartnerBlock> block =
      assemble_block(first_row, std::move(decoded->partners), win.lsns.span(), win.row_base,
                     win.tombstones ? std::optional(win.tombstones->span()) : std::nullopt,
                     win.tombstone_base);
  if (!block) return partner_block_at(key);
  return block;
}

// Builds a window from just the slices that keys [first_key, end_key) span; the caller must have
// checked ranges_. None means the stored lengths or the degrees table do not support it, whereas a
// failed read is an error. An empty key range gives an empty window without reading.
Result<std::optional<EdgeSstReader::RowWindow>, StorageError> EdgeSstReader::ranged_row_window(
    uint64_t first_key, uint64_t end_key) const {
  using Found = std::optional<RowWindow>;
  const SectionEntry* key_ids = find(kind_of(SectionKind::KeyIds), "");
  const SectionEntry* offsets = find(kind_of(SectionKind::Offsets), "");
  const SectionEntry* partners = find(kind_of(SectionKind::Partners), "");
  const SectionEntry* lsns = find(kind_of(SectionKind::PerEdgeLsn), "");
  const SectionEntry* tombstones = find(kind_of(SectionKind::PerEdgeTombstones), "");
  const uint64_t key_count = this->key_count();
  if (!key_ids || !offsets || !partners || !lsns || key_ids->length / kNodeIdSize < key_count)
    return Found();
  end_key = std::min(end_key, key_count);
  RowWindow w;
  if (first_key >= end_key) {
    w.first_key = w.end_key = first_key;
    return Found(std::move(w));
  }
  const uint64_t width = offset_width();
  // end_key itself must be a valid index into both tables: the offsets entry there marks the end
  // of the last block, and the degrees entry there the end of the last row.
  if (degrees_.size() <= end_key || end_key >= offsets->length / width) return Found();
  const uint64_t n = end_key - first_key;
  std::vector<Bytes> keys = KORVEL_TRY(read_ranges(
      {ObjectRange{key_ids->offset + first_key * kNodeIdSize, n * kNodeIdSize},
       ObjectRange{offsets->offset + first_key * width, (n + 1) * width}}));
  // The first and last offsets of the slice bound the partner bytes of all its keys, so one range
  // covers every block.
  const uint64_t from = KORVEL_TRY(encoding::read_offset(keys[1].span(), 0, width));
  const uint64_t to = KORVEL_TRY(encoding::read_offset(keys[1].span(), n, width));
  const uint64_t row0 = degrees_[static_cast<size_t>(first_key)];
  const uint64_t row1 = degrees_[static_cast<size_t>(end_key)];
  if (to < from || to > partners->length || row1 < row0 || row1 > lsns->length / kLsnSize)
    return Found();
  std::vector<ObjectRange> ranges{ObjectRange{partners->offset + from, to - from},
                                  ObjectRange{lsns->offset + row0 * kLsnSize, (row1 - row0) * kLsnSize}};
  const bool bits = tombstones && row1 > row0;
  if (bits) {
    if ((row1 - 1) / 8 >= tombstones->length) return Found();
    // For rows [13, 19) this reads two bytes, 1 and 2, and tombstone_base becomes 1. Visitors
    // subtract 8 from the row, not 13, so row 13 is looked up as bit 5 of the slice.
    ranges.push_back(ObjectRange{tombstones->offset + row0 / 8, (row1 - 1) / 8 - row0 / 8 + 1});
  }
  std::vector<Bytes> body = KORVEL_TRY(read_ranges(ranges));
  w.key_ids = std::move(keys[0]);
  w.offsets = std::move(keys[1]);
  w.partners = std::move(body[0]);
  w.lsns = std::move(body[1]);
  // With no rows there are no bits to read, yet the window still records that the SST has a
  // tombstone section.
  if (bits) w.tombstones = std::move(body[2]);
  else if (tombstones) w.tombstones = Bytes();
  w.first_key = first_key;
  w.end_key = end_key;
  w.key_base = first_key;
  w.partner_base = from;
  w.row_base = row0;
  w.tombstone_base = row0 / 8;
  return Found(std::move(w));
}

// `r` is the file-wide row number. It starts at the first key's entry in degrees_ and rises by one
// per partner across all keys, so the blocks have to be walked in key order with none left out for
// LSNs and tombstones to stay paired with their edges.
Result<void, StorageError> EdgeSstReader::visit_window(
    const RowWindow& w, const std::function<bool(const EdgeSstRow&)>& visit) const {
  if (w.first_key >= w.end_key) return {};
  uint64_t r = degrees_[static_cast<size_t>(w.first_key)];
  std::vector<NodeId> partners;
  for (uint64_t k = w.first_key; k < w.end_key; ++k) {
    const NodeId key = KORVEL_TRY(window_partners(w, k, partners));
    for (const NodeId& partner : partners) {
      const uint64_t lsn = KORVEL_TRY(lsn_at(w.lsns, r - w.row_base));
      const bool dead =
          w.tombstones ? KORVEL_TRY(tombstone_at(*w.tombstones, r - w.tombstone_base * 8)) : false;
      if (!visit(EdgeSstRow{key, partner, lsn, dead})) return {};
      ++r;
    }
  }
  return {};
}

}  // namespace korvel::edges
