/*
 * Finds a Parquet footer from the end of the file, locates the 24-byte check block in front of it,
 * and compares or produces the XXH3 digest held there. verify_file reads the block's
 * covered_start, cuts the file at that offset and hands the rest to verify, which finds the footer
 * again relative to the cut. encode feeds the same bytes to the hash in the same order as verify,
 * so the two must change together.
 */
#include "korvel/storage/sst/nodes/footer_check.h"

#include <cstring>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/str_cat.h"

namespace korvel::nodes::footer_check {
namespace {

constexpr uint64_t kDigestAt = 16;  // within the block

}  // namespace

std::optional<uint64_t> footer_start(std::span<const uint8_t> trailer, uint64_t file_size) {
  if (trailer.size() != kTrailerBytes || std::memcmp(trailer.data() + 4, "PAR1", 4) != 0) return std::nullopt;
  const uint64_t length = le::load_u32(trailer.data());
  // The length is compared with the room left before it is subtracted, since unsigned arithmetic
  // would otherwise wrap. A 1000-byte file with length 200 has its footer at 1000 - 8 - 200 = 792.
  if (file_size < kTrailerBytes || length > file_size - kTrailerBytes) return std::nullopt;
  return file_size - kTrailerBytes - length;
}

std::optional<uint64_t> covered_start(std::span<const uint8_t> block) {
  if (block.size() != kBlockBytes || std::memcmp(block.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::nullopt;
  }
  return le::load_u64(block.data() + 8);
}

Result<void, std::string> verify(std::span<const uint8_t> tail) {
  const uint64_t size = tail.size();
  if (size < kTrailerBytes) return unexpected(std::string("node SST footer check: truncated tail"));
  const std::optional<uint64_t> footer = footer_start(tail.subspan(size - kTrailerBytes), size);
  if (!footer || *footer < kBlockBytes) return unexpected(std::string("node SST footer check: no room for its block"));
  const uint64_t block = *footer - kBlockBytes;
  Xxh3 h;
  h.update(tail.first(block + kDigestAt));
  // The digest field is skipped because it cannot cover itself, the closing PAR1 because
  // footer_start has already compared it. In a 1000-byte tail with the footer at 792, the hash
  // takes [0, 784) and [792, 996).
  h.update(tail.subspan(block + kDigestAt + 8, size - 4 - (block + kDigestAt + 8)));
  const uint64_t stored = le::load_u64(tail.data() + block + kDigestAt);
  const uint64_t actual = h.digest();
  if (stored != actual) {
    return unexpected(str_cat("node SST footer xxhash mismatch: stored ", stored, ", computed ", actual));
  }
  return {};
}

Result<void, std::string> verify_file(std::span<const uint8_t> file) {
  if (file.size() < kTrailerBytes) return {};
  const std::optional<uint64_t> footer = footer_start(file.last(kTrailerBytes), file.size());
  if (!footer || *footer < kBlockBytes) return {};
  const std::optional<uint64_t> covered = covered_start(file.subspan(*footer - kBlockBytes, kBlockBytes));
  if (!covered) return {};
  // Equality passes: nothing then lies between covered_start and the block.
  if (*covered > *footer - kBlockBytes) {
    return unexpected(str_cat("node SST footer check covers from ", *covered, ", past its own block at ",
                              *footer - kBlockBytes));
  }
  return verify(file.subspan(*covered));
}

std::vector<uint8_t> encode(uint64_t covered_start, std::span<const uint8_t> between,
                            std::span<const uint8_t> footer_and_trailer) {
  std::vector<uint8_t> block(kBlockBytes);
  std::memcpy(block.data(), kMagic.data(), kMagic.size());
  le::store_u64(block.data() + 8, covered_start);
  Xxh3 h;
  h.update(between);
  h.update(std::span<const uint8_t>(block).first(kDigestAt));
  h.update(footer_and_trailer.first(footer_and_trailer.size() - 4));
  le::store_u64(block.data() + kDigestAt, h.digest());
  return block;
}

}  // namespace korvel::nodes::footer_check
