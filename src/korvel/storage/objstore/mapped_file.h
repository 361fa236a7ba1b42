// Read-only memory maps of whole files as Bytes: the map, not the file
// descriptor, keeps the data reachable, so the descriptor may be closed at
// once and an unnamed spool file lives exactly as long as its readers.
#pragma once

#include <cstdint>
#include <span>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/objstore/object_store_error.h"

namespace korvel {

// The first `length` bytes of `fd` (length > 0), shared read-only and
// unmapped with the last Bytes that views them. The error carries the
// system's text; a length no map can have is "memory map length overflows
// isize".
Result<Bytes, IoError> map_read_only(int fd, uint64_t length);

// The same map of a finished spool file that takes `fd` over (closed on
// failure too) and keeps it open as long as the map lives, so that a local
// store can give the file a name instead of copying its bytes.
Result<Bytes, IoError> map_file_read_only(int fd, uint64_t length);

// The descriptor kept by map_file_read_only when `bytes` are exactly all the
// bytes of such a live map; -1 otherwise. Valid while `bytes` are held.
int mapped_file_of(std::span<const uint8_t> bytes) noexcept;
// Closes the descriptor that map is keeping, if any (the bytes stay
// readable): once a body is stored, whoever keeps it holds no descriptor.
void forget_mapped_file(std::span<const uint8_t> bytes) noexcept;

// Takes the whole pages inside `bytes` out of this process's resident set
// when they belong to a live map made by map_read_only; any other memory is
// left alone. The bytes stay readable: a later read faults them back in from
// the file. For readers that pass once over a large file (uploads, merges),
// whose touched pages would otherwise all count as resident until unmapped.
void release_mapped_pages(std::span<const uint8_t> bytes) noexcept;

}  // namespace korvel
