// Uploads of finished SST and sidecar bodies: a body below one part goes up
// in a single put; a larger one goes as a multipart upload in parts of
// exactly kUploadPartBytes (the last one shorter). A multipart upload that
// does not complete is always aborted, so no half-written upload is left
// behind by a failure or by an early return.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/objstore/object_store.h"
#include "korvel/storage/objstore/spool_file.h"

namespace korvel::flush {

inline constexpr uint64_t kUploadPartBytes = 5242880;

// An ordered list of shared chunks; its length is the sum of theirs.
struct PutPayload {
  std::vector<Bytes> chunks;
  uint64_t size() const;
};

// A body held in memory chunks, optionally followed by spool_len bytes of a
// spool file read from its current position; len is what the descriptor
// that references the object records.
struct SpooledBody {
  std::vector<Bytes> chunks;
  std::optional<SpoolFile> spool_file;
  uint64_t spool_len = 0;
  uint64_t len = 0;
};

struct UploadBody {
  std::variant<SpooledBody, PutPayload> v;
};

UploadBody payload_from_bytes(Bytes bytes);

// Reads a SpooledBody front to back in parts.
class SpooledBodyReader {
 public:
  explicit SpooledBodyReader(SpooledBody body);
  // The next up to `max` bytes as one chunk; nothing once exhausted.
  Result<std::optional<PutPayload>, StorageError> next_part(uint64_t max);

 private:
  SpooledBody body_;
  size_t next_chunk_ = 0;
  size_t chunk_offset_ = 0;
  uint64_t file_left_;
};

// Holds an open multipart upload until it is completed or aborted;
// destroying it while it is still open aborts the upload.
class MultipartUploadGuard {
 public:
  MultipartUploadGuard(std::string key, std::unique_ptr<MultipartUpload> upload)
      : key_(std::move(key)), upload_(std::move(upload)) {}
  MultipartUploadGuard(const MultipartUploadGuard&) = delete;
  MultipartUploadGuard& operator=(const MultipartUploadGuard&) = delete;
  ~MultipartUploadGuard();

  StoreResult<void> put_part(Bytes part);
  StoreResult<void> complete();
  // A failed abort keeps the handle (the destructor tries once more).
  void abort();
  bool open() const { return upload_ != nullptr; }

 private:
  std::string key_;
  std::unique_ptr<MultipartUpload> upload_;
};

// One plain-overwrite put of the whole payload.
Result<void, StorageError> put_whole(ObjectStore& store, const std::string& key,
                                     const PutPayload& payload);
Result<void, StorageError> upload_parts(ObjectStore& store, const std::string& key,
                                        const PutPayload& payload);
Result<void, StorageError> upload_spooled(UploadBody body, ObjectStore& store,
                                          const std::string& key);

}  // namespace korvel::flush
