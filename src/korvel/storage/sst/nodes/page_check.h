// The page check of a node SST: an XXH3-64 digest of every page's whole
// bytes (Thrift header and payload), which Parquet's page checksums leave
// half uncovered: a flipped header bit (an encoding, a size, a count) can
// change what a page decodes to. The block sits between the page indexes
// and the footer check, so the footer check covers it; Parquet readers
// never look at it. Files written without it read as before.
//
// Layout: u64 bounds[n + 1] | u64 digests[n] | u64 n | "KVNSPGC1",
// little-endian. Unit i is the bytes [bounds[i], bounds[i + 1]): the
// column-chunk area from the leading magic to the page indexes, cut at
// every page start and chunk edge, so a chunk or a page is whole units.
//
// Internal to the node SST readers and writer (includes Arrow).
#pragma once

#include <arrow/io/interfaces.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"

namespace parquet {
class FileMetaData;
}  // namespace parquet

namespace korvel::nodes::page_check {

inline constexpr std::string_view kMagic = "KVNSPGC1";
// The u64 unit count and the magic, at the block's end.
inline constexpr uint64_t kTrailerBytes = 16;

struct PageTable {
  std::vector<uint64_t> bounds;  // strictly ascending, one more than digests
  std::vector<uint64_t> digests;
};

// The block for the given bounds (strictly ascending) and unit digests.
std::vector<uint8_t> encode(const PageTable& table);

// The table in `region`, the bytes from `region_start` up to the footer
// check block (which has verified them); nullptr when the region does not
// end with the block (a file written without it). The error says what
// does not add up.
Result<std::shared_ptr<const PageTable>, std::string> decode(std::span<const uint8_t> region, uint64_t region_start);
// The same for a whole file held in memory whose footer check passed;
// nullptr too for a file without a footer check.
Result<std::shared_ptr<const PageTable>, std::string> decode_file(std::span<const uint8_t> file);

// Checks every unit that `bytes`, read at file offset `at`, holds; a read
// that holds part of a unit fails, as its remainder would go unchecked.
Result<void, std::string> verify(const PageTable& table, uint64_t at, std::span<const uint8_t> bytes);

// The metadata with `table` kept beside it for as long as it lives, so the
// table travels wherever the parsed footer is cached; table_of gives it
// back (nullptr for a file without one, or metadata parsed elsewhere).
std::shared_ptr<parquet::FileMetaData> with_table(std::shared_ptr<parquet::FileMetaData> metadata,
                                                  std::shared_ptr<const PageTable> table);
std::shared_ptr<const PageTable> table_of(const std::shared_ptr<parquet::FileMetaData>& metadata);

// `file` with every read checked against `table` (`file` itself when
// there is no table); a failed check is an IOError naming the page.
std::shared_ptr<arrow::io::RandomAccessFile> checked(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                                     std::shared_ptr<const PageTable> table);
// The file a checked() file reads through, else `file` itself.
arrow::io::RandomAccessFile& unchecked(arrow::io::RandomAccessFile& file);

}  // namespace korvel::nodes::page_check
