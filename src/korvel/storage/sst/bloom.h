// BloomFilter: the split-block bloom filter over 16-byte node ids kept beside
// node and edge SSTs, so a point lookup can skip an SST without opening it.
// It is Parquet's split-block filter (eight 32-bit words per block, one bit
// set per word, Parquet's salts and block selection) hashed with XXH3-64
// seed 0, with any block count, stored as its own object:
//
//   0  "QZBLOOM\0"            8
//   8  format_major (u32) = 1
//   12 bits per key (u8), then 3 zero bytes
//   16 block count n (u32)
//   20 insert count (u64)
//   28 n blocks of eight u32 words
//   28 + 32n  XXH3-64 of everything before it
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel {

inline constexpr std::string_view kBloomMagic{"QZBLOOM\0", 8};
inline constexpr uint32_t kBloomFormatMajor = 1;
inline constexpr size_t kBloomHeaderSize = 28;
inline constexpr size_t kBloomTrailerSize = 8;
inline constexpr size_t kBloomMinSize = kBloomHeaderSize + kBloomTrailerSize;
inline constexpr size_t kBloomBlockSize = 32;

class BloomFilter {
 public:
  using Block = std::array<uint32_t, 8>;

  // An empty filter sized for `expected_keys` at `bits_per_key` (each raised
  // to 1 when 0): ceil(n × b / 256) blocks with a saturating product, at
  // least 1 and at most what the u32 block count can say.
  BloomFilter(uint64_t expected_keys, uint8_t bits_per_key);

  void insert(const NodeId& id);
  // insert(id) for the id whose hash_of is `hash`.
  void insert_hash(uint64_t hash);
  static uint64_t hash_of(const NodeId& id);
  // False only when the id was certainly never inserted.
  bool may_contain(const NodeId& id) const;

  std::string to_bytes() const;
  // Corrupted at `path` for a malformed object, including one with no
  // blocks (no block could answer a probe).
  static Result<BloomFilter, StorageError> parse(std::span<const uint8_t> body,
                                                 std::string_view path);

  const std::vector<Block>& blocks() const { return blocks_; }
  uint64_t insert_count() const { return insert_count_; }
  uint8_t bits_per_key() const { return bits_per_key_; }

  friend bool operator==(const BloomFilter&, const BloomFilter&) = default;

 private:
  BloomFilter() = default;

  std::vector<Block> blocks_;
  uint64_t insert_count_ = 0;
  uint8_t bits_per_key_ = 1;
};

}  // namespace korvel
