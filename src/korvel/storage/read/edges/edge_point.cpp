// Edge point search in one forward edge SST, the merge rule of the point
// lookups and the decoder of edge-point index values.
#include "korvel/storage/read/edges/edge_point.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/str_cat.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/edge_point.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel {

// Resolves probe keys, each a source id followed by a destination id, to the newest version of
// that edge. The SST search drops sources the bloom filter rules out, opens the reader once, then
// turns each remaining key into a row number, either from the key's own ranges or by walking the
// offset, partner, LSN and tombstone sections. A live hit only names its row; the properties stay
// unread. Hits go through one merge that compares LSNs, so SSTs may be searched in any order.
// Index values are decoded separately, into the same version type.
EdgePointKey EdgePointKey::of(const NodeId& src, const NodeId& dst) {
  EdgePointKey k;
  std::memcpy(k.bytes.data(), src.bytes.data(), 16);
  std::memcpy(k.bytes.data() + 16, dst.bytes.data(), 16);
  return k;
}

NodeId EdgePointKey::src() const { return NodeId::from_bytes(bytes.data()); }
NodeId EdgePointKey::dst() const { return NodeId::from_bytes(bytes.data() + 16); }

namespace read {

// A missing key gets an empty slot first, which the first version fills. The comparison is strict,
// so on equal LSNs the version already there stays. Tombstones compete like live versions: one at
// LSN 9 replaces a live version at LSN 7 and stays in the results, hiding older versions merged
// later.
void merge_newer_edge_point(EdgePointResults& results, const EdgePointKey& key,
                            EdgePointVersion version) {
  auto& slot = results.map[key];
  if (!slot || version.lsn > slot->lsn) slot = std::move(version);
}

// Checks run from the outside in: header, flags, exact length, checksum, and only then are the LSN
// and payload used. Without properties the payload is still checksummed but not parsed, and the
// live version comes back with an empty map, which a caller cannot tell from an edge that has
// none.
Result<EdgePointVersion, StorageError> decode_edge_point_value(const Bytes& value,
                                                               bool with_properties) {
  const uint8_t* p = value.data();
  const size_t n = value.size();
  if (n < edges::kEdgePointHeaderSize ||
      std::memcmp(p, edges::kEdgePointMagic.data(), edges::kEdgePointMagic.size()) != 0)
    return unexpected(StorageError::invariant("invalid edge-point value header"));
  const uint8_t flags = p[12];
  if (flags > 1)
    return unexpected(StorageError::invariant("edge-point value has unknown flags 0x" +
                                              edges::hex_digits(flags, 2)));
  const uint32_t payload_len = le::load_u32(p + 13);
  // The sum is made in 64 bits so that a huge stored length cannot wrap and match. Equality also
  // rejects trailing bytes, not just short values.
  if (n != edges::kEdgePointHeaderSize + uint64_t{payload_len})
    return unexpected(StorageError::invariant("edge-point property payload length mismatch"));
  Crc32 crc;
  // These 13 bytes are the LSN (8, from offset 4), the flags (1, at 12) and the payload length (4,
  // from 13). The magic and the stored checksum at offset 17 are left out of the sum.
  crc.update(std::span<const uint8_t>(p + 4, 13));
  crc.update(std::span<const uint8_t>(p + edges::kEdgePointHeaderSize, payload_len));
  if (crc.value() != le::load_u32(p + 17))
    return unexpected(StorageError::invariant("edge-point value checksum mismatch"));
  EdgePointVersion v;
  v.lsn = le::load_u64(p + 4);
  if (flags == 1) {
    if (payload_len != 0)
      return unexpected(StorageError::invariant("edge-point tombstone carries a property payload"));
    v.v = EdgePointVersion::Tombstone{};
    return v;
  }
  EdgePointVersion::Live live;
  if (with_properties) {
    const std::string_view payload(reinterpret_cast<const char*>(p + edges::kEdgePointHeaderSize),
                                   payload_len);
    auto props = value_json::property_map_from_slice(payload);
    if (!props)
      return unexpected(
          StorageError::invariant("edge-point properties decode: " + props.error().to_string()));
    live.properties = std::move(*props);
  }
  v.v = std::move(live);
  return v;
}

}  // namespace read

