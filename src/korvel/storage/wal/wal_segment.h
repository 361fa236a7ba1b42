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
#include <optional>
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

// What a segment of these records is, worked out without building its
// bytes: its size, each record's CRC and the footer's CRC. Large batches are
// checksummed by several threads. Record counts and payload lengths must fit
// 32 bits; the writer session keeps batches within that.
struct SegmentLayout {
  size_t size = 0;
  std::vector<uint32_t> record_crcs;
  uint32_t body_crc = 0;
};
SegmentLayout layout_segment(std::span<const WalRecord> records);

// A segment's bytes written piece by piece into buffers of any size, so a
// batch of hundreds of megabytes is never held twice: what fill() writes,
// call after call, is encode_segment(records). The records and the layout
// (of exactly these records) must outlive the framer.
class SegmentFramer {
 public:
  SegmentFramer(std::span<const WalRecord> records, const SegmentLayout& layout);
  SegmentFramer(const SegmentFramer&) = delete;
  SegmentFramer& operator=(const SegmentFramer&) = delete;
  // Writes the next bytes into `out`, as many as fit; 0 once all are written.
  size_t fill(std::span<char> out);
  // The rest of the current piece (the header, a record's framing, its
  // payload or the footer) without copying it, valid until the next call;
  // none once all bytes are out.
  std::optional<std::span<const char>> next_piece();
  size_t remaining() const { return layout_.size - written_; }

 private:
  std::span<const WalRecord> records_;
  const SegmentLayout& layout_;
  size_t written_ = 0;
  // The piece being written: the header, a record's framing, its payload,
  // or the footer, and how much of it is out.
  char small_[kHeaderSize] = {};
  std::span<const char> piece_;
  size_t record_ = 0;
  bool payload_next_ = false;
  bool footer_done_ = false;
  bool advance();
};

// XXH3-64 of the whole segment, read through a framer.
uint64_t segment_digest(std::span<const WalRecord> records, const SegmentLayout& layout);

// The segment object's bytes in one buffer of exactly segment_size(records).
std::string encode_segment(std::span<const WalRecord> records);

// The records of a segment body in stored order, or Corrupted at "wal#{seq}"
// naming the first check that failed. Nothing is reserved beyond what the
// body can hold, whatever count it declares.
Result<DecodedSegment, StorageError> decode_segment(uint64_t seq, const Bytes& body);

}  // namespace korvel::wal
