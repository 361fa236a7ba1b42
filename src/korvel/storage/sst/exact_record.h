// ExactNodeRecord: the value stored per node id in the NodeRecord paged
// index beside a node SST, an exact copy of the node's row (tombstones
// included) so batched node lookups can answer without opening the Parquet
// file.
//
// Stored form, little-endian: encoding u8 (0 tombstone, 1 raw, 2 zstd), lsn
// u64, decoded_len u32 (payload length before compression, 0 for a
// tombstone), then nothing, the payload, or one zstd frame of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/core/zstd_codec.h"
#include "korvel/storage/error.h"

namespace korvel {

struct ExactNodeRecord {
  static constexpr size_t kHeadSize = 13;
  static constexpr uint8_t kTombstone = 0;
  static constexpr uint8_t kRaw = 1;
  static constexpr uint8_t kZstd = 2;
  // What compaction writes.
  static constexpr int kZstdLevel = 1;
  // What level 0 writes: a bulk commit's or flush's records, most of its
  // CPU at level 1, are rewritten at kZstdLevel by the compaction that takes
  // them (about 4% larger until then, and faster to write).
  static constexpr int kLevelZeroZstdLevel = -7;

  uint64_t lsn = 0;
  // The compact binary NodeWriteRecord; absent for a tombstone.
  std::optional<std::string> payload;

  // The node id is the record's key in the index, not part of the record.
  static Result<std::string, StorageError> encode(
      const std::optional<std::span<const uint8_t>>& payload, const NodeId& node_id, uint64_t lsn);
  // The same bytes through a compression context that a build reuses for
  // every row; `level` is the frame's zstd level.
  static Result<std::string, StorageError> encode(
      const std::optional<std::span<const uint8_t>>& payload, const NodeId& node_id, uint64_t lsn,
      zstd::Compressor& compressor, int level = kZstdLevel);
  static Result<ExactNodeRecord, StorageError> decode(std::span<const uint8_t> stored);

  friend bool operator==(const ExactNodeRecord&, const ExactNodeRecord&) = default;
};

}  // namespace korvel