namespace read {

// Gives the partner's position within the block, not its row in the SST; none means the block was
// readable but lacks the partner. Both layouts must list partners in ascending byte order, since
// each search stops on that order.
Result<std::optional<uint64_t>, StorageError> find_block_partner(std::span<const uint8_t> block,
                                                                 const NodeId& dst) {
  const edges::encoding::Varint count = KORVEL_TRY(edges::encoding::read_varint(block, 0));
  const uint64_t n = count.value;
  size_t at = count.consumed;
  if (at >= block.size())
    return unexpected(StorageError::invariant("partner block truncated: missing tag"));
  const uint8_t tag = block[at++];
  if (tag == edges::kDenseTag) {
    // Below 2^60 entries the multiplication by 16 stays under 2^64, so the length check that
    // follows sees the true size.
    if (n >= (uint64_t{1} << 60))
      return unexpected(StorageError::invariant("dense partner block size overflows usize"));
    const uint64_t need = n * 16;
    if (need > std::numeric_limits<uint64_t>::max() - at)
      return unexpected(StorageError::invariant("dense partner block end overflows usize"));
    const uint64_t have = block.size() - at;
    if (have < need)
      return unexpected(StorageError::invariant(
          str_cat("dense block truncated: need ", need, " bytes, have ", have)));
    KORVEL_TRY(edges::encoding::check_fixed16_len(need));
    const uint8_t* ids = block.data() + at;
    // Searches the half-open range [lo, hi). With n = 5 the first probe is 2; if that id is too
    // small, lo becomes 3 and the next probe is 4. An empty block skips the loop.
    uint64_t lo = 0, hi = n;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const int c = std::memcmp(ids + mid * 16, dst.bytes.data(), 16);
      if (c == 0) return std::optional<uint64_t>(mid);
      if (c < 0) lo = mid + 1; else hi = mid;
    }
    return std::optional<uint64_t>();
  }
  if (tag == edges::kSplitTag) {
    uint64_t prefix = 0;
    for (uint64_t j = 0; j < n; ++j) {
      const edges::encoding::Varint v = KORVEL_TRY(edges::encoding::read_varint(block, at));
      at += v.consumed;
      if (block.size() - at < 8)
        return unexpected(StorageError::invariant(str_cat("split block truncated: bot64[", j, "]")));
      // The first entry stores its prefix outright and later ones add a difference: 5, 3, 0 give
      // prefixes 5, 8, 8. A difference of zero means the same prefix again, with the 8 raw bytes
      // telling the partners apart.
      prefix = j == 0 ? v.value : prefix + v.value;
      NodeId candidate;
      for (int b = 0; b < 8; ++b) candidate.bytes[b] = static_cast<uint8_t>(prefix >> (8 * b));
      std::memcpy(candidate.bytes.data() + 8, block.data() + at, 8);
      at += 8;
      const int c = std::memcmp(candidate.bytes.data(), dst.bytes.data(), 16);
      if (c == 0) return std::optional<uint64_t>(j);
      if (c > 0) return std::optional<uint64_t>();
    }
    return std::optional<uint64_t>();
  }
  return unexpected(edges::corrupted("unknown partner block tag 0x" + edges::hex_digits(tag, 2)));
}

}  // namespace read

