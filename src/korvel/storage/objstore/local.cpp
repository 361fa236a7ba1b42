#include "korvel/storage/objstore/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "korvel/core/debug_text.h"
#include "korvel/storage/objstore/object_key.h"
#include "korvel/storage/objstore/per_process.h"
#include "korvel/storage/objstore/posix_fs.h"

namespace korvel {

namespace {

using posix_fs::os_error_text;

ObjectStoreError generic(int err) {
  return ObjectStoreError::generic(LocalFileObjectStore::kStoreName, os_error_text(err));
}

// Exclusive lock on the whole lock file, held for the guard's lifetime.
// flock() locks the open file description, so it also excludes other threads
// and other handles of this process, which fcntl() record locks would not.
class CasLock {
 public:
  static StoreResult<CasLock> acquire(const std::string& path) {
    auto fd = posix_fs::open_file(path, O_RDWR | O_CREAT, 0644);
    if (!fd) return unexpected(generic(fd.error()));
    while (::flock(fd->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return unexpected(generic(errno));
    }
    return CasLock(std::move(*fd));
  }

  CasLock(CasLock&&) = default;
  ~CasLock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);  // an unlock failure is ignored; close releases it
  }

 private:
  explicit CasLock(posix_fs::Fd fd) : fd_(std::move(fd)) {}
  posix_fs::Fd fd_;
};

void append_optional_debug(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug_quoted(out, *v);
  out += ')';
}

bool hidden(std::string_view key) { return key.starts_with(".korvel"); }

// Re-indents a nested multi-line debug text one level deeper.
std::string indent_nested(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Objects of deferred puts whose data and names are not known to be stable
// yet, process-wide: any flushed put flushes them before its own name
// appears, so an object that names one (a pointer copy naming a manifest
// body) never reaches the disk without it, whichever handle wrote it.
class DeferredFlushes {
 public:
  // `fd`, when given, is the file's own descriptor: its flush then needs no
  // second open. Only so many are kept open (a run of deferred puts with no
  // flushed put must not use up the descriptors); past that the file is
  // opened again by its path.
  void add(std::string file, posix_fs::Fd fd = {}) {
    std::lock_guard<std::mutex> g(mu_);
    std::shared_ptr<const posix_fs::Fd> open;
    if (fd.valid() && pending_.size() < kMaxOpen) open = std::make_shared<const posix_fs::Fd>(std::move(fd));
    pending_.push_back({++last_id_, std::move(file), std::move(open)});
  }

  struct Batch {
    uint64_t upto = 0;
    std::vector<posix_fs::SyncTarget> targets;
    // The descriptors the targets use, open until the batch is gone even
    // when a concurrent settle() drops their entries.
    std::vector<std::shared_ptr<const posix_fs::Fd>> open;
  };

  // The data of every pending file and each of their directories once.
  // Entries stay until settle(): a concurrent put that finds them flushes
  // them again rather than publish before this flush has finished.
  Batch snapshot() const {
    std::lock_guard<std::mutex> g(mu_);
    Batch b;
    std::vector<std::string_view> dirs;
    for (const Pending& p : pending_) {
      b.upto = p.id;
      b.targets.push_back({posix_fs::SyncTarget::Kind::Data, p.file, p.fd ? p.fd->get() : -1});
      if (p.fd) b.open.push_back(p.fd);
      std::string_view dir = posix_fs::parent_of(p.file);
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }
    for (std::string_view dir : dirs)
      b.targets.push_back({posix_fs::SyncTarget::Kind::Directory, std::string(dir), -1});
    return b;
  }

  void settle(const Batch& b) {
    if (b.targets.empty()) return;
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(pending_, [&](const Pending& p) { return p.id <= b.upto; });
  }

 private:
  static constexpr size_t kMaxOpen = 64;

  struct Pending {
    uint64_t id;
    std::string file;
    std::shared_ptr<const posix_fs::Fd> fd;
  };
  mutable std::mutex mu_;
  uint64_t last_id_ = 0;
  std::vector<Pending> pending_;
};

// Per process: a forked child flushes its own deferred puts, and must not
// wait for a lock that a thread of its parent held at the fork. What the
// parent left is the parent's to flush (or flush_objects', for an object
// that another process's deferred put left).
DeferredFlushes& deferred_flushes() { return per_process<DeferredFlushes>(); }

}  // namespace

StoreResult<void> flush_deferred_puts() {
  DeferredFlushes& d = deferred_flushes();
  auto batch = d.snapshot();
  if (auto r = posix_fs::sync_all(batch.targets); !r) return unexpected(generic(r.error()));
  d.settle(batch);
  return {};
}

StoreResult<void> flush_written_file(const std::string& path) {
  auto fd = posix_fs::open_file(path, O_RDONLY);
  if (!fd) {
    if (fd.error() == ENOENT) return {};
    return unexpected(generic(fd.error()));
  }
  if (auto r = posix_fs::sync_fd(fd->get()); !r) return unexpected(generic(r.error()));
  // The file's own flush does not cover its name: the directory entry made
  // by the link or rename must reach the disk too.
  if (auto r = posix_fs::sync_directory(std::string(posix_fs::parent_of(path))); !r)
    return unexpected(generic(r.error()));
  return {};
}

StoreResult<void> flush_published_name(const std::string& path) {
  if (auto r = posix_fs::sync_directory(std::string(posix_fs::parent_of(path))); !r)
    return unexpected(generic(r.error()));
  return {};
}

StoreResult<std::shared_ptr<LocalFileObjectStore>> LocalFileObjectStore::open(
    const std::string& root) {
  if (root.empty()) return unexpected(generic(ENOENT));
  // The C calls would silently stop at a NUL and open some other directory.
  if (root.find('\0') != std::string::npos)
    return unexpected(ObjectStoreError::generic(kStoreName, "file name contained an unexpected NUL byte"));
  if (auto r = posix_fs::create_dir_all(root, true); !r) return unexpected(generic(r.error()));
  std::string korvel_dir = root;
  if (korvel_dir.back() != '/') korvel_dir += '/';
  korvel_dir += ".korvel";
  if (auto r = posix_fs::create_dir_all(korvel_dir, true); !r)
    return unexpected(generic(r.error()));
  auto inner = KORVEL_TRY(LocalFileSystem::open(root));
  return std::make_shared<LocalFileObjectStore>(root, std::move(inner));
}

LocalFileObjectStore::LocalFileObjectStore(std::string root, std::shared_ptr<LocalFileSystem> inner)
    : root_(std::move(root)), inner_(std::move(inner)) {}

std::string LocalFileObjectStore::display() const { return "LocalFileObjectStore(" + root_ + ")"; }

std::string LocalFileObjectStore::debug_string(bool alternate) const {
  std::string out = "LocalFileObjectStore";
  out += alternate ? " {\n    root: " : " { root: ";
  append_debug_quoted(out, root_);
  out += alternate ? ",\n}" : " }";
  return out;
}

StoreResult<Bytes> LocalFileObjectStore::get(const std::string& key) { return inner_->get(key); }

StoreResult<StreamedGet> LocalFileObjectStore::get_streamed(const std::string& key) {
  return inner_->get_streamed(key);
}

StoreResult<Bytes> LocalFileObjectStore::get_range(const std::string& key, ByteRange range) {
  return inner_->get_range(key, range);
}

StoreResult<std::vector<Bytes>> LocalFileObjectStore::get_ranges(const std::string& key,
                                                                 const std::vector<ByteRange>& ranges) {
  return inner_->get_ranges(key, ranges);
}

StoreResult<ObjectMeta> LocalFileObjectStore::head(const std::string& key) {
  return inner_->head(key);
}

StoreResult<PutResult> LocalFileObjectStore::put(const std::string& key, Bytes data,
                                                 const PutMode& mode) {
  const uint64_t size = data.size();
  OneChunkStream body(std::move(data));
  return put_streamed(key, body, size, mode);
}

StoreResult<std::optional<PutResult>> LocalFileObjectStore::put_linked(const std::string& key,
                                                                      const Bytes& data,
                                                                      const PutMode& mode) {
  // The same flushes as put_streamed, around the inner store's link.
  if (mode.kind == PutMode::Kind::Update) return std::optional<PutResult>{};
  if (mode.deferred && mode.flushed) {
    PutMode now = mode;
    now.deferred = false;
    now.flushed = false;
    std::optional<PutResult> result = KORVEL_TRY(put_linked(key, data, now));
    if (result) deferred_flushes().add(fs_path(key));
    return result;
  }
  if (!mode.flushed) return inner_->put_linked(key, data, mode);
  auto deferred = deferred_flushes().snapshot();
  std::optional<PutResult> result = KORVEL_TRY(inner_->put_linked_after(key, data, mode, deferred.targets));
  if (!result) return result;
  deferred_flushes().settle(deferred);
  KORVEL_TRY(flush_published_name(fs_path(key)));
  return result;
}

StoreResult<PutResult> LocalFileObjectStore::put_streamed(const std::string& key, ByteStream& body,
                                                          uint64_t size, const PutMode& mode) {
  if (mode.deferred && mode.flushed) {
    PutMode now = mode;
    now.deferred = false;
    now.flushed = false;
    posix_fs::Fd kept;
    PutResult result = KORVEL_TRY(now.kind == PutMode::Kind::Update
                                      ? put_streamed(key, body, size, now)
                                      : inner_->put_streamed_after(key, body, size, now, {}, &kept));
    deferred_flushes().add(fs_path(key), std::move(kept));
    return result;
  }
  if (mode.kind == PutMode::Kind::Update) return compare_and_swap(key, body, size, mode);
  if (!mode.flushed) return inner_->put_streamed(key, body, size, mode);
  auto deferred = deferred_flushes().snapshot();
  PutResult result = KORVEL_TRY(inner_->put_streamed_after(key, body, size, mode, deferred.targets));
  deferred_flushes().settle(deferred);
  KORVEL_TRY(flush_published_name(fs_path(key)));
  return result;
}

StoreResult<PutResult> LocalFileObjectStore::compare_and_swap(const std::string& key, ByteStream& body,
                                                              uint64_t size, const PutMode& mode) {
  StoreResult<PutResult> written;
  DeferredFlushes::Batch deferred;
  {
    CasLock lock = KORVEL_TRY(CasLock::acquire(canonical_root() + "/.korvel/cas.lock"));
    std::optional<std::string> e_tag, version;
    auto meta = inner_->head(key);
    if (meta) {
      e_tag = std::move(meta->e_tag);
      version = std::move(meta->version);
    } else if (!meta.error().is_not_found()) {
      return unexpected(std::move(meta).error());
    }
    bool e_tag_ok = !mode.e_tag || (e_tag && *e_tag == *mode.e_tag);
    bool version_ok = !mode.version || (version && *version == *mode.version);
    if (!e_tag_ok || !version_ok) {
      std::string msg = "CAS failed: expected e_tag=";
      append_optional_debug(msg, mode.e_tag);
      msg += " version=";
      append_optional_debug(msg, mode.version);
      msg += ", found e_tag=";
      append_optional_debug(msg, e_tag);
      msg += " version=";
      append_optional_debug(msg, version);
      return unexpected(ObjectStoreError::precondition(key, std::move(msg)));
    }
    PutMode overwrite = PutMode::overwrite();
    overwrite.flushed = mode.flushed;
    if (mode.flushed) deferred = deferred_flushes().snapshot();
    written = inner_->put_streamed_after(key, body, size, overwrite, deferred.targets);
  }  // the lock is released before the flush
  if (!written) return written;
  if (mode.flushed) {
    deferred_flushes().settle(deferred);
    KORVEL_TRY(flush_published_name(fs_path(key)));
  }
  return written;
}

StoreResult<std::unique_ptr<MultipartUpload>> LocalFileObjectStore::put_multipart(
    const std::string& key) {
  auto inner = KORVEL_TRY(inner_->put_multipart(key));
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<FsyncMultipartUpload>(std::move(inner), fs_path(key)));
}

