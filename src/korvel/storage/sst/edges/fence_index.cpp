/*
 * Finds the row of a key id while comparing only a small part of the key-id section. build samples
 * the first key of every stride rows, parse reads those samples back, window_of turns them into a
 * row range, and key_window runs a binary search inside that range. All of this relies on key ids
 * being stored in ascending byte order.
 */
#include "korvel/storage/sst/edges/fence_index.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "korvel/core/little_endian.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/format.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel::edges {

Result<FenceIndex, StorageError> FenceIndex::parse(std::span<const uint8_t> body) {
  if (body.size() < kFenceHeaderSize)
    return unexpected(
        corrupted("fence index header truncated (" + std::to_string(body.size()) + " bytes)"));
  FenceIndex fence;
  fence.stride = le::load_u32(body.data());
  const uint32_t count = le::load_u32(body.data() + 4);
  // Computed in 64 bits, where the largest u32 count times 24 cannot wrap. Requiring an exact
  // match also bounds the reserve below by the bytes really present.
  const uint64_t expected = kFenceHeaderSize + uint64_t{kFenceEntrySize} * count;
  if (expected != body.size())
    return unexpected(corrupted("fence index size mismatch: expected " + std::to_string(expected) +
                                ", got " + std::to_string(body.size())));
  fence.entries.reserve(count);
  for (uint32_t j = 0; j < count; ++j) {
    const uint8_t* p = body.data() + kFenceHeaderSize + size_t{kFenceEntrySize} * j;
    fence.entries.push_back({NodeId::from_bytes(p), le::load_u64(p + kNodeIdSize)});
  }
  return fence;
}

// Five keys with stride 2 give (5 + 1) / 2 = 3 entries, for rows 0, 2 and 4 at offsets 0, 32 and
// 64. The last entry may stand for fewer than `stride` keys.
std::string FenceIndex::build(std::span<const uint8_t> key_ids, uint32_t stride) {
  const uint64_t s = std::max<uint32_t>(stride, 1);
  const uint64_t key_count = key_ids.size() / kNodeIdSize;
  const uint64_t count = (key_count + s - 1) / s;
  std::string out;
  out.reserve(kFenceHeaderSize + kFenceEntrySize * count);
  le::append_u32(out, static_cast<uint32_t>(s));
  le::append_u32(out, static_cast<uint32_t>(count));
  for (uint64_t j = 0; j < count; ++j) {
    const uint64_t pos = j * s * kNodeIdSize;
    out.append(reinterpret_cast<const char*>(key_ids.data() + pos), kNodeIdSize);
    le::append_u64(out, pos);
  }
  return out;
}

// With fence entries at rows 0, 2 and 4, a key equal to row 2's id has m = 2 and gets the window
// [2, 4). The last window runs to the key count. A key below the first entry has m = 0 and gets an
// empty window.
std::pair<uint64_t, uint64_t> FenceIndex::window_of(const EdgeSstReader& reader,
                                                   const NodeId& key) {
  uint64_t start = 0;
  uint64_t end = reader.key_count();
  const FenceIndex* fence = reader.fence();
  if (fence && !fence->entries.empty()) {
    const auto& entries = fence->entries;
    // m = number of entries whose key is <= the sought key.
    const size_t m = static_cast<size_t>(
        std::upper_bound(entries.begin(), entries.end(), key,
                         [](const NodeId& k, const FenceEntry& e) { return k < e.key; }) -
        entries.begin());
    start = entries[m == 0 ? 0 : m - 1].offset / kNodeIdSize;
    end = m < entries.size() ? entries[m].offset / kNodeIdSize : reader.key_count();
  }
  return {start, end};
}

Result<std::optional<uint64_t>, StorageError> FenceIndex::key_window(const EdgeSstReader& reader,
                                                                     const NodeId& key) {
  // A key outside the SST's range is answered before the key-id section is fetched.
  if (key < reader.min_key() || key > reader.max_key()) return std::optional<uint64_t>();
  const Bytes key_ids =
      KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::KeyIds), ""));

  const auto [start, end] = window_of(reader, key);
  if (start == end) return std::optional<uint64_t>();
  // Tested before the multiplication below, which could otherwise wrap and let a bad window pass.
  if (end > std::numeric_limits<size_t>::max() / kNodeIdSize)
    return unexpected(size_overflow("key-id window end"));
  // parse takes entry offsets as stored, so an inverted or overlong window is caught here, before
  // any pointer is formed from it.
  if (end * kNodeIdSize > key_ids.size() || end < start)
    return unexpected(corrupted("key-id window [" + std::to_string(start * kNodeIdSize) + ", " +
                                std::to_string(end * kNodeIdSize) + ") exceeds section length " +
                                std::to_string(key_ids.size())));

  const size_t window_bytes = static_cast<size_t>((end - start) * kNodeIdSize);
  KORVEL_TRY(encoding::check_fixed16_len(window_bytes));
  const uint8_t* base = key_ids.data() + static_cast<size_t>(start * kNodeIdSize);
  size_t low = 0;
  size_t high = window_bytes / kNodeIdSize;
  // Searches the half-open range [low, high) of rows relative to the window, hence start + mid as
  // the answer. memcmp compares unsigned bytes, the order the ids must be stored in.
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const int c = std::memcmp(base + mid * kNodeIdSize, key.bytes.data(), kNodeIdSize);
    if (c == 0) return std::optional<uint64_t>(start + mid);
    if (c < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return std::optional<uint64_t>();
}

}  // namespace korvel::edges
