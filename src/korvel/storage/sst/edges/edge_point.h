// The edge-point index of a forward edge SST: a paged property index of kind
// EdgePoint mapping the 32-byte key (source id, destination id) to an
// EdgePointValue:
//
//   0 "KEP1"  4 LSN (u64)  12 flags (bit 0: tombstone)  13 payload length L (u32)
//   17 CRC-32 of bytes 4..16 followed by the payload  21 payload (L bytes)
//
// The payload is the JSON object of all the edge's properties, empty for a
// tombstone. The index is bounded per entry and per SST; past either bound
// it is dropped for the whole SST rather than grown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel::edges {

struct EdgeSstRecord;
struct EdgeRecordRef;

inline constexpr std::string_view kEdgePointMagic = "KEP1";
inline constexpr size_t kEdgePointHeaderSize = 21;
inline constexpr uint8_t kEdgePointTombstoneFlag = 0x1;
// What one entry costs the index beyond its value: key, leaf entry and page
// share, as the SST limit counts it.
inline constexpr uint64_t kEdgePointEntryOverhead = 114;
// The paged index's header and first page.
inline constexpr uint64_t kEdgePointInitialCharge = 4160;
inline constexpr uint64_t kDefaultEdgePointMaxEntryBytes = 65536;
inline constexpr uint64_t kDefaultEdgePointMaxSstBytes = 536870912;

// The SST limit the writers use, or 0 when the index is off (either limit
// 0): KORVEL_EDGE_POINT_MAX_ENTRY_BYTES and KORVEL_EDGE_POINT_MAX_SST_BYTES
// read now.
uint64_t edge_point_sst_limit();

// What `record`'s entry is expected to charge an index: its value's header,
// the entry overhead and its property texts with the JSON punctuation that
// joins them. A writer that cuts its output by this estimate keeps each
// output's index within the SST limit without building it twice.
uint64_t edge_point_charge_estimate(const EdgeRecordRef& record,
                                    const std::vector<std::string>& properties);

struct EdgePointValue {
  // The caller has checked that the payload is shorter than 2^32 bytes.
  static std::string encode(uint64_t lsn, bool tombstone, std::string_view payload);
  // The same into `out`, which is replaced.
  static void encode_to(uint64_t lsn, bool tombstone, std::string_view payload, std::string& out);
  // The same after what `out` holds.
  static void append_to(uint64_t lsn, bool tombstone, std::string_view payload, std::string& out);
};

class EdgePointIndex {
 public:
  // The index of a writer, or null when it is off: an inverse writer, or a
  // limit of 0.
  static std::unique_ptr<EdgePointIndex> create(bool inverse, uint64_t entry_limit,
                                                uint64_t sst_limit);
  ~EdgePointIndex();

  // Adds the record's entry. False means a limit was passed and the index
  // must be dropped for the whole SST.
  Result<bool, StorageError> push(const EdgeRecordRef& record,
                                  const std::vector<std::string>& properties);

  // push in two steps: the entry's value, which depends on the record alone
  // (so the entries of many records can be worked out on several threads),
  // appended to a buffer of the caller's; then its place in the index, in
  // key order, read back from that buffer.
  struct Entry {
    size_t offset = 0;  // of the value in the buffer
    size_t size = 0;
    uint32_t crc = 0;  // the value's CRC-32
    bool too_large = false;  // the entry alone passes the entry limit; no value
  };
  Result<Entry, StorageError> append_entry(const EdgeRecordRef& record, const std::vector<std::string>& properties,
                                           std::string& values) const;
  Result<bool, StorageError> push_entry(const EdgeRecordRef& record, const Entry& entry, std::string_view values);
  // The finished body, or none when it is longer than the SST limit.
  Result<std::optional<Bytes>, StorageError> finish();

 private:
  struct Impl;
  explicit EdgePointIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::edges