StoreResult<std::vector<ObjectMeta>> LocalFileObjectStore::list(const std::string& prefix) {
  auto all = KORVEL_TRY(inner_->list(prefix));
  std::erase_if(all, [](const ObjectMeta& m) { return hidden(m.location); });
  return all;
}

StoreResult<ListResult> LocalFileObjectStore::list_with_delimiter(const std::string& prefix) {
  auto res = KORVEL_TRY(inner_->list_with_delimiter(prefix));
  std::erase_if(res.objects, [](const ObjectMeta& m) { return hidden(m.location); });
  std::erase_if(res.common_prefixes, [](const std::string& p) { return hidden(p); });
  return res;
}

StoreResult<void> LocalFileObjectStore::del(const std::string& key) { return inner_->del(key); }

StoreResult<void> LocalFileObjectStore::copy(const std::string& from, const std::string& to) {
  return inner_->copy(from, to);
}

StoreResult<void> LocalFileObjectStore::flush_objects(const std::vector<std::string>& keys) {
  std::vector<posix_fs::SyncTarget> targets;
  std::vector<std::string> dirs;
  for (const std::string& key : keys) {
    // Only keys a put accepts name files under the root.
    if (auto fault = object_key_fault(key)) return unexpected(ObjectStoreError::generic(kStoreName, *fault));
    std::string path = fs_path(key);
    std::string dir(posix_fs::parent_of(path));
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    targets.push_back({posix_fs::SyncTarget::Kind::Data, std::move(path), -1});
  }
  for (std::string& dir : dirs)
    targets.push_back({posix_fs::SyncTarget::Kind::Directory, std::move(dir), -1});
  if (auto r = posix_fs::sync_all(targets); !r) return unexpected(generic(r.error()));
  return {};
}

