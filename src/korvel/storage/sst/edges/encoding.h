// The small encodings inside edge SST sections: LEB128 counts, W-byte
// offsets and partner blocks (dense: raw 16-byte ids; split: an LEB128 delta
// of the first eight id bytes read little-endian, then the last eight bytes
// raw). Decoders never read past the span they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel::edges {

// The path text that every Corrupted error of an edge SST carries.
inline constexpr std::string_view kCorruptedPath = "<edges>";

StorageError corrupted(std::string detail);
// The error with the object's key in place of kCorruptedPath, for callers
// that know which stored object they read.
StorageError at_object(StorageError error, std::string_view key);
// An arithmetic result that does not fit the native size type; `quantity`
// names what was being computed.
StorageError size_overflow(std::string_view quantity);
// v as `digits` lower-case hexadecimal digits with leading zeros.
std::string hex_digits(uint64_t v, int digits);

namespace encoding {

struct Varint {
  uint64_t value;
  size_t consumed;
};

// Unsigned LEB128 at `position` of `bytes` (whose size is the length).
Result<Varint, StorageError> read_varint(std::span<const uint8_t> bytes, size_t position);

// The `width`-byte little-endian value at index × width of `offsets`.
Result<uint64_t, StorageError> read_offset(std::span<const uint8_t> offsets, uint64_t index,
                                           size_t width);

struct DecodedPartners {
  std::vector<NodeId> partners;
  size_t consumed;
};

// The partner block at `position` of the partners section `bytes`.
Result<DecodedPartners, StorageError> decode_partner_block(std::span<const uint8_t> bytes,
                                                           size_t position);
// The same block decoded into `out` (its contents replaced, its storage
// reused across blocks); answers the bytes consumed.
Result<size_t, StorageError> decode_partner_block_into(std::span<const uint8_t> bytes, size_t position,
                                                       std::vector<NodeId>& out);

// A run of 16-byte items must have a length divisible by 16.
Result<void, StorageError> check_fixed16_len(uint64_t length);

// Writer side.

// The narrowest offset width (3 to 6 bytes) that holds `max_value`, or 0
// when it needs more than 6 bytes.
size_t offset_width(uint64_t max_value);

// Length of the split body of `partners` (varints plus 8 bytes each).
uint64_t split_body_size(std::span<const NodeId> partners);

// Appends the block of `partners` (ascending): split when partners.size()
// <= split_limit and the split body is strictly smaller than 16 bytes per
// partner, dense otherwise.
void append_partner_block(std::string& out, std::span<const NodeId> partners,
                          uint64_t split_limit);

}  // namespace encoding
}  // namespace korvel::edges
