// Reading an edge SST: EdgeSst::open validates the whole structure once
// (header, trailer, footer checksum, section table, structural checksums,
// fence, mandatory sections, per-key degrees) and returns an immutable
// EdgeSstReader whose accessors borrow sub-ranges of the object's bytes.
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
#include "korvel/storage/error.h"
#include "korvel/storage/sst/edges/fence_index.h"
#include "korvel/storage/sst/edges/format.h"

namespace korvel::edges {

// One key's partners with their per-edge LSNs and tombstone flags.
struct PartnerBlock {
  std::vector<NodeId> partners;
  std::vector<uint64_t> lsns;
  std::vector<bool> tombstones;
  uint64_t first_row = 0;  // edge row of the first partner
};

// One edge of the SST, in edge-row order.
struct EdgeSstRow {
  NodeId key;
  NodeId partner;
  uint64_t lsn;
  bool tombstone;

  friend bool operator==(const EdgeSstRow&, const EdgeSstRow&) = default;
};

// One byte range of the object: `length` bytes from `offset`.
struct ObjectRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
// Reads the given ranges of the object, one body per range, in order.
using RangeReader =
    std::function<Result<std::vector<Bytes>, StorageError>(const std::vector<ObjectRange>&)>;

// Corrupted "edge SST footer checksum {} disagrees with the catalog's {}"
// when the catalog lists a footer checksum other than the stored one.
Result<void, StorageError> check_footer_checksum(uint64_t stored, std::optional<uint64_t> listed);

class EdgeSstReader {
 public:
  const std::vector<SectionEntry>& sections() const { return sections_; }
  uint64_t key_count() const { return tail_.key_count; }
  uint64_t edge_count() const { return tail_.edge_count; }
  const NodeId& min_key() const { return tail_.min_key; }
  const NodeId& max_key() const { return tail_.max_key; }
  // Ok when the keys lie in [min, max], the range the catalog lists for the
  // SST, and the footer checksum is `footer_xxh3` when the catalog lists
  // one; else Corrupted (say another SST of the same size stored in its
  // place), since reads prune by the listed range and the footer's digest
  // covers every section's.
  Result<void, StorageError> check_listed_range(const NodeId& min, const NodeId& max,
                                                std::optional<uint64_t> footer_xxh3 = std::nullopt) const;
  // The XXH3-64 the trailer stores of the footer (section table and tail).
  uint64_t footer_checksum() const { return footer_checksum_; }
  uint64_t min_lsn() const { return tail_.min_lsn; }
  uint64_t max_lsn() const { return tail_.max_lsn; }
  // The two tail words after max_lsn, carried unread.
  uint64_t schema_version_min() const { return tail_.schema_version_min; }
  uint64_t schema_version_max() const { return tail_.schema_version_max; }
  uint8_t offsets_bits() const { return tail_.offsets_bits; }
  size_t offset_width() const { return tail_.offsets_bits / 8; }
  // key_count + 1 prefix sums of partner counts; key row i owns the edge rows
  // [degrees[i], degrees[i + 1]).
  const std::vector<uint64_t>& degrees() const { return degrees_; }
  const FenceIndex* fence() const { return fence_ ? &*fence_ : nullptr; }
  const EdgeSstHeader& header() const { return header_; }
  uint32_t flags() const { return header_.flags; }
  // Empty on a reader that reads ranges instead of holding the object.
  const Bytes& bytes() const { return bytes_; }
  bool holds_bytes() const { return !ranges_; }

  // This opened reader without the object's bytes: sections are read through
  // `ranges` when asked for, and a key's partner block by the few ranges it
  // spans. Everything checked at open stays checked.
  EdgeSstReader without_bytes(RangeReader ranges) &&;

  // The body of the first entry of `kind` whose name equals `name` (an empty
  // name matches any). Property streams are checksummed on every call; the
  // other kinds were checked at open.
  Result<Bytes, StorageError> section(uint16_t kind, std::string_view name) const;
  // The entry's body after the body-window check; no copy.
  Result<Bytes, StorageError> section_bytes(const SectionEntry& entry) const;
  // section_bytes, then the entry's XXH3-64.
  Result<Bytes, StorageError> verified_section_bytes(const SectionEntry& entry) const;

