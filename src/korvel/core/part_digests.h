// XXH3-64 digests of an object cut into equal parts, so that a large object
// read in place can be checked by several threads at once instead of one
// sequential pass over every page. The number of parts alone fixes the cut:
// part i covers [i × L, min(size, (i + 1) × L)) with L = ceil(size / parts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvel {

// Parts of at most 4 MiB, at most 64 of them, at least one.
inline constexpr uint64_t kDigestPartBytes = uint64_t{4} << 20;
inline constexpr size_t kMaxDigestParts = 64;

size_t digest_part_count(uint64_t size);

// The length of each of `parts` parts of `size` bytes (the last may be
// shorter), or nullopt when that count cannot cut them into non-empty parts.
std::optional<uint64_t> digest_part_length(uint64_t size, size_t parts);

// The digests of `digest_part_count(bytes.size())` parts.
std::vector<uint64_t> xxh3_parts(std::span<const uint8_t> bytes);

// Whether `digests` are the part digests of `bytes` for their count; false
// for a count that cannot cut these bytes into non-empty parts.
bool matches_xxh3_parts(std::span<const uint8_t> bytes, std::span<const uint64_t> digests);

}  // namespace korvel
