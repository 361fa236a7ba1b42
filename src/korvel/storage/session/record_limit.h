// The size limit of one WAL record, checked on a write's properties before
// their JSON text is built: a value far over the limit would otherwise cost
// many times its size in memory before the encoded entry is refused.
#pragma once

#include <cstdint>
#include <limits>

#include "korvel/core/core_error.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"

namespace korvel::record_limit {

// A WAL segment frames each record's payload with a u32 length.
inline constexpr uint64_t kMaxRecordPayload = std::numeric_limits<uint32_t>::max();

// The most numbers a vector property named by `name_size` bytes can hold:
// a record holding nothing else would be over the limit with one more.
// Writers refuse a longer sequence before reading it.
uint64_t max_vector_items(size_t name_size);

// A lower bound of the length of the JSON text of `map`, saturating.
uint64_t min_json_size(const PropertyMap& map);

// CoreError::type "record too large: ..." when even that lower bound is over
// the limit.
Result<void, CoreError> check(const PropertyMap& map);

// The same error for an encoded record of `size` bytes.
CoreError too_large(uint64_t size, bool at_least);

}  // namespace korvel::record_limit
