/*
 * Turns the answer to a ranged GET into exactly the bytes asked for, or into an error when the
 * answer contradicts the request. range_from_response judges the status and Content-Range, and
 * range_past_end settles a refused range once the caller knows the object's size.
 * get_ranges_coalesced sits above both: it sorts and merges ranges, reads each merged span through
 * the store's own get_range, and cuts the results apart in the caller's order. ByteRange ends are
 * exclusive here, while the HTTP headers use inclusive ends.
 */
#include "korvel/storage/objstore/cloud/range_reads.h"

#include <algorithm>
#include <numeric>

#include "korvel/storage/objstore/cloud/ascii_text.h"
#include "korvel/storage/objstore/cloud/service_error.h"

namespace korvel::cloud {
namespace {

// "bytes a-b/total" (total may be "*").
struct ContentRange {
  // last is inclusive, so "bytes 0-99/1234" describes 100 bytes.
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const size_t dash = v.find('-');
  const size_t slash = v.find('/');
  // The dash must come before the slash, or the length slash - dash - 1 below would wrap around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange r;
  const auto first = parse_decimal_u64(v.substr(0, dash));
  const auto last = parse_decimal_u64(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last) return std::nullopt;
  r.first = *first;
  r.last = *last;
  const std::string_view total = v.substr(slash + 1);
  if (total != "*") {
    r.total = parse_decimal_u64(total);
    if (!r.total) return std::nullopt;
  }
  return r;
}

ObjectStoreError bad_answer(std::string_view store, const std::string& key, const std::string& what) {
  return request_error(store, "get_range", key, what);
}

ObjectStoreError beyond_end(std::string_view store, const std::string& key, uint64_t start, uint64_t size) {
  return bad_answer(store, key,
                    "range start " + std::to_string(start) + " is beyond the end of the object (" +
                        std::to_string(size) + " bytes)");
}

}  // namespace

ObjectStoreError reversed_range(std::string_view store, std::string_view op, const std::string& key, ByteRange range) {
  return request_error(store, op, key,
                       "range end " + std::to_string(range.end) + " before start " + std::to_string(range.start));
}

std::string range_header(ByteRange range) {
  // An empty range has no form here: end - 1 would fall before start, or wrap around when end is
  // 0.
  return "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end - 1);
}

Result<std::optional<Bytes>, ObjectStoreError> range_from_response(std::string_view store, const std::string& key,
                                                                   ByteRange range, const HttpResponse& response) {
  // Needs end >= start, otherwise the unsigned difference wraps around.
  const uint64_t want = range.end - range.start;
  if (response.status == 416) return std::optional<Bytes>();
  if (response.status == 200) {
    // The service ignored the Range header and sent the whole object.
    const uint64_t size = response.body.size();
    if (range.start > size) return unexpected(beyond_end(store, key, range.start, size));
    // With a 100-byte body, range 80 to 150 yields the 20 bytes from 80, and a start of exactly
    // 100 yields none.
    return std::optional<Bytes>(response.body.slice(range.start, std::min(size, range.end) - range.start));
  }
  if (response.status != 206) return unexpected(bad_answer(store, key, "unexpected HTTP status " + std::to_string(response.status)));
  const std::string* cr = response.header("content-range");
  if (cr == nullptr) {
    if (response.body.size() > want) return unexpected(bad_answer(store, key, "partial answer longer than the range"));
    return std::optional<Bytes>(response.body);
  }
  const auto parsed = parse_content_range(*cr);
  if (!parsed) return unexpected(bad_answer(store, key, "malformed Content-Range '" + *cr + "'"));
  // The total is looked at before first and last, so a start at or past the end gets its own
  // result instead of the mismatch error below.
  if (parsed->total && range.start > *parsed->total)
    return unexpected(beyond_end(store, key, range.start, *parsed->total));
  if (parsed->total && range.start == *parsed->total) return std::optional<Bytes>(Bytes());
  // The answer must begin at the requested start and its body must have the stated length. last
  // may lie below end - 1, as when the object ends inside the range: asking for 80 to 150 of 100
  // bytes allows 80-99/100.
  if (parsed->first != range.start || parsed->last < parsed->first || parsed->last >= range.end ||
      response.body.size() != parsed->last - parsed->first + 1)
    return unexpected(bad_answer(store, key, "the answer does not match the requested range"));
  return std::optional<Bytes>(response.body);
}

StoreResult<Bytes> range_past_end(std::string_view store, const std::string& key, ByteRange range, uint64_t size) {
  // An empty range within the object reads as empty too. A non-empty one that starts inside should
  // not have been refused, so it becomes an error below.
  if (range.start == size || (range.start < size && range.end == range.start)) return Bytes();
  if (range.start < size)
    return unexpected(bad_answer(store, key, "the service refused a range inside the object"));
  return unexpected(beyond_end(store, key, range.start, size));
}

StoreResult<std::vector<Bytes>> get_ranges_coalesced(ObjectStore& store, std::string_view store_name, const std::string& key,
                                                     const std::vector<ByteRange>& ranges) {
  std::vector<Bytes> out(ranges.size());
  // Holds indexes rather than ranges, so that sorting leaves the caller's positions intact for
  // storing the results.
  std::vector<size_t> order;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].end < ranges[i].start)
      return unexpected(reversed_range(store_name, "get_ranges", key, ranges[i]));
    if (ranges[i].end > ranges[i].start) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  for (size_t i = 0; i < order.size();) {
    ByteRange merged = ranges[order[i]];
    size_t j = i + 1;
    // [0,100) and [1000,2000) are 900 bytes apart, well under the gap limit, so one read of
    // [0,2000) serves both. Sorting by start makes comparing with the running end sufficient.
    while (j < order.size() && ranges[order[j]].start <= merged.end + kRangeCoalesceGap) {
      // max keeps the longer end when a later range lies inside the merged one.
      merged.end = std::max(merged.end, ranges[order[j]].end);
      ++j;
    }
    const Bytes got = KORVEL_TRY(store.get_range(key, merged));
    const uint64_t have_end = merged.start + got.size();
    // Fewer bytes than asked for reveal the object's size. If [0,2000) returns 1500 bytes, a range
    // starting at 1600 fails, one at 1500 is empty, and [1000,2000) gets 500 bytes.
    const bool short_read = have_end < merged.end;  // the object ends inside merged
    for (size_t k = i; k < j; ++k) {
      const ByteRange r = ranges[order[k]];
      if (short_read && r.start > have_end)
        return unexpected(beyond_end(store_name, key, r.start, have_end));
      const uint64_t end = std::min(r.end, have_end);
      out[order[k]] = got.slice(r.start - merged.start, end > r.start ? end - r.start : 0);
    }
    i = j;
  }
  // Empty ranges still need their start checked against the object's size.
  for (size_t i = 0; i < ranges.size(); ++i)
    if (ranges[i].end == ranges[i].start) out[i] = KORVEL_TRY(store.get_range(key, ranges[i]));
  return out;
}

}  // namespace korvel::cloud
