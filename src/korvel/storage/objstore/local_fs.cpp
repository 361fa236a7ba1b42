#include "korvel/storage/objstore/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "korvel/core/debug_text.h"
#include "korvel/storage/objstore/direct_write.h"
#include "korvel/storage/objstore/mapped_file.h"
#include "korvel/storage/objstore/object_key.h"
#include "korvel/storage/objstore/paths.h"
#include "korvel/storage/objstore/posix_fs.h"
#include "korvel/storage/objstore/read_fd_cache.h"

namespace korvel {

namespace {

using posix_fs::os_error_text;

constexpr const char* kStoreName = "LocalFileSystem";
// Missing directories are recreated and the move retried when a concurrent
// delete prunes them in between; this bounds the retries.
constexpr int kPublishAttempts = 16;

// Smaller uncached puts are a few pages: the cache costs them nothing much.
constexpr uint64_t kUncachedPutBytes = uint64_t{1} << 20;

ObjectStoreError generic(std::string what, const std::string& path, int err) {
  return ObjectStoreError::generic(kStoreName, what + " " + path + ": " + os_error_text(err));
}

StoreResult<void> check_key(const std::string& key) {
  if (auto fault = object_key_fault(key))
    return unexpected(ObjectStoreError::generic(kStoreName, std::move(*fault)));
  return {};
}

// Keys that write or delete must also stay out of the store's own directory:
// replacing .korvel/cas.lock would silently split the lock.
StoreResult<void> check_writable_key(const std::string& key) {
  KORVEL_TRY(check_key(key));
  std::string_view first = std::string_view(key).substr(0, key.find('/'));
  if (first == LocalFileSystem::kReservedDir) {
    std::string msg = "invalid object key ";
    append_debug_quoted(msg, key);
    msg += ": reserved for the store's own files";
    return unexpected(ObjectStoreError::generic(kStoreName, std::move(msg)));
  }
  return {};
}

StoreResult<void> check_prefix(const std::string& prefix) {
  if (auto fault = object_key_fault(prefix, true))
    return unexpected(ObjectStoreError::generic(kStoreName, std::move(*fault)));
  return {};
}

std::string hex(uint64_t v) {
  char buf[17];
  int n = snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return std::string(buf, static_cast<size_t>(n));
}

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string e_tag_of(const struct stat& st) {
  return hex(st.st_ino) + "-" + hex(static_cast<uint64_t>(mtime_ns(st))) + "-" +
         hex(static_cast<uint64_t>(st.st_size));
}

ObjectMeta meta_of(std::string key, const struct stat& st) {
  return ObjectMeta{std::move(key), static_cast<uint64_t>(st.st_size),
                    mtime_ns(st) / 1000000, e_tag_of(st), std::nullopt};
}

bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

// After a write or delete of `key` through the store, a descriptor kept for
// it may name the file it replaced or removed.
void forget_kept(const std::string& key) {
  if (is_sst_object_key(key)) ReadFdCache::get().drop(key);
}

ObjectStoreError not_found(const std::string& key, int err) {
  return ObjectStoreError::not_found(key, os_error_text(err));
}

// Stamps the file with the fine-grained clock: the kernel's own timestamps
// are coarse (a few milliseconds), too coarse to tell two quick rewrites
// apart when an inode number is reused.
Result<void, int> stamp_mtime(int fd) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  clock_gettime(CLOCK_REALTIME, &ts[1]);
  if (::futimens(fd, ts) != 0) return unexpected(errno);
  return {};
}

// Moves a finished temp file onto its final name: link() fails with EEXIST
// when the name is taken, so a create-only put never replaces an object.
int move_into_place(const std::string& from, const std::string& to, bool create_only) {
  if (!create_only) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  if (err == EPERM || err == EOPNOTSUPP || err == EMLINK) {
    // File systems without hard links.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    err = errno;
  }
  return err;
}

// An unflushed overwrite of an existing file swaps the two names instead of
// renaming over it: ext4 (auto_da_alloc) starts writing a file's data as
// soon as it is renamed over another, so that a crash does not find the
// replacement empty. An unflushed put's readers cope with that, and the
// write would queue on the device ahead of the flush a committer waits for
// next. The replaced file is left under the staging name, which goes as
// usual. Only a regular file is swapped out: anything else in the way takes
// the rename's answer.
bool exchange_into_place(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
}

class LocalUpload : public MultipartUpload {
 public:
  LocalUpload(std::shared_ptr<const LocalFileSystem> store, std::string key,
              LocalFileSystem::TempFile temp)
      : store_(std::move(store)), key_(std::move(key)), temp_(std::move(temp)) {}

