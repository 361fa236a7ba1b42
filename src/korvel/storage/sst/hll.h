// HllSketch: the HyperLogLog sketch of the distinct values of one node SST
// property, carried in the manifest's `ndv_estimate` bytes:
//
//   0 "HLL+"  4 version 1  5 precision p  6 two zero bytes  8 2^p registers
//
// Register i holds the largest rank among XXH3-64 hashes whose top p bits
// are i. The estimator that reads the registers belongs to the planner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/storage/error.h"

namespace korvel {

inline constexpr std::string_view kHllMagic = "HLL+";
inline constexpr uint8_t kHllVersion = 1;
inline constexpr size_t kHllHeaderSize = 8;
inline constexpr uint8_t kHllMinPrecision = 4;
inline constexpr uint8_t kHllMaxPrecision = 18;
// Every sketch the system creates.
inline constexpr uint8_t kHllSstPrecision = 10;

class HllSketch {
 public:
  // An empty sketch; the precision must lie in [4, 18].
  explicit HllSketch(uint8_t precision = kHllSstPrecision);

  // Adds the value whose bytes are `value` (XXH3-64 seed 0 of them).
  void add(std::span<const uint8_t> value);
  void add(std::string_view value) {
    add({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
  }
  // Adds a value by its 64-bit hash.
  void add_hash(uint64_t h);

  std::string to_bytes() const;
  static Result<HllSketch, StorageError> from_bytes(std::span<const uint8_t> bytes);
  // Register-wise maximum; a precision mismatch leaves this sketch unchanged.
  Result<void, StorageError> merge(const HllSketch& other);

  uint8_t precision() const { return precision_; }
  const std::vector<uint8_t>& registers() const { return registers_; }
  bool is_empty() const;

  friend bool operator==(const HllSketch&, const HllSketch&) = default;

 private:
  uint8_t precision_;
  std::vector<uint8_t> registers_;
};

}  // namespace korvel
