// LocalFileObjectStore: the store behind file:// namespaces. It wraps the
// local-filesystem store and adds three things: every successful put (but
// an unflushed or deferred one) and completed multipart upload is flushed to
// stable storage (file data, then the parent directory: one fdatasync and
// one fsync) before it is reported, with the data and directories of the
// deferred puts before it in the same wait as its own data; a conditional
// update runs as a
// compare-and-swap under an exclusive flock() on <root>/.korvel/cas.lock,
// and keys beginning with ".korvel" are hidden from listings.
//
// The root is displayed as written in the store URI, but the lock file and
// the flushed paths use the canonical absolute root, so a later chdir() of
// the host program changes neither.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "korvel/storage/objstore/local_fs.h"
#include "korvel/storage/objstore/object_store.h"

namespace korvel {

class LocalFileObjectStore : public ObjectStore {
 public:
  static constexpr const char* kStoreName = "LocalFileObjectStore";

  // Creates `root` (with missing parents) and <root>/.korvel, then opens the
  // store. Directory creation fails as a generic "LocalFileObjectStore"
  // error; resolving the root fails with the inner store's error.
  static StoreResult<std::shared_ptr<LocalFileObjectStore>> open(const std::string& root);

  LocalFileObjectStore(std::string root, std::shared_ptr<LocalFileSystem> inner);

  // The root as written by the caller (may be relative).
  const std::string& root() const { return root_; }
  // The canonical absolute root that every file path is built from.
  const std::string& canonical_root() const { return inner_->root(); }
  // The file that holds `key`.
  std::string fs_path(std::string_view key) const { return inner_->path_of(key); }

  StoreResult<Bytes> get(const std::string& key) override;
  StoreResult<Bytes> get_range(const std::string& key, ByteRange range) override;
  StoreResult<std::vector<Bytes>> get_ranges(const std::string& key,
                                             const std::vector<ByteRange>& ranges) override;
  // Answers with the object's own file, opened for reading.
  StoreResult<StreamedGet> get_streamed(const std::string& key) override;
  StoreResult<ObjectMeta> head(const std::string& key) override;
  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override;
  // Each chunk goes to the staging file as it comes.
  StoreResult<PutResult> put_streamed(const std::string& key, ByteStream& body, uint64_t size,
                                      const PutMode& mode) override;
  StoreResult<std::optional<PutResult>> put_linked(const std::string& key, const Bytes& data,
                                                   const PutMode& mode) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) override;
  StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override;
  StoreResult<void> del(const std::string& key) override;
  StoreResult<void> copy(const std::string& from, const std::string& to) override;
  // The files' data and their directories, in one wait.
  StoreResult<void> flush_objects(const std::vector<std::string>& keys) override;

  // Removes temporary files under <root>/.korvel/tmp (puts and uploads of
  // killed processes) last written before `cutoff_ms` (Unix ms), at most
  // `max`; returns how many went. A file whose writer, in any process, still
  // has it open stays whatever its age: writers lock their staging files.
  StoreResult<uint64_t> sweep_staging(int64_t cutoff_ms, uint64_t max);

  // "LocalFileObjectStore(./data)"
  std::string display() const override;
  std::string identity() const override { return inner_->identity(); }
  bool local() const override { return true; }
  // LocalFileObjectStore { root: "./data" }
  std::string debug_string(bool alternate = false) const;

 private:
  StoreResult<PutResult> compare_and_swap(const std::string& key, ByteStream& body, uint64_t size,
                                          const PutMode& mode);

  std::string root_;
  std::shared_ptr<LocalFileSystem> inner_;
};

// Flushes the data and directories of every deferred put of this process
// that no flushed put has covered yet, in one wait. Failures are generic
// "LocalFileObjectStore" errors.
StoreResult<void> flush_deferred_puts();

// Flushes a written file and its directory entry to stable storage. A file
// that does not exist (removed meanwhile) is not an error; other failures are
// generic "LocalFileObjectStore" errors.
StoreResult<void> flush_written_file(const std::string& path);

// Flushes the directory entry of a file that the local-filesystem store just
// published: its data reached stable storage before the name was linked in,
// so only the name remains. Failures are generic "LocalFileObjectStore" errors.
StoreResult<void> flush_published_name(const std::string& path);

// A multipart upload of LocalFileObjectStore: the inner upload, whose
// completion is followed by a flush of the finished file at `fs_path`.
class FsyncMultipartUpload : public MultipartUpload {
 public:
  FsyncMultipartUpload(std::unique_ptr<MultipartUpload> inner, std::string fs_path)
      : inner_(std::move(inner)), fs_path_(std::move(fs_path)) {}

  StoreResult<void> put_part(Bytes data) override { return inner_->put_part(std::move(data)); }
  StoreResult<PutResult> complete() override;
  StoreResult<void> abort() override { return inner_->abort(); }
  // FsyncMultipartUpload { inner: ..., fs_path: "..." }
  std::string debug_string(bool alternate = false) const override;

  const std::string& fs_path() const { return fs_path_; }

 private:
  std::unique_ptr<MultipartUpload> inner_;
  std::string fs_path_;
};

}  // namespace korvel
