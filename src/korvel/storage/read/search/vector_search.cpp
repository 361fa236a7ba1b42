// The attempt sizes of a vector search over the one vector graph.
#include "korvel/storage/read/search/vector_search.h"

#include <algorithm>

#include "korvel/core/saturating.h"

namespace korvel::vector {

namespace {

constexpr uint64_t kPredicateFactor = 8;
constexpr uint64_t kInt8Factor = 4;
constexpr uint64_t kWidenFactor = 4;

}  // namespace

uint64_t oversampling_factor(bool has_predicate, VectorQuantization quantization) {
  if (has_predicate) return kPredicateFactor;
  return quantization == VectorQuantization::Int8 ? kInt8Factor : 1;
}

uint64_t widen(uint64_t factor) {
  // At 2^62 the product would be 2^64, which wraps to 0.
  return factor >= (uint64_t{1} << 62) ? kU64Max : factor * kWidenFactor;
}

uint64_t fetch_count(uint64_t k, uint64_t factor, uint64_t memtable_ids) {
  // Testing k first avoids dividing by zero. With k 10, factor 8 and 5 memtable ids the result is
  // max(10, 85) = 85; with k 0 it is the memtable count alone.
  if (k != 0 && factor > kU64Max / k) return kU64Max;
  return std::max(k, sat_add(k * factor, memtable_ids));
}

uint64_t beam_width(std::optional<uint64_t> ef, uint64_t fetch) {
  return std::max(ef.value_or(kDefaultEf), fetch);
}

}  // namespace korvel::vector