  // The partners of `key`, or none when the SST does not hold it.
  Result<std::optional<PartnerBlock>, StorageError> partner_block_at(const NodeId& key) const;
  // On a reader without bytes: the same block read by the few ranges it
  // spans; none when those ranges fall outside their sections or do not
  // decode, so that a whole-section read gives its error instead.
  Result<std::optional<std::optional<PartnerBlock>>, StorageError> partner_block_by_ranges(
      const NodeId& key) const;
  // The bodies that the rows of key rows [first_key, end_key) are read
  // from, and where each body starts: key row (key ids and offsets), byte
  // of the partners section, edge row, and byte of the tombstone bitmap.
  struct RowWindow {
    Bytes key_ids, offsets, partners, lsns;
    std::optional<Bytes> tombstones;
    uint64_t first_key = 0, end_key = 0;
    uint64_t key_base = 0, partner_base = 0, row_base = 0, tombstone_base = 0;
  };
  // partner_block_at for keys asked in ascending order: on a reader without
  // bytes, a key outside `ahead` reads one window of about `window_bytes`
  // from its fence window on, which the following keys are served from.
  // `ahead` belongs to the caller, so a shared reader stays const.
  Result<std::optional<PartnerBlock>, StorageError> partner_block_ahead(
      const NodeId& key, std::optional<RowWindow>& ahead, uint64_t window_bytes) const;
  // Every edge in edge-row order.
  Result<std::vector<EdgeSstRow>, StorageError> partners() const;
  // The same edges handed one at a time, without the list; `visit` returns
  // false to stop early.
  Result<void, StorageError> visit_rows(const std::function<bool(const EdgeSstRow&)>& visit) const;
  // The edges of key rows [first_key, end_key) alone, in edge-row order; the
  // first one is edge row degrees()[first_key]. Disjoint ranges may be
  // visited on separate threads.
  Result<void, StorageError> visit_key_rows(uint64_t first_key, uint64_t end_key,
                                            const std::function<bool(const EdgeSstRow&)>& visit) const;

  // The live (not tombstoned) partners of each key of key rows [first_key,
  // end_key), in key-row order, as visit(key, partners); keys with none
  // live are left out, and `visit` returns false to stop early. No LSN is
  // decoded. Disjoint ranges may be visited on separate threads.
  using LivePartnersSink = std::function<bool(const NodeId&, std::span<const NodeId>)>;
  Result<void, StorageError> visit_live_partners(uint64_t first_key, uint64_t end_key,
                                                 const LivePartnersSink& visit) const;

  // Adds to counts[i] the live (not tombstoned) edges of anchors[i], the
  // anchors strictly ascending, from the key ids, the degrees table and the
  // tombstone bitmap: no partner is decoded. False, having added nothing,
  // on a reader that did not keep its degrees table.
  Result<bool, StorageError> add_live_degrees(std::span<const NodeId> anchors, std::span<uint64_t> counts) const;

  Result<uint64_t, StorageError> per_edge_lsn(uint64_t row) const;
  // False for every row when the SST has no tombstone section.
  Result<bool, StorageError> per_edge_tombstone(uint64_t row) const;
  // `count` tombstone flags from `first_row`, stopping at the first bad row.
  Result<std::vector<bool>, StorageError> tombstone_bits(uint64_t first_row, uint64_t count) const;

  // Row reads over an already fetched section body.
  static Result<uint64_t, StorageError> lsn_at(const Bytes& per_edge_lsn, uint64_t row);
  static Result<bool, StorageError> tombstone_at(const Bytes& per_edge_tombstones, uint64_t row);

 private:
  friend struct EdgeSst;

  const SectionEntry* find(uint16_t kind, std::string_view name) const;

  // The window read by ranges; none when a range falls outside its section,
  // so that whole sections give their error.
  Result<std::optional<RowWindow>, StorageError> ranged_row_window(uint64_t first_key,
                                                                   uint64_t end_key) const;
  // The window of whole sections over key rows [first_key, end_key).
  Result<RowWindow, StorageError> whole_row_window(uint64_t first_key, uint64_t end_key) const;
  // The ranged window when the reader reads by ranges, else the whole one.
  Result<RowWindow, StorageError> row_window(uint64_t first_key, uint64_t end_key) const;
  // Key row k of the window: its partners decoded into `partners`; answers
  // its key.
  Result<NodeId, StorageError> window_partners(const RowWindow& w, uint64_t k, std::vector<NodeId>& partners) const;
  Result<void, StorageError> visit_window(const RowWindow& w,
                                          const std::function<bool(const EdgeSstRow&)>& visit) const;
  Result<std::vector<Bytes>, StorageError> read_ranges(const std::vector<ObjectRange>& ranges) const;

  Bytes bytes_;
  uint64_t object_size_ = 0;
  uint64_t footer_checksum_ = 0;
  RangeReader ranges_;
  EdgeSstHeader header_;
  FixedTail tail_;
  std::vector<SectionEntry> sections_;
  std::vector<uint64_t> degrees_;
  std::optional<FenceIndex> fence_;
};

// Whether an opened reader keeps its degrees table (8 bytes per key), which
// the key and row lookups need, or only checks it, for a reader that walks
// the sections front to back and asks for nothing else.
enum class Degrees { Kept, Checked };

struct EdgeSst {
  // Validates the whole object; errors are Corrupted at "<edges>" or
  // Invariant, and the first failing check wins.
  static Result<EdgeSstReader, StorageError> open(Bytes object, Degrees degrees = Degrees::Kept);

  // The degrees table of an opened structure: the LEB128 count at each of
  // the first key_count offsets, summed.
  static Result<std::vector<uint64_t>, StorageError> cumulative_degrees(
      const EdgeSstReader& reader, Degrees degrees = Degrees::Kept);
};

}  // namespace korvel::edges
