// Ranged reads shared by the cloud stores: reading a ranged GET answer
// (206 with Content-Range, 200 with the whole body, or 416), the clamping
// rule at the object's end, and multi-range reads that fetch nearby ranges
// in one request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/objstore/cloud/http_client.h"
#include "korvel/storage/objstore/object_store.h"

namespace korvel::cloud {

// "{op} {key}: range end {end} before start {start}".
ObjectStoreError reversed_range(std::string_view store, std::string_view op, const std::string& key, ByteRange range);

// The "Range" header value for a non-empty range.
std::string range_header(ByteRange range);

// The bytes of range from a successful (200 or 206) answer; checks that the
// service sent what was asked. nullopt when the answer was 416 (the range
// starts at or past the end): the caller then learns the size and calls
// range_past_end.
Result<std::optional<Bytes>, ObjectStoreError> range_from_response(std::string_view store, const std::string& key,
                                                                   ByteRange range, const HttpResponse& response);

// An empty range, or one starting exactly at the end, reads as empty; one
// starting after the end is an error.
StoreResult<Bytes> range_past_end(std::string_view store, const std::string& key, ByteRange range, uint64_t size);

// Ranges whose gaps are at most this many bytes are fetched together.
inline constexpr uint64_t kRangeCoalesceGap = 1ull << 20;

StoreResult<std::vector<Bytes>> get_ranges_coalesced(ObjectStore& store, std::string_view store_name, const std::string& key,
                                                     const std::vector<ByteRange>& ranges);

}  // namespace korvel::cloud