  StoreResult<void> put_part(Bytes data) override {
    std::lock_guard<std::mutex> g(mu_);
    KORVEL_TRY(check_open());
    if (auto r = posix_fs::write_all(temp_.fd(), data.data(), data.size()); !r)
      return unexpected(generic("Unable to write data to file", temp_.path(), r.error()));
    return {};
  }

  StoreResult<PutResult> complete() override {
    std::lock_guard<std::mutex> g(mu_);
    KORVEL_TRY(check_open());
    done_ = true;
    return store_->publish(temp_, key_, false);
  }

  StoreResult<void> abort() override {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    if (::unlink(temp_.path().c_str()) != 0 && errno != ENOENT)
      return unexpected(generic("Unable to delete file", temp_.path(), errno));
    return {};
  }

  std::string debug_string(bool alternate) const override {
    std::string dest = store_->path_of(key_);
    std::string out = "LocalUpload";
    if (alternate) {
      out += " {\n    dest: ";
      append_debug_quoted(out, dest);
      out += ",\n    staging: ";
      append_debug_quoted(out, temp_.path());
      out += ",\n}";
    } else {
      out += " { dest: ";
      append_debug_quoted(out, dest);
      out += ", staging: ";
      append_debug_quoted(out, temp_.path());
      out += " }";
    }
    return out;
  }

 private:
  StoreResult<void> check_open() const {
    if (done_)
      return unexpected(ObjectStoreError::generic(
          kStoreName, "multipart upload of " + key_ + " already finished"));
    return {};
  }

  std::shared_ptr<const LocalFileSystem> store_;
  std::string key_;
  LocalFileSystem::TempFile temp_;  // removed on drop unless it was moved into place
  std::mutex mu_;
  bool done_ = false;
};

}  // namespace

LocalFileSystem::TempFile::~TempFile() {
  // After a link() the staging name still exists and must go (after an
  // exchange it names the replaced file); a rename() took it away. It goes
  // before the close drops the lock that keeps sweeps away from it.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

StoreResult<std::shared_ptr<LocalFileSystem>> LocalFileSystem::open(const std::string& root) {
  if (root.find('\0') != std::string::npos)
    return unexpected(ObjectStoreError::generic(kStoreName, "file name contained an unexpected NUL byte"));
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (resolved == nullptr) {
    int err = errno;
    return unexpected(ObjectStoreError::generic(
        kStoreName, "Unable to canonicalize filesystem root " + root + ": " + os_error_text(err)));
  }
  std::string canonical(resolved);
  std::free(resolved);
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return unexpected(ObjectStoreError::generic(
        kStoreName, "Unable to canonicalize filesystem root " + root + ": " +
                        os_error_text(ENOTDIR)));
  }
  return std::shared_ptr<LocalFileSystem>(new LocalFileSystem(std::move(canonical)));
}

LocalFileSystem::LocalFileSystem(std::string root)
    : root_(std::move(root)), cache_owner_(ReadFdCache::new_owner()) {}

LocalFileSystem::~LocalFileSystem() { ReadFdCache::get().drop_owner(cache_owner_); }

std::string LocalFileSystem::path_of(std::string_view key) const {
  std::string p = root_;
  if (p.empty() || p.back() != '/') p += '/';
  p += key;
  return p;
}

std::string LocalFileSystem::display() const { return "LocalFileSystem(" + root_ + ")"; }

std::string LocalFileSystem::identity() const { return "file://" + root_; }

