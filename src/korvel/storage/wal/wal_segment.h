// The WAL segment object: one committed batch of WAL records, each framed
// with its length, a CRC-32 over its LSN and payload, and its LSN, between a
// 20-byte header and an 8-byte footer whose CRC-32 covers everything before
// it. All integers little-endian.
//
//   header  "QZWL" | u16 version (1) | u16 reserved (0) | u32 count | u64 first LSN
//   record  u32 payload length | u32 crc | u64 lsn | payload
//   footer  "QZEL" | u32 crc of header and records
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel::wal {

inline constexpr char kSegmentMagic[4] = {'Q', 'Z', 'W', 'L'};
inline constexpr char kFooterMagic[4] = {'Q', 'Z', 'E', 'L'};
inline constexpr uint16_t kFormatVersion = 1;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kFooterSize = 8;
inline constexpr size_t kRecordFramingSize = 16;
// Header and footer: the size of a segment without records.
inline constexpr size_t kEmptySegmentSize = kHeaderSize + kFooterSize;

struct WalRecord {
  uint64_t lsn = 0;
  Bytes payload;  // one encoded WalEntry

  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

struct DecodedSegment {
  uint64_t seq = 0;
  std::vector<WalRecord> records;  // payloads are views into the body
};

// Size of the segment encode_segment() writes for these records.
size_t segment_size(std::span<const WalRecord> records);

// The segment object's bytes, written into one buffer of exactly
// segment_size(records). Record counts and payload lengths must fit 32 bits;
// the writer session keeps batches within that.
std::string encode_segment(std::span<const WalRecord> records);

// The records of a segment body in stored order, or Corrupted at "wal#{seq}"
// naming the first check that failed. Nothing is reserved beyond what the
// body can hold, whatever count it declares.
Result<DecodedSegment, StorageError> decode_segment(uint64_t seq, const Bytes& body);

}  // namespace korvel::wal