StoreResult<PutResult> FsyncMultipartUpload::complete() {
  KORVEL_TRY(flush_deferred_puts());
  PutResult result = KORVEL_TRY(inner_->complete());
  KORVEL_TRY(flush_published_name(fs_path_));
  return result;
}

std::string FsyncMultipartUpload::debug_string(bool alternate) const {
  std::string out = "FsyncMultipartUpload";
  if (alternate) {
    out += " {\n    inner: ";
    out += indent_nested(inner_->debug_string(true));
    out += ",\n    fs_path: ";
    append_debug_quoted(out, fs_path_);
    out += ",\n}";
  } else {
    out += " { inner: ";
    out += inner_->debug_string(false);
    out += ", fs_path: ";
    append_debug_quoted(out, fs_path_);
    out += " }";
  }
  return out;
}

namespace {

// Unlinks a staging file unless its writer still holds it open: every
// writer locks its staging file from creation until it closes it, so a lock
// taken here means the writer is gone (or done with the file). The name is
// unlinked under the lock and only while it still names the file locked.
bool remove_unowned(int dfd, const char* name) {
  posix_fs::Fd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat locked;
  struct stat now;
  if (::fstat(fd.get(), &locked) != 0 || ::fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_ino != locked.st_ino || now.st_dev != locked.st_dev)
    return false;
  return ::unlinkat(dfd, name, 0) == 0;
}

}  // namespace

StoreResult<uint64_t> LocalFileObjectStore::sweep_staging(int64_t cutoff_ms, uint64_t max) {
  const std::string dir_path = canonical_root() + "/.korvel/tmp";
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return uint64_t{0};
    return unexpected(generic(errno));
  }
  uint64_t removed = 0;
  const int dfd = ::dirfd(dir);
  while (removed < max) {
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (mtime_ms >= cutoff_ms) continue;
    if (remove_unowned(dfd, e->d_name)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace korvel
