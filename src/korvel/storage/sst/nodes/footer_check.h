// The footer check of a node SST: 24 bytes placed directly before the
// Parquet footer that hold an XXH3-64 digest of every byte past the column
// chunks (page indexes, the page check, this block, footer, footer length),
// which Parquet's page checksums leave uncovered. Parquet readers never look at bytes the
// footer does not point to, so the block changes nothing for them; files
// written without it read as before, unchecked.
//
// Layout: "KVNSFTC1" | u64 covered_start | u64 digest, little-endian. The
// digest covers [covered_start, file end - 4) without the digest field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"

namespace korvel::nodes::footer_check {

inline constexpr std::string_view kMagic = "KVNSFTC1";
inline constexpr uint64_t kBlockBytes = 24;
// The Parquet trailer: u32 footer length and "PAR1".
inline constexpr uint64_t kTrailerBytes = 8;

// Where the footer of a Parquet file of `file_size` bytes starts, from its
// trailer (the file's last 8 bytes); nothing when they are not a trailer.
std::optional<uint64_t> footer_start(std::span<const uint8_t> trailer, uint64_t file_size);

// The block's covered_start when `block` (the 24 bytes before the footer)
// is a footer check, else nothing (a file written without one).
std::optional<uint64_t> covered_start(std::span<const uint8_t> block);

// Checks `tail`, the file's bytes from covered_start to its end (block at
// footer start - 24); the error says what disagrees.
Result<void, std::string> verify(std::span<const uint8_t> tail);

// Checks a whole file held in memory; a file without the block passes.
Result<void, std::string> verify_file(std::span<const uint8_t> file);

// The block to place before the footer, given the bytes between the column
// chunks and the footer, and the footer with its trailer.
std::vector<uint8_t> encode(uint64_t covered_start, std::span<const uint8_t> between,
                            std::span<const uint8_t> footer_and_trailer);

}  // namespace korvel::nodes::footer_check
