// ObjectStore: the one interface through which every object of a namespace
// is read and written (memory, local directory, S3, GCS, Azure).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/storage/objstore/object_store_error.h"
#include "korvel/storage/objstore/posix_fs.h"

namespace korvel {

template <class T>
using StoreResult = Result<T, ObjectStoreError>;

struct ObjectMeta {
  std::string location;  // the object key
  uint64_t size = 0;
  int64_t last_modified_ms = 0;  // Unix milliseconds
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// Overwrite: replace whatever is there. Create: fail with AlreadyExists when
// the key is taken. Update: replace only when the current object's e_tag and
// version match, else Precondition.
//
// A store that flushes each write to stable storage before reporting it (the
// local directory store) skips that for an unflushed put: the object is
// visible at once, but a crash of the machine may leave it stale, torn or
// missing. Only for objects every reader checks and can do without (the
// pointer mirror); other stores ignore it.
//
// A deferred put is visible at once too, and reaches stable storage before
// the next flushed put (or completed upload) of the store publishes its own
// object, in the same wait as that object's data. It is for objects that
// only a later flushed object makes reachable (a commit's WAL segment and
// manifest body, which its pointer copy names) and whose readers reject a
// torn one; until then a crash of the machine may leave it torn or missing.
struct PutMode {
  enum class Kind { Overwrite, Create, Update };
  Kind kind = Kind::Overwrite;
  std::optional<std::string> e_tag;    // Update only
  std::optional<std::string> version;  // Update only
  bool flushed = true;
  bool deferred = false;
  // Nothing reads the bytes back soon: a local store may write them around
  // its page cache.
  bool uncached = false;

  static PutMode overwrite() { return {}; }
  static PutMode create() { return {Kind::Create, {}, {}, true}; }
  static PutMode update(std::optional<std::string> e_tag, std::optional<std::string> version) {
    return {Kind::Update, std::move(e_tag), std::move(version), true};
  }
  PutMode unflushed() const {
    PutMode m = *this;
    m.flushed = false;
    return m;
  }
  PutMode deferred_flush() const {
    PutMode m = *this;
    m.deferred = true;
    return m;
  }
  PutMode write_uncached() const {
    PutMode m = *this;
    m.uncached = true;
    return m;
  }
};

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
};

// The part of [range.start, range.end) that lies inside an object of `size`
// bytes, as (offset, length); a start beyond the end or an end before the
// start is an error attributed to `store`.
StoreResult<std::pair<uint64_t, uint64_t>> clamp_byte_range(std::string_view store,
                                                           ByteRange range, uint64_t size);

// The error of a streamed put whose body did not hold the size it announced.
ObjectStoreError body_size_mismatch(std::string store, const std::string& key, uint64_t size);

// The body of a streamed read or put, chunk by chunk in order.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next chunk; none once the body has ended.
  virtual StoreResult<std::optional<Bytes>> next() = 0;
};

// A body of one chunk, for stores that write every put as a stream.
class OneChunkStream : public ByteStream {
 public:
  explicit OneChunkStream(Bytes chunk) : chunk_(std::move(chunk)) {}
  StoreResult<std::optional<Bytes>> next() override {
    if (done_ || chunk_.empty()) return std::optional<Bytes>{};
    done_ = true;
    return std::optional<Bytes>(std::move(chunk_));
  }

 private:
  Bytes chunk_;
  bool done_ = false;
};

// A whole-object read as the store answered it: the object's metadata, the
// byte range the answer says it covers, and the body, either the store's
// own file (a local-directory store: nothing needs copying) or a stream.
struct StreamedGet {
  ObjectMeta meta;
  ByteRange range;
  posix_fs::Fd local_file;             // valid when the store answered with its file
  std::unique_ptr<ByteStream> stream;  // set otherwise
};

// The largest chunk a streamed read asks for at once.
inline constexpr uint64_t kStreamChunkBytes = 8ull << 20;

struct ListResult {
  std::vector<ObjectMeta> objects;
  std::vector<std::string> common_prefixes;
};

