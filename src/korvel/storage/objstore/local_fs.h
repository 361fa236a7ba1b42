// LocalFileSystem: the object store over one local directory that
// LocalFileObjectStore wraps. Each key part is one directory level, so the
// object at a/b/c is the file <root>/a/b/c.
//
// Writes never expose a partial object: the bytes go to a temporary file under
// <root>/.korvel/tmp, which is flushed and then linked (create-only: the link
// fails when the name is taken) or renamed (overwrite) onto its final name;
// directories it creates are flushed into their parents. The entity tag is
// "<inode>-<mtime ns>-<size>" in hex, with the modification time set from the
// fine-grained clock on every write, so a rewrite always changes it even when
// the file system reuses an inode.
//
// Reads of SST and sidecar objects, which are written once, keep their
// descriptors open (see ReadFdCache); other objects are opened on every read.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/storage/objstore/object_store.h"
#include "korvel/storage/objstore/posix_fs.h"

namespace korvel {

class LocalFileSystem : public ObjectStore,
                        public std::enable_shared_from_this<LocalFileSystem> {
 public:
  // The directory the store keeps to itself; keys under it cannot be written.
  static constexpr std::string_view kReservedDir = ".korvel";

  // Opens a store over an existing directory, kept in canonical absolute
  // form; fails when the directory cannot be resolved.
  static StoreResult<std::shared_ptr<LocalFileSystem>> open(const std::string& root);
  ~LocalFileSystem() override;

  const std::string& root() const { return root_; }
  // The file that holds the object at `key` (the key is not checked here).
  std::string path_of(std::string_view key) const;

  StoreResult<Bytes> get(const std::string& key) override;
  StoreResult<Bytes> get_range(const std::string& key, ByteRange range) override;
  StoreResult<std::vector<Bytes>> get_ranges(const std::string& key,
                                             const std::vector<ByteRange>& ranges) override;
  // Answers with the object's own file, opened for reading.
  StoreResult<StreamedGet> get_streamed(const std::string& key) override;
  StoreResult<ObjectMeta> head(const std::string& key) override;
  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override;
  // A put whose name appears only after `first` (files and directories that
  // the new object may name) reached stable storage; they are flushed
  // together with the new object's data, in one wait.
  StoreResult<PutResult> put_after(const std::string& key, Bytes data, const PutMode& mode,
                                   std::span<const posix_fs::SyncTarget> first);
  // Each chunk goes to the staging file as it comes.
  StoreResult<PutResult> put_streamed(const std::string& key, ByteStream& body, uint64_t size,
                                      const PutMode& mode) override;
  // With `kept`, the new object's file stays open there once published: a
  // deferred flush then needs no second open of it.
  StoreResult<PutResult> put_streamed_after(const std::string& key, ByteStream& body, uint64_t size,
                                            const PutMode& mode, std::span<const posix_fs::SyncTarget> first,
                                            posix_fs::Fd* kept = nullptr);
  // Links the mapped spool file onto the key through a staging name; only
  // an unnamed file on this store's file system can be linked.
  StoreResult<std::optional<PutResult>> put_linked(const std::string& key, const Bytes& data,
                                                   const PutMode& mode) override;
  StoreResult<std::optional<PutResult>> put_linked_after(const std::string& key, const Bytes& data,
                                                         const PutMode& mode,
                                                         std::span<const posix_fs::SyncTarget> first);
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) override;
  StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override;
  StoreResult<void> del(const std::string& key) override;
  StoreResult<void> copy(const std::string& from, const std::string& to) override;

  std::string display() const override;
  std::string identity() const override;
  bool local() const override { return true; }

  // Internal steps shared with the multipart upload.
  class TempFile;
  StoreResult<TempFile> create_temp() const;
  // A staging name for the unnamed file `fd`, locked like create_temp's;
  // nothing when the file cannot be linked here.
  StoreResult<std::optional<TempFile>> link_temp(int fd) const;
  // Flushes `temp` (not for an unflushed put) together with `first`, then
  // moves it onto `key`, creating missing directories; `kept` as in
  // put_streamed_after.
  StoreResult<PutResult> publish(TempFile& temp, const std::string& key, bool create_only,
                                 bool flushed = true,
                                 std::span<const posix_fs::SyncTarget> first = {},
                                 posix_fs::Fd* kept = nullptr) const;

 private:
  explicit LocalFileSystem(std::string root);

  std::string root_;
  uint64_t cache_owner_;  // this instance's entries in the descriptor cache
};

// A staging file under <root>/.korvel/tmp, removed on destruction.
class LocalFileSystem::TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; o.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // After a rename took the staging name away: nothing to unlink.
  void forget_name() { path_.clear(); }
  // The descriptor, no longer closed here.
  posix_fs::Fd release_fd() { return posix_fs::Fd(std::exchange(fd_, -1)); }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace korvel