// Keys may come in any order; a repeated key finds the same LSN and changes nothing. A key this
// SST lacks adds no entry. An error ends the search at once, but versions merged for earlier keys
// remain in the results.
Result<void, StorageError> Snapshot::edge_points_from_sst(const SstDescriptor& descriptor,
                                                          std::span<const EdgePointKey> probe_keys,
                                                          EdgePointResults& results) const {
  std::set<NodeId> may_hold;
  {
    std::vector<NodeId> srcs;
    srcs.reserve(probe_keys.size());
    for (const EdgePointKey& k : probe_keys) srcs.push_back(k.src());
    // Sorting makes equal sources adjacent, which unique needs, so each source costs one bloom
    // check however many keys share it.
    std::sort(srcs.begin(), srcs.end());
    srcs.erase(std::unique(srcs.begin(), srcs.end()), srcs.end());
    for (const NodeId& src : srcs) {
      if (KORVEL_TRY(bloom_may_contain(descriptor, src))) may_hold.insert(src);
    }
  }
  if (may_hold.empty()) return {};
  auto reader = KORVEL_TRY(fetch_edge_reader(descriptor.path));
  const size_t w = reader->offset_width();
  for (const EdgePointKey& key : probe_keys) {
    const NodeId src = key.src();
    if (!may_hold.contains(src)) continue;
    if (!reader->holds_bytes()) {
      // Only the key's ranges, not whole sections per key.
      auto ranged = KORVEL_TRY(reader->partner_block_by_ranges(src));
      // Two levels of none: an empty outer value falls through to the section walk below, while an
      // empty inner one means the source has no block here.
      if (ranged) {
        if (!*ranged) continue;
        const edges::PartnerBlock& b = **ranged;
        auto at = std::lower_bound(b.partners.begin(), b.partners.end(), key.dst());
        if (at == b.partners.end() || *at != key.dst()) continue;
        const size_t i = static_cast<size_t>(at - b.partners.begin());
        EdgePointVersion v;
        v.lsn = b.lsns[i];
        if (b.tombstones[i]) {
          v.v = EdgePointVersion::Tombstone{};
        } else {
          v.v = EdgePointVersion::InSst{descriptor.path, reader, b.first_row + i};
        }
        read::merge_newer_edge_point(results, key, std::move(v));
        continue;
      }
    }
    const std::optional<uint64_t> id = KORVEL_TRY(edges::FenceIndex::key_window(*reader, src));
    if (!id) continue;
    const Bytes offsets = KORVEL_TRY(reader->section(2, ""));
    // Reads entry number index, w bytes wide with the lowest byte first: for w = 4, entry 3 lies
    // in bytes 12 to 15. The bounds are tested by subtraction, after cursor is known not to exceed
    // the size.
    auto read_offset = [&](uint64_t index) -> Result<uint64_t, StorageError> {
      const uint64_t cursor = index * w;
      if (index > std::numeric_limits<uint64_t>::max() / w || cursor > offsets.size() ||
          offsets.size() - cursor < w)
        return unexpected(StorageError::invariant(str_cat("offset read out of bounds: cursor=",
                                                          cursor, " need=", w,
                                                          " len=", offsets.size())));
      uint64_t v = 0;
      for (size_t b = 0; b < w; ++b) v |= uint64_t{offsets[static_cast<size_t>(cursor) + b]} << (8 * b);
      return v;
    };
    const uint64_t start = KORVEL_TRY(read_offset(*id));
    // A block ends where the next one starts, so the last key needs one offset entry beyond its
    // own.
    const uint64_t end = KORVEL_TRY(read_offset(*id + 1));
    const Bytes partners = KORVEL_TRY(reader->section(3, ""));
    if (end < start || end > partners.size())
      return unexpected(edges::corrupted(str_cat("partner block bounds [", start, ", ", end,
                                                 ") exceed section length ", partners.size())));
    const std::span<const uint8_t> block =
        partners.span().subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
    const std::optional<uint64_t> i = KORVEL_TRY(read::find_block_partner(block, key.dst()));
    if (!i) continue;
    // Used as the row of the key's first edge, so the entry has to be a running total, not the
    // key's own count. With entries 0, 3, 7, key 2 at position 1 is row 8.
    const uint64_t first_row = reader->degrees()[static_cast<size_t>(*id)];
    if (*i > std::numeric_limits<uint64_t>::max() - first_row)
      return unexpected(StorageError::invariant("edge point offset overflows usize"));
    const uint64_t row = first_row + *i;
    if (row >= reader->edge_count())
      return unexpected(edges::corrupted(
          str_cat("edge point offset ", row, " exceeds edge_count ", reader->edge_count())));
    const Bytes lsns = KORVEL_TRY(reader->section(4, ""));
    // Keeps row * 8 within 64 bits for the LSN offset below.
    if (row >= (uint64_t{1} << 61))
      return unexpected(StorageError::invariant("edge LSN offset overflows usize"));
    if (row * 8 + 8 > lsns.size())
      return unexpected(edges::corrupted(
          str_cat("per-edge LSN row ", row, " exceeds section length ", lsns.size())));
    const uint64_t lsn = le::load_u64(lsns.data() + static_cast<size_t>(row * 8));
    bool tombstone = false;
    // The tombstone section is optional; without it the row counts as live.
    const bool has_tombstones =
        std::any_of(reader->sections().begin(), reader->sections().end(),
                    [](const edges::SectionEntry& e) { return e.kind == 5; });
    if (has_tombstones) {
      const Bytes bits = KORVEL_TRY(reader->section(5, ""));
      if (row / 8 >= bits.size())
        return unexpected(edges::corrupted(
            str_cat("per-edge tombstone row ", row, " exceeds section length ", bits.size())));
      // One bit per row, lowest bit first: row 13 is bit 5 of byte 1.
      tombstone = ((bits[static_cast<size_t>(row / 8)] >> (row % 8)) & 1) != 0;
    }
    EdgePointVersion v;
    v.lsn = lsn;
    if (tombstone) {
      v.v = EdgePointVersion::Tombstone{};
    } else {
      v.v = EdgePointVersion::InSst{descriptor.path, reader, row};
    }
    read::merge_newer_edge_point(results, key, std::move(v));
  }
  return {};
}

}  // namespace korvel