namespace {

// A fresh name in the staging directory.
std::string staging_name(const std::string& dir) {
  static std::atomic<uint64_t> counter{0};
  uint64_t rnd = 0;
  if (getrandom(&rnd, sizeof rnd, 0) != sizeof rnd) rnd = 0;
  return dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         hex(rnd);
}

// The mode a staging file made with 0644 has: the process's umask applied.
mode_t staging_mode() {
  mode_t mask = 022;
  if (FILE* f = ::fopen("/proc/self/status", "re")) {
    char line[256];
    while (::fgets(line, sizeof line, f) != nullptr) {
      unsigned value = 0;
      if (::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    ::fclose(f);
  }
  return 0644 & ~mask;
}

}  // namespace

StoreResult<std::optional<LocalFileSystem::TempFile>> LocalFileSystem::link_temp(int fd) const {
  using Out = std::optional<TempFile>;
  posix_fs::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return Out{};
  // Locked before it has a name, so no sweep ever finds it unlocked.
  if (::flock(own.get(), LOCK_EX | LOCK_NB) != 0) return Out{};
  if (::fchmod(own.get(), staging_mode()) != 0) return Out{};
  const std::string dir = path_of(".korvel/tmp");
  const std::string self = "/proc/self/fd/" + std::to_string(own.get());
  bool made_dir = false;
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    std::string path = staging_name(dir);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return Out(TempFile(std::move(path), own.release()));
    const int err = errno;
    if (err == EEXIST) continue;
    // ENOENT is a missing staging directory, or a file that cannot be
    // linked (not made unnamed by O_TMPFILE, no /proc); other errors
    // (another file system, no hard links) all mean: copy it instead.
    if (err != ENOENT || made_dir) return Out{};
    made_dir = true;
    if (!posix_fs::create_dir_all(dir, false)) return Out{};
  }
  return Out{};
}

StoreResult<LocalFileSystem::TempFile> LocalFileSystem::create_temp() const {
  std::string dir = path_of(".korvel/tmp");
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    std::string path = staging_name(dir);
    auto fd = posix_fs::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd) {
      // The lock, held until the file is closed, tells a sweep in any
      // process that its writer is alive; a sweep that got in between the
      // create and the lock has unlinked it: start again with a new name.
      int locked;
      while ((locked = ::flock(fd->get(), LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (locked != 0) return unexpected(generic("Unable to lock file", path, errno));
      struct stat st;
      if (::fstat(fd->get(), &st) != 0) return unexpected(generic("Unable to stat", path, errno));
      if (st.st_nlink == 0) continue;
      return TempFile(std::move(path), fd->release());
    }
    int err = fd.error();
    if (err == EEXIST) continue;
    if (err != ENOENT) return unexpected(generic("Unable to create file", path, err));
    // The staging directory is created on demand, also after someone
    // removed .korvel while the store was open.
    if (auto r = posix_fs::create_dir_all(dir, false); !r)
      return unexpected(generic("Unable to create dir", dir, r.error()));
  }
  return unexpected(generic("Unable to create file", dir, EEXIST));
}

StoreResult<PutResult> LocalFileSystem::publish(TempFile& temp, const std::string& key,
                                                bool create_only, bool flushed,
                                                std::span<const posix_fs::SyncTarget> first,
                                                posix_fs::Fd* kept) const {
  if (auto r = stamp_mtime(temp.fd()); !r)
    return unexpected(generic("Unable to set modification time of", temp.path(), r.error()));
  // The data must be stable before the name appears: a crash may then lose
  // the object but never shows a partial one under its key. The file is
  // complete, so its data and size are all that a later read needs. An
  // unflushed put is for objects whose readers accept a torn one.
  std::vector<posix_fs::SyncTarget> targets(first.begin(), first.end());
  if (flushed) targets.push_back({posix_fs::SyncTarget::Kind::Data, temp.path(), temp.fd()});
  if (auto r = posix_fs::sync_all(targets); !r)
    return unexpected(generic("Unable to flush file", temp.path(), r.error()));
  struct stat st;
  if (::fstat(temp.fd(), &st) != 0) return unexpected(generic("Unable to stat", temp.path(), errno));

  std::string dest = path_of(key);
  auto placed = [&] {
    forget_kept(key);
    if (kept != nullptr) *kept = temp.release_fd();
    return PutResult{e_tag_of(st), std::nullopt};
  };
  if (!create_only && !flushed && exchange_into_place(temp.path(), dest)) return placed();
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    int err = move_into_place(temp.path(), dest, create_only);
    if (err == 0) {
      if (!create_only) temp.forget_name();
      return placed();
    }
    if (err == EEXIST) {
      struct stat existing;
      if (::lstat(dest.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return unexpected(generic("Unable to create file", dest, EISDIR));
      return unexpected(ObjectStoreError::already_exists(key, os_error_text(EEXIST)));
    }
    if (err != ENOENT) return unexpected(generic("Unable to rename file", dest, err));
    std::string parent(posix_fs::parent_of(dest));
    if (auto r = posix_fs::create_dir_all(parent, true); !r && r.error() != ENOENT)
      return unexpected(generic("Unable to create dir", parent, r.error()));
  }
  return unexpected(generic("Unable to rename file", dest, ENOENT));
}

namespace {

// The object's file opened for reading, with its size; a missing file or a
// directory in its place is NotFound.
StoreResult<std::pair<posix_fs::Fd, uint64_t>> open_object(const std::string& key,
                                                           const std::string& path) {
  auto fd = posix_fs::open_file(path, O_RDONLY);
  if (!fd) {
    if (is_missing(fd.error())) return unexpected(not_found(key, fd.error()));
    return unexpected(generic("Unable to open file", path, fd.error()));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return unexpected(generic("Unable to stat", path, errno));
  if (S_ISDIR(st.st_mode)) return unexpected(not_found(key, EISDIR));
  return std::pair<posix_fs::Fd, uint64_t>{std::move(*fd), static_cast<uint64_t>(st.st_size)};
}

// The object's file open for reading, with its size. An SST or sidecar
// object is written once and never replaced, only deleted, so its descriptor
// is kept: the bytes it reads are the key's bytes for as long as it is open.
// A delete through the store forgets it; a delete by another process leaves
// the unlinked file readable through it, still with the bytes that key held.
// Any other key may be replaced by a rename and is opened on every read.
StoreResult<ReadFdCache::Handle> open_for_read(uint64_t owner, const std::string& key,
                                               const std::string& path) {
  ReadFdCache* kept = is_sst_object_key(key) ? &ReadFdCache::get() : nullptr;
  if (kept != nullptr) {
    if (ReadFdCache::Handle hit = kept->find(owner, key)) return hit;
  }
  const uint64_t drops = kept != nullptr ? kept->drops() : 0;
  auto [fd, size] = KORVEL_TRY(open_object(key, path));
  auto opened = std::make_shared<const ReadFdCache::Open>(ReadFdCache::Open{std::move(fd), size});
  if (kept != nullptr) kept->insert(owner, key, opened, drops);
  return opened;
}

// Opens the object's file and reads the part of it that `pick` selects from
// its size; a whole read and a ranged read differ only in that choice.
template <class Pick>
StoreResult<Bytes> read_object(uint64_t owner, const std::string& key, const std::string& path, Pick pick) {
  const ReadFdCache::Handle opened = KORVEL_TRY(open_for_read(owner, key, path));
  const posix_fs::Fd& fd = opened->fd;
  const uint64_t size = opened->size;
  auto [offset, len] = KORVEL_TRY(pick(size));
  const size_t n = static_cast<size_t>(len);
  // The read fills the buffer, so it is not zeroed first: on a large object
  // that pass costs as much as the read.
  std::shared_ptr<uint8_t[]> buf = std::make_shared_for_overwrite<uint8_t[]>(n);
  auto got = posix_fs::read_at(fd.get(), buf.get(), n, offset);
  if (!got) return unexpected(generic("Unable to read data from file", path, got.error()));
  // Objects are replaced by rename, never rewritten in place, so a short read
  // means someone else truncated the file.
  if (*got != n)
    return unexpected(ObjectStoreError::generic(
        kStoreName, "Out of range: file " + path + " is shorter than its size " +
                        std::to_string(size)));
  const uint8_t* data = buf.get();
  return Bytes(std::shared_ptr<const void>(std::move(buf)), data, n);
}

}  // namespace

StoreResult<Bytes> LocalFileSystem::get(const std::string& key) {
  KORVEL_TRY(check_key(key));
  using Span = std::pair<uint64_t, uint64_t>;
  return read_object(cache_owner_, key, path_of(key), [](uint64_t size) -> StoreResult<Span> {
    return Span{0, size};
  });
}

StoreResult<Bytes> LocalFileSystem::get_range(const std::string& key, ByteRange range) {
  KORVEL_TRY(check_key(key));
  return read_object(cache_owner_, key, path_of(key),
                     [&](uint64_t size) { return clamp_byte_range(kStoreName, range, size); });
}

StoreResult<std::vector<Bytes>> LocalFileSystem::get_ranges(const std::string& key,
                                                            const std::vector<ByteRange>& ranges) {
  if (ranges.empty()) return std::vector<Bytes>{};
  KORVEL_TRY(check_key(key));
  const std::string path = path_of(key);
  // One descriptor for the whole list; each group of ranges is handed out as
  // slices of one buffer.
  const ReadFdCache::Handle opened = KORVEL_TRY(open_for_read(cache_owner_, key, path));
  const posix_fs::Fd& fd = opened->fd;
  const uint64_t size = opened->size;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // offset, length; in list order
  spans.reserve(ranges.size());
  for (const ByteRange& r : ranges) spans.push_back(KORVEL_TRY(clamp_byte_range(kStoreName, r, size)));

  constexpr uint64_t kMergeGap = 4096;
  std::vector<size_t> order(spans.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return spans[a].first < spans[b].first; });
  // Ranges that lie close together are read as one group.
  struct Group {
    size_t first = 0, last = 0;  // positions in `order`
    uint64_t start = 0;
    size_t length = 0;
    size_t done = 0;
    std::shared_ptr<uint8_t[]> buf;
  };
  std::vector<Group> groups;
  for (size_t first = 0; first < order.size();) {
    const uint64_t start = spans[order[first]].first;
    uint64_t end = start + spans[order[first]].second;
    size_t last = first + 1;
    while (last < order.size() && spans[order[last]].first <= end + kMergeGap) {
      end = std::max(end, spans[order[last]].first + spans[order[last]].second);
      ++last;
    }
    const size_t n = static_cast<size_t>(end - start);
    groups.push_back(Group{first, last, start, n, 0, std::make_shared_for_overwrite<uint8_t[]>(n)});
    first = last;
  }
  // Read one after another, the groups of a cold file would each wait for
  // the device in turn (a B-tree level of many leaves, many records). What
  // the page cache holds is copied first; the reads of the rest are all
  // started before any is waited on, up to a bound, so that a list of large
  // ranges does not push its own first reads out of memory before they are
  // copied.
  if (groups.size() > 1) {
    constexpr uint64_t kAdvisedBytes = uint64_t{64} << 20;
    uint64_t advised = 0;
    for (Group& g : groups) {
      g.done = posix_fs::read_cached_at(fd.get(), g.buf.get(), g.length, g.start);
      const uint64_t rest = g.length - g.done;
      if (rest == 0 || advised + rest > kAdvisedBytes) continue;
      advised += rest;
      posix_fs::will_need(fd.get(), g.start + g.done, rest);
    }
  }
  std::vector<Bytes> out(spans.size());
  for (Group& g : groups) {
    if (g.done < g.length) {
      auto got = posix_fs::read_at(fd.get(), g.buf.get() + g.done, g.length - g.done, g.start + g.done);
      if (!got) return unexpected(generic("Unable to read data from file", path, got.error()));
      g.done += *got;
    }
    if (g.done != g.length)
      return unexpected(ObjectStoreError::generic(
          kStoreName, "Out of range: file " + path + " is shorter than its size " + std::to_string(size)));
    const uint8_t* data = g.buf.get();
    const Bytes whole(std::shared_ptr<const void>(std::move(g.buf)), data, g.length);
    for (size_t i = g.first; i < g.last; ++i) {
      const auto [offset, len] = spans[order[i]];
      out[order[i]] = whole.slice(static_cast<size_t>(offset - g.start), static_cast<size_t>(len));
    }
  }
  return out;
}

StoreResult<StreamedGet> LocalFileSystem::get_streamed(const std::string& key) {
  KORVEL_TRY(check_key(key));
  const std::string path = path_of(key);
  posix_fs::Fd fd = KORVEL_TRY(open_object(key, path)).first;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unexpected(generic("Unable to stat", path, errno));
  StreamedGet out;
  out.meta = meta_of(key, st);
  out.range = ByteRange{0, out.meta.size};
  out.local_file = std::move(fd);
  return out;
}

StoreResult<ObjectMeta> LocalFileSystem::head(const std::string& key) {
  KORVEL_TRY(check_key(key));
  std::string path = path_of(key);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (is_missing(err)) return unexpected(not_found(key, err));
    return unexpected(generic("Unable to stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) return unexpected(not_found(key, EISDIR));
  return meta_of(key, st);
}

StoreResult<PutResult> LocalFileSystem::put(const std::string& key, Bytes data,
                                            const PutMode& mode) {
  return put_after(key, std::move(data), mode, {});
}

StoreResult<PutResult> LocalFileSystem::put_after(const std::string& key, Bytes data,
                                                  const PutMode& mode,
                                                  std::span<const posix_fs::SyncTarget> first) {
  const uint64_t size = data.size();
  OneChunkStream body(std::move(data));
  return put_streamed_after(key, body, size, mode, first);
}

StoreResult<PutResult> LocalFileSystem::put_streamed(const std::string& key, ByteStream& body, uint64_t size,
                                                     const PutMode& mode) {
  return put_streamed_after(key, body, size, mode, {});
}

StoreResult<PutResult> LocalFileSystem::put_streamed_after(const std::string& key, ByteStream& body,
                                                           uint64_t size, const PutMode& mode,
                                                           std::span<const posix_fs::SyncTarget> first,
                                                           posix_fs::Fd* kept) {
  KORVEL_TRY(check_writable_key(key));
  if (mode.kind == PutMode::Kind::Update) {
    // A compare-and-swap needs a lock that this store does not hold; the
    // wrapping LocalFileObjectStore provides it.
    return unexpected(ObjectStoreError::generic(kStoreName, "conditional put is not implemented"));
  }
  TempFile temp = KORVEL_TRY(create_temp());
  std::optional<posix_fs::DirectWriter> direct;
  if (mode.uncached && size >= kUncachedPutBytes) direct.emplace(temp.fd());
  uint64_t written = 0;
  while (std::optional<Bytes> chunk = KORVEL_TRY(body.next())) {
    // A body that runs past its size is refused before its excess is written.
    if (chunk->size() > size - written) return unexpected(body_size_mismatch(kStoreName, key, size));
    auto r = direct ? direct->write(chunk->data(), chunk->size()) : posix_fs::write_all(temp.fd(), chunk->data(), chunk->size());
    if (!r) return unexpected(generic("Unable to write data to file", temp.path(), r.error()));
    written += chunk->size();
  }
  if (written != size) return unexpected(body_size_mismatch(kStoreName, key, size));
  if (direct) {
    if (auto r = direct->finish(); !r) return unexpected(generic("Unable to write data to file", temp.path(), r.error()));
    direct.reset();
  }
  return publish(temp, key, mode.kind == PutMode::Kind::Create, mode.flushed, first, kept);
}

StoreResult<std::optional<PutResult>> LocalFileSystem::put_linked(const std::string& key, const Bytes& data,
                                                                 const PutMode& mode) {
  return put_linked_after(key, data, mode, {});
}

StoreResult<std::optional<PutResult>> LocalFileSystem::put_linked_after(
    const std::string& key, const Bytes& data, const PutMode& mode,
    std::span<const posix_fs::SyncTarget> first) {
  using Out = std::optional<PutResult>;
  const int fd = mapped_file_of(data.span());
  if (fd < 0 || mode.kind == PutMode::Kind::Update) return Out{};
  KORVEL_TRY(check_writable_key(key));
  // Only a file nothing else names: one already linked (a put of the same
  // bytes before) is copied, so that two objects never share one file.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0 ||
      static_cast<uint64_t>(st.st_size) != data.size())
    return Out{};
  // The staging name's lock is on the file the map keeps open, so it
  // outlives the staging descriptor; it goes with the put, whatever its end.
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{fd};
  std::optional<TempFile> temp = KORVEL_TRY(link_temp(fd));
  if (!temp) return Out{};
  return Out(KORVEL_TRY(publish(*temp, key, mode.kind == PutMode::Kind::Create, mode.flushed, first)));
}

StoreResult<std::unique_ptr<MultipartUpload>> LocalFileSystem::put_multipart(
    const std::string& key) {
  KORVEL_TRY(check_writable_key(key));
  TempFile temp = KORVEL_TRY(create_temp());
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<LocalUpload>(shared_from_this(), key, std::move(temp)));
}

namespace {

struct DirEntry {
  std::string name;
  bool is_dir = false;
  struct stat st {};
};

// Reads one directory level: regular files (symbolic links followed) and
// real subdirectories; links to directories are skipped so a walk cannot
// loop. A missing directory reads as empty.
Result<std::vector<DirEntry>, int> read_dir(const std::string& path) {
  std::vector<DirEntry> out;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    if (is_missing(errno)) return out;
    return unexpected(errno);
  }
  int dfd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return unexpected(err);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::string(name);
    if (e->d_type == DT_DIR) {
      entry.is_dir = true;
      out.push_back(std::move(entry));
      continue;
    }
    if (::fstatat(dfd, e->d_name, &entry.st, 0) != 0) continue;  // vanished meanwhile
    if (S_ISREG(entry.st.st_mode)) {
      out.push_back(std::move(entry));
    } else if (S_ISDIR(entry.st.st_mode) && e->d_type == DT_UNKNOWN) {
      struct stat lst;
      if (::fstatat(dfd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(lst.st_mode)) {
        entry.is_dir = true;
        out.push_back(std::move(entry));
      }
    }
  }
  return out;
}

std::string join_key(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

}  // namespace

StoreResult<std::vector<ObjectMeta>> LocalFileSystem::list(const std::string& prefix) {
  KORVEL_TRY(check_prefix(prefix));
  std::vector<ObjectMeta> out;
  std::vector<std::string> pending{prefix};  // key prefixes of directories still to read
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    std::string path = rel.empty() ? root_ : path_of(rel);
    auto entries = read_dir(path);
    if (!entries) return unexpected(generic("Unable to walk dir", path, entries.error()));
    for (auto& e : *entries) {
      std::string key = join_key(rel, e.name);
      if (e.is_dir) {
        pending.push_back(std::move(key));
      } else {
        out.push_back(meta_of(std::move(key), e.st));
      }
    }
  }
  std::sort(out.begin(), out.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  return out;
}

StoreResult<ListResult> LocalFileSystem::list_with_delimiter(const std::string& prefix) {
  KORVEL_TRY(check_prefix(prefix));
  std::string path = prefix.empty() ? root_ : path_of(prefix);
  auto entries = read_dir(path);
  if (!entries) return unexpected(generic("Unable to walk dir", path, entries.error()));
  ListResult out;
  for (auto& e : *entries) {
    std::string key = join_key(prefix, e.name);
    if (e.is_dir) {
      out.common_prefixes.push_back(std::move(key));
    } else {
      out.objects.push_back(meta_of(std::move(key), e.st));
    }
  }
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

StoreResult<void> LocalFileSystem::del(const std::string& key) {
  KORVEL_TRY(check_writable_key(key));
  std::string path = path_of(key);
  const int unlinked = ::unlink(path.c_str());
  forget_kept(key);
  if (unlinked != 0) {
    int err = errno;
    // A directory is not an object, so there is nothing to delete.
    if (is_missing(err) || err == EISDIR) return {};
    return unexpected(generic("Unable to delete file", path, err));
  }
  // Drop directories the delete left empty, up to (not including) the root,
  // so that listings with a delimiter do not show empty prefixes.
  std::string_view dir = posix_fs::parent_of(path);
  while (dir.size() > root_.size()) {
    if (::rmdir(std::string(dir).c_str()) != 0) break;
    dir = posix_fs::parent_of(dir);
  }
  return {};
}

StoreResult<void> LocalFileSystem::copy(const std::string& from, const std::string& to) {
  KORVEL_TRY(check_key(from));
  KORVEL_TRY(check_writable_key(to));
  std::string src_path = path_of(from);
  auto src = posix_fs::open_file(src_path, O_RDONLY);
  if (!src) {
    if (is_missing(src.error())) return unexpected(not_found(from, src.error()));
    return unexpected(generic("Unable to open file", src_path, src.error()));
  }
  struct stat st;
  if (::fstat(src->get(), &st) != 0) return unexpected(generic("Unable to stat", src_path, errno));
  if (S_ISDIR(st.st_mode)) return unexpected(not_found(from, EISDIR));
  TempFile temp = KORVEL_TRY(create_temp());
  std::string buf(1 << 20, '\0');
  uint64_t offset = 0;
  for (;;) {
    auto got = posix_fs::read_at(src->get(), reinterpret_cast<uint8_t*>(buf.data()), buf.size(), offset);
    if (!got) return unexpected(generic("Unable to read data from file", src_path, got.error()));
    if (*got == 0) break;
    if (auto w = posix_fs::write_all(temp.fd(), reinterpret_cast<uint8_t*>(buf.data()), *got); !w)
      return unexpected(generic("Unable to write data to file", temp.path(), w.error()));
    offset += *got;
  }
  KORVEL_TRY(publish(temp, to, false));
  return {};
}

}  // namespace korvel
