/*
 * Turns values into 64-bit hashes and folds each hash into one byte-sized register, from which the
 * number of distinct values can be estimated. add hashes a value and hands it to add_hash, which
 * only raises registers, so repeated values and the order of adds make no difference. to_bytes and
 * from_bytes carry the registers through a fixed byte form, and merge joins two sketches of equal
 * precision.
 */
#include "korvel/storage/sst/hll.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "korvel/core/hash.h"

namespace korvel {

// precision_ is declared before registers_, so the clamped value already sizes the vector: a
// precision of 2 becomes 4 and gives 16 registers.
HllSketch::HllSketch(uint8_t precision)
    : precision_(std::clamp(precision, kHllMinPrecision, kHllMaxPrecision)),
      registers_(size_t{1} << precision_, 0) {}

void HllSketch::add(std::span<const uint8_t> value) { add_hash(xxh3_64(value)); }

void HllSketch::add_hash(uint64_t h) {
  const unsigned p = precision_;
  const size_t index = static_cast<size_t>(h >> (64 - p));
  // Clears the p index bits, so countl_zero counts at least p and the rank starts at 1. With p =
  // 10, a set bit right after the index gives 10 - 10 + 1 = 1, and an all-zero rest gives 64 - 10
  // + 1 = 55.
  const uint64_t rest = (h << p) >> p;
  // The 1-based position of the first 1-bit among the low 64 - p bits.
  const unsigned rank = rest == 0 ? 64 - p + 1 : static_cast<unsigned>(std::countl_zero(rest)) - p + 1;
  const uint8_t r = static_cast<uint8_t>(std::min(rank, 255u));
  if (registers_[index] < r) registers_[index] = r;
}

bool HllSketch::is_empty() const {
  return std::all_of(registers_.begin(), registers_.end(), [](uint8_t r) { return r == 0; });
}

std::string HllSketch::to_bytes() const {
  std::string out;
  out.reserve(kHllHeaderSize + registers_.size());
  out.append(kHllMagic);
  out.push_back(static_cast<char>(kHllVersion));
  out.push_back(static_cast<char>(precision_));
  out.append(2, '\0');
  out.append(reinterpret_cast<const char*>(registers_.data()), registers_.size());
  return out;
}

Result<HllSketch, StorageError> HllSketch::from_bytes(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n < kHllHeaderSize)
    return unexpected(
        StorageError::invariant("HLL sketch too short: " + std::to_string(n) + " bytes"));
  if (std::memcmp(bytes.data(), kHllMagic.data(), kHllMagic.size()) != 0)
    return unexpected(StorageError::invariant("HLL sketch has invalid magic"));
  if (bytes[4] != kHllVersion)
    return unexpected(
        StorageError::invariant("HLL sketch unsupported version " + std::to_string(bytes[4])));
  const uint8_t p = bytes[5];
  if (p < kHllMinPrecision || p > kHllMaxPrecision)
    return unexpected(
        StorageError::invariant("HLL sketch precision " + std::to_string(p) + " out of range"));
  const size_t want = size_t{1} << p;
  // The exact length keeps the copy below within the input, and the constructor sizes registers_
  // to the same count because p has passed the range check.
  if (n - kHllHeaderSize != want)
    return unexpected(StorageError::invariant("HLL sketch register count mismatch: declared " +
                                              std::to_string(want) + " bytes, got " +
                                              std::to_string(n - kHllHeaderSize)));
  HllSketch s(p);
  std::memcpy(s.registers_.data(), bytes.data() + kHllHeaderSize, want);
  return s;
}

Result<void, StorageError> HllSketch::merge(const HllSketch& other) {
  if (other.precision_ != precision_)
    return unexpected(StorageError::invariant("HLL merge precision mismatch: " +
                                              std::to_string(precision_) + " vs " +
                                              std::to_string(other.precision_)));
  for (size_t i = 0; i < registers_.size(); ++i)
    registers_[i] = std::max(registers_[i], other.registers_[i]);
  return {};
}

}  // namespace korvel