// One multipart upload in progress, owned by the writer that started it.
// Parts are numbered by call order; complete() makes the object visible at
// once, abort() leaves nothing under the key.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual StoreResult<void> put_part(Bytes data) = 0;
  virtual StoreResult<PutResult> complete() = 0;
  virtual StoreResult<void> abort() = 0;
  // Debug text; `alternate` asks for the multi-line form.
  virtual std::string debug_string(bool alternate = false) const = 0;
};

// A multipart upload that was started and neither completed nor aborted,
// as the store lists it.
struct PendingUpload {
  std::string key;
  std::string upload_id;
  int64_t started_ms = 0;  // Unix milliseconds; 0 when the store gave none
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  virtual StoreResult<Bytes> get(const std::string& key) = 0;
  // Bytes [start, end) of the object, clamped to its size; a start beyond the
  // end is an error.
  virtual StoreResult<Bytes> get_range(const std::string& key, ByteRange range) = 0;
  virtual StoreResult<std::vector<Bytes>> get_ranges(const std::string& key,
                                                     const std::vector<ByteRange>& ranges);
  virtual StoreResult<ObjectMeta> head(const std::string& key) = 0;
  // The whole object without holding it in memory. The default reads the
  // metadata, then the body in ranged reads of at most kStreamChunkBytes; a
  // ranged read that returns fewer bytes than asked ends the stream there.
  // The stream reads through this store, which must outlive it.
  virtual StoreResult<StreamedGet> get_streamed(const std::string& key);

  virtual StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) = 0;
  // The same put with a body that arrives chunk by chunk, `size` bytes in
  // all, for bodies too large to hold twice. A body of any other size fails
  // the put and leaves nothing under the key. The default gathers the chunks
  // into one buffer and puts that; a local directory store writes each chunk
  // to its staging file as it comes.
  virtual StoreResult<PutResult> put_streamed(const std::string& key, ByteStream& body, uint64_t size,
                                              const PutMode& mode);

  virtual StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) = 0;
  // Puts `data` by giving the file it maps (see map_file_read_only) the
  // key as its name, without copying its bytes, with the durability and the
  // answer for a taken key of put(). Nothing, and nothing changed, when
  // `data` is no such file or this store cannot take it: the caller then
  // puts the bytes. The default takes none.
  virtual StoreResult<std::optional<PutResult>> put_linked(const std::string& key, const Bytes& data,
                                                           const PutMode& mode);

  // Every object whose key lies under prefix (prefix followed by "/"; the
  // empty prefix lists all), in byte order of the keys.
  virtual StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) = 0;
  // One level below prefix: objects directly under it and the sub-prefixes.
  virtual StoreResult<ListResult> list_with_delimiter(const std::string& prefix) = 0;

  // Deleting a missing key succeeds.
  virtual StoreResult<void> del(const std::string& key) = 0;
  virtual StoreResult<void> copy(const std::string& from, const std::string& to) = 0;
  // Copy then delete; not atomic.
  virtual StoreResult<void> rename(const std::string& from, const std::string& to);

  // Multipart uploads under prefix (as for list) that were never completed
  // or aborted, e.g. by a process killed mid-upload. Only stores whose
  // service keeps such leftovers list any; the default lists none.
  virtual StoreResult<std::vector<PendingUpload>> list_pending_uploads(const std::string& prefix);
  // Aborts one listed upload; one that is already gone succeeds.
  virtual StoreResult<void> abort_pending_upload(const PendingUpload& upload);

  // Brings the objects at `keys` and the names that hold them to stable
  // storage, whoever wrote them: for an object that a deferred put (maybe of
  // another process) left. Missing keys are skipped. The default does
  // nothing, for stores whose writes are stable when they return.
  virtual StoreResult<void> flush_objects(const std::vector<std::string>& keys);

  // Whether this machine's memory or file system serves every request: a
  // put is then a few system calls, which a thread handoff would only delay,
  // where a remote store's puts are worth overlapping on threads.
  virtual bool local() const { return false; }

  // Display text, e.g. "InMemory" or "LocalFileObjectStore(./data)".
  virtual std::string display() const = 0;
  // Identity of the underlying store, so caches of two stores never mix:
  // equal for two handles on the same backing storage.
  virtual std::string identity() const = 0;
};

using ObjectStorePtr = std::shared_ptr<ObjectStore>;

}  // namespace korvel
