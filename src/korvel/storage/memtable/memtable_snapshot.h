// The memtable snapshot object, memtable_snapshot.bin at the namespace root:
// a copy of the whole memtable bound to the WAL segment list it already
// contains. Open uses it instead of replaying the WAL only when the binding
// equals the opened manifest's segment list; a missing, damaged or outdated
// object just means "no snapshot".
//
//   prefix    u32 payload version (2) | u64 covered LSN | u64 entry count |
//             entries: MemKey | u64 lsn | WalOp   (MemKey/WalOp as in a WalEntry)
//   appendix  "KORVMS02" | u64 wire length w | binding (w bytes) |
//             u64 XXH3-64 (seed 0) of every byte before it
//   binding   u8 0 (absent) | u8 1, u64 count, per descriptor:
//             u64 seq | u64 n, path | u64 last_lsn | u8 0 or u8 1, u64 xxh3
//
// The payload version opens the object; the magic opens the appendix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/wal/wal_entry.h"

namespace korvel::recovery {

inline constexpr std::string_view kMemtableSnapshotObject = "memtable_snapshot.bin";
inline constexpr uint32_t kSnapshotPayloadVersion = 2;
inline constexpr char kSnapshotMagic[8] = {'K', 'O', 'R', 'V', 'M', 'S', '0', '2'};
// Payload version, covered LSN and entry count.
inline constexpr size_t kSnapshotPrefixHeaderSize = 4 + 8 + 8;
// Magic, wire length and checksum around the binding.
inline constexpr size_t kSnapshotAppendixFixedSize = 8 + 8 + 8;
// The smallest entry: a node key, its LSN and a tombstone.
inline constexpr size_t kSnapshotMinEntrySize = kNodeKeyEncodedSize + 8 + kTombstoneEncodedSize;
// The smallest binding descriptor: seq, empty path, last_lsn, absent digest.
inline constexpr size_t kBindingMinDescriptorSize = 8 + 8 + 8 + 1;

struct SnapshotEntry {
  MemKey key;
  uint64_t lsn = 0;
  WalOp op = WalOp::tombstone();

  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct MemtableSnapshot {
  uint32_t payload_version = kSnapshotPayloadVersion;
  // The largest last_lsn of the bound segments; 0 for none.
  uint64_t covered_lsn = 0;
  // One per memtable row in key order; payloads are views into the body.
  std::vector<SnapshotEntry> entries;
  // The manifest's wal_segments when written; the commit always writes one.
  std::optional<std::vector<WalSegmentDescriptor>> binding;
};

// The largest last_lsn among `segments`, 0 for none.
uint64_t covered_lsn_of(std::span<const WalSegmentDescriptor> segments);

// The object's bytes for `memtable`, bound to `wal_segments` (the current
// manifest's list), in one allocation of exactly the object's size.
std::string encode_memtable_snapshot(const MemMap& memtable,
                                     std::span<const WalSegmentDescriptor> wal_segments);
inline std::string encode_memtable_snapshot(const Memtable& memtable, const Manifest& manifest) {
  return encode_memtable_snapshot(memtable.map(), manifest.wal_segments.to_vector());
}

// Checks the object and decodes it, or a message saying which check failed.
Result<MemtableSnapshot, std::string> decode_memtable_snapshot(const Bytes& body);

// Whether open may use the snapshot for a manifest with these segments.
bool snapshot_matches_manifest(const MemtableSnapshot& snapshot,
                               std::span<const WalSegmentDescriptor> wal_segments);
inline bool snapshot_matches_manifest(const MemtableSnapshot& snapshot, const Manifest& manifest) {
  return snapshot_matches_manifest(snapshot, manifest.wal_segments.to_vector());
}

}  // namespace korvel::recovery
