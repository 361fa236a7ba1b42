#include "korvel/core/part_digests.h"

#include <algorithm>

#include "korvel/core/hash.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/saturating.h"

namespace korvel {

namespace {

// Below this many bytes per thread a thread costs more than it saves.
constexpr uint64_t kMinBytesPerThread = uint64_t{8} << 20;

uint64_t part_length(uint64_t size, size_t parts) { return size / parts + (size % parts != 0 ? 1 : 0); }

// Every part's digest, computed by threads that each take a run of parts.
std::vector<uint64_t> digests_of(std::span<const uint8_t> bytes, size_t parts) {
  const uint64_t length = part_length(bytes.size(), parts);
  std::vector<uint64_t> out(parts);
  const size_t threads = std::min(parts, parts_for(bytes.size(), kMinBytesPerThread));
  run_parts(threads, [&](size_t t) {
    for (size_t i = t * parts / threads; i < (t + 1) * parts / threads; ++i) {
      const uint64_t begin = i * length;
      out[i] = xxh3_64(bytes.subspan(begin, std::min<uint64_t>(bytes.size() - begin, length)));
    }
  });
  return out;
}

}  // namespace

size_t digest_part_count(uint64_t size) {
  const uint64_t parts = size / kDigestPartBytes + (size % kDigestPartBytes != 0 ? 1 : 0);
  return static_cast<size_t>(std::clamp<uint64_t>(parts, 1, kMaxDigestParts));
}

std::optional<uint64_t> digest_part_length(uint64_t size, size_t parts) {
  // Each part must hold at least one byte, so the count decides the cut.
  if (parts == 0 || size == 0 || parts > size) return std::nullopt;
  const uint64_t length = part_length(size, parts);
  if (sat_mul(parts - 1, length) >= size) return std::nullopt;
  return length;
}

std::vector<uint64_t> xxh3_parts(std::span<const uint8_t> bytes) {
  return digests_of(bytes, digest_part_count(bytes.size()));
}

bool matches_xxh3_parts(std::span<const uint8_t> bytes, std::span<const uint64_t> digests) {
  const size_t parts = digests.size();
  if (parts == 0) return false;
  if (bytes.empty()) return parts == 1 && digests[0] == xxh3_64(bytes);
  if (!digest_part_length(bytes.size(), parts)) return false;
  const std::vector<uint64_t> actual = digests_of(bytes, parts);
  return std::equal(actual.begin(), actual.end(), digests.begin());
}

}  // namespace korvel
