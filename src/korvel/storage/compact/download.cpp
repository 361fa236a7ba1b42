/*
 * Fetches one compaction input and returns it as a read-only mapping once it agrees with its
 * descriptor. download_input compares the reported range and size before it reads any of the body,
 * then maps the store's local file directly or copies the stream to a spool file and maps that.
 * Both paths meet in map_checked, and the footer checksum is compared last, on the mapped bytes.
 */
#include "korvel/storage/compact/download.h"

#include <sys/stat.h>

#include <cerrno>

#include "korvel/core/little_endian.h"
#include "korvel/core/str_cat.h"
#include "korvel/storage/objstore/mapped_file.h"
#include "korvel/storage/objstore/spool_file.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel::compact {

namespace {

constexpr const char* kSpoolLengthMismatch = "compaction SST spool length disagrees with object metadata";

// Writes the stream to `spool`, stopping as soon as it runs past `size` so
// that a runaway body never fills the disk.
Result<void, StorageError> spool_stream(ByteStream& stream, SpoolFile& spool, uint64_t size) {
  uint64_t written = 0;
  for (;;) {
    auto chunk = stream.next();
    if (!chunk) return unexpected(StorageError(std::move(chunk).error()));
    if (!*chunk) break;
    written += (*chunk)->size();
    // Checked before the write: with size 100, chunks of 60 and 50 fail at 110 with only 60 bytes
    // written. A stream that ends short passes here and is caught by map_checked.
    if (written > size) return unexpected(StorageError::invariant(kSpoolLengthMismatch));
    KORVEL_TRY(spool.write_all((*chunk)->span()));
  }
  return spool.sync();
}

Result<Bytes, StorageError> map_checked(int fd, uint64_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(StorageError(IoError::from_errno("stat compaction input", errno)));
  // Catches a spooled stream that ended early, or a local file whose length differs from the
  // reported metadata.
  if (static_cast<uint64_t>(st.st_size) != size) return unexpected(StorageError::invariant(kSpoolLengthMismatch));
  auto mapped = map_read_only(fd, size);
  if (!mapped) {
    return unexpected(StorageError(IoError{"map compaction input: " + mapped.error().message, mapped.error().errno_value}));
  }
  return std::move(*mapped);
}

}  // namespace

Result<Bytes, StorageError> download_input(const StoreHandle& store, const SstDescriptor& input) {
  auto answer = store.store->get_streamed(store.paths.resolve_descriptor_path(input.path));
  if (!answer) return unexpected(StorageError(std::move(answer).error()));
  const uint64_t size = answer->meta.size;
  if (answer->range.end < answer->range.start) {
    return unexpected(StorageError::invariant("compaction GET returned an inverted range"));
  }
  // The range's end is exclusive, so a whole object runs from 0 to size.
  if (answer->range.start != 0 || answer->range.end != size) {
    return unexpected(StorageError::invariant("full compaction GET unexpectedly returned a partial range"));
  }
  if (size != input.size_bytes) {
    return unexpected(StorageError::corrupted(
        input.path, str_cat("SST object size ", size, " disagrees with manifest size ", input.size_bytes)));
  }
  // Reached only when the manifest lists zero bytes too, as the sizes already agree.
  if (size == 0) return unexpected(StorageError::corrupted(input.path, "SST body is empty"));

  Bytes body;
  if (answer->local_file.valid()) {
    body = KORVEL_TRY(map_checked(answer->local_file.get(), size));
  } else {
    if (!answer->stream) return unexpected(StorageError::invariant("compaction GET returned no body"));
    SpoolFile spool = KORVEL_TRY(SpoolFile::create());
    KORVEL_TRY(spool_stream(*answer->stream, spool, size));
    // The map keeps the unnamed file alive once `spool` closes it.
    body = KORVEL_TRY(map_checked(spool.fd(), size));
  }
  // An edge SST of the same size from elsewhere would be merged into the
  // output as this one: its footer checksum tells it apart.
  if (input.footer_xxh3 && size >= 20) {
    // The size test above keeps size - 20 from wrapping; in a 100-byte body the load covers bytes
    // 80 to 87.
    auto listed = edges::check_footer_checksum(le::load_u64(body.data() + size - 20), input.footer_xxh3);
    if (!listed) return unexpected(edges::at_object(std::move(listed).error(), input.path));
  }
  return body;
}

}  // namespace korvel::compact
