#include "korvel/storage/objstore/posix_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "korvel/storage/objstore/per_process.h"

namespace korvel::posix_fs {

namespace {

std::atomic<uint64_t> fsync_calls{0};
std::atomic<uint64_t> fdatasync_calls{0};
std::atomic<uint64_t> sync_waits{0};
std::atomic<SyncObserver> sync_observer{nullptr};
// Threads that flush alongside a sync_all caller: a commit's first wait
// has five targets, so it waits about as long as for one.
constexpr size_t kFlushHelpers = 4;

void observe(int fd) {
  if (SyncObserver o = sync_observer.load(std::memory_order_acquire)) o(fd);
}

Result<void, int> raw_fsync(int fd) {
  fsync_calls.fetch_add(1, std::memory_order_relaxed);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return unexpected(errno);
  }
  observe(fd);
  return {};
}

Result<void, int> raw_fdatasync(int fd) {
  fdatasync_calls.fetch_add(1, std::memory_order_relaxed);
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return unexpected(errno);
  }
  observe(fd);
  return {};
}

bool is_gone(int err) { return err == ENOENT || err == ENOTDIR; }

// The descriptor a target is flushed through: its own, or one opened here
// (held in `opened`); -1 when the path is gone.
Result<int, int> target_fd(const SyncTarget& t, Fd& opened) {
  if (t.kind == SyncTarget::Kind::Data && t.fd >= 0) return t.fd;
  const int flags = t.kind == SyncTarget::Kind::Directory ? O_RDONLY | O_DIRECTORY : O_RDONLY;
  auto fd = open_file(t.path.empty() ? std::string(".") : t.path, flags);
  if (!fd) {
    if (is_gone(fd.error())) return -1;
    return unexpected(fd.error());
  }
  opened = std::move(*fd);
  return opened.get();
}

// The flushes of one sync_all call. The caller and any idle helper take
// targets in turn until none is left; the caller then waits for those a
// helper still runs. Helpers hold the batch by shared pointer, so one that
// arrives after the last target was taken touches nothing of the caller's.
class FlushBatch {
 public:
  FlushBatch(std::span<const SyncTarget> targets, std::span<const int> fds)
      : targets_(targets), fds_(fds), errors_(targets.size(), 0) {}

  void work() {
    for (;;) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= targets_.size()) return;
      int err = 0;
      if (fds_[i] >= 0) {
        auto r = targets_[i].kind == SyncTarget::Kind::Directory ? raw_fsync(fds_[i]) : raw_fdatasync(fds_[i]);
        if (!r) err = r.error();
      }
      std::lock_guard<std::mutex> g(mu_);
      errors_[i] = err;
      if (++done_ == targets_.size()) cv_.notify_all();
    }
  }

  // The first failure in target order.
  Result<void, int> work_and_wait() {
    work();
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return done_ == targets_.size(); });
    for (int err : errors_) {
      if (err != 0) return unexpected(err);
    }
    return {};
  }

 private:
  std::span<const SyncTarget> targets_;
  std::span<const int> fds_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> errors_;
  size_t done_ = 0;
};

// Threads that wait, asleep, for flushes to join. A flush waits on the
// device, so several overlap; threads started for each call would first
// wait for a core, which on a busy machine takes longer than the flushes.
// One set per process (per_process): a forked child starts its own.
class FlushHelpers {
 public:
  // Offers `batch` to up to `wanted` idle helpers; the caller works on it
  // too, so none being idle only makes it slower.
  void help(const std::shared_ptr<FlushBatch>& batch, size_t wanted) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!started_) start();
      n = std::min(wanted, idle_);
      for (size_t i = 0; i < n; ++i) queue_.push_back(batch);
      idle_ -= n;
    }
    for (size_t i = 0; i < n; ++i) cv_.notify_one();
  }

 private:
  // Caller holds mu_; the threads wait for it before they look for work.
  void start() {
    started_ = true;
    for (size_t i = 0; i < kFlushHelpers; ++i) {
      try {
        std::thread([this] { run(); }).detach();
        ++idle_;
      } catch (const std::system_error&) {
        break;  // fewer helpers; callers flush more themselves
      }
    }
  }

  void run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return !queue_.empty(); });
      std::shared_ptr<FlushBatch> batch = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      batch->work();
      batch.reset();
      g.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<FlushBatch>> queue_;
  size_t idle_ = 0;
  bool started_ = false;
};

}  // namespace

SyncCalls sync_calls() {
  return SyncCalls{fsync_calls.load(std::memory_order_relaxed),
                   fdatasync_calls.load(std::memory_order_relaxed),
                   sync_waits.load(std::memory_order_relaxed)};
}

void set_sync_observer(SyncObserver observer) {
  sync_observer.store(observer, std::memory_order_release);
}

Result<void, int> sync_all(std::span<const SyncTarget> targets) {
  if (targets.empty()) return {};
  sync_waits.fetch_add(1, std::memory_order_relaxed);
  std::vector<Fd> opened(targets.size());
  std::vector<int> fds(targets.size(), -1);
  for (size_t i = 0; i < targets.size(); ++i) {
    auto fd = target_fd(targets[i], opened[i]);
    if (!fd) return unexpected(fd.error());
    fds[i] = *fd;
  }
  // More files than flushing threads: every file's writeback starts before
  // the first wait, so that those flushed later overlap on the device too.
  // Only a hint: where it fails, the flush writes the data itself.
  if (targets.size() > kFlushHelpers + 1) {
    for (size_t i = 0; i < targets.size(); ++i) {
      if (fds[i] >= 0 && targets[i].kind == SyncTarget::Kind::Data)
        (void)::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  auto batch = std::make_shared<FlushBatch>(targets, fds);
  if (targets.size() > 1) per_process<FlushHelpers>().help(batch, targets.size() - 1);
  return batch->work_and_wait();
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Fd, int> open_file(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return unexpected(errno);
  }
}

Result<void, int> write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<size_t, int> read_at(int fd, uint8_t* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t read_cached_at(int fd, uint8_t* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    iovec iov{out + done, size - done};
    ssize_t n = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void will_need(int fd, uint64_t offset, uint64_t size) {
  (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_WILLNEED);
}

Result<void, int> sync_fd(int fd) {
  sync_waits.fetch_add(1, std::memory_order_relaxed);
  return raw_fsync(fd);
}

Result<void, int> sync_data(int fd) {
  sync_waits.fetch_add(1, std::memory_order_relaxed);
  return raw_fdatasync(fd);
}

Result<void, int> sync_directory(const std::string& path) {
  auto fd = open_file(path.empty() ? std::string(".") : path, O_RDONLY | O_DIRECTORY);
  if (!fd) return unexpected(fd.error());
  return sync_fd(fd->get());
}

std::string_view parent_of(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

namespace {

// mkdir that treats an existing directory as success; sets *created.
Result<void, int> make_one_dir(const std::string& path, bool* created) {
  *created = false;
  if (::mkdir(path.c_str(), 0755) == 0) {
    *created = true;
    return {};
  }
  int err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return unexpected(err);
}

}  // namespace

Result<void, int> create_dir_all(const std::string& given, bool durable) {
  std::string_view trimmed = given;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string path(trimmed);
  if (path.empty()) return {};
  // Walk up to the deepest existing ancestor, then create downwards; a loop
  // rather than recursion, as a path may hold very many levels.
  std::vector<size_t> missing;  // lengths of the path prefixes still to create
  size_t len = path.size();
  for (;;) {
    std::string dir = path.substr(0, len);
    bool created = false;
    auto r = make_one_dir(dir, &created);
    if (r) {
      if (created && durable) {
        auto s = sync_directory(std::string(parent_of(dir)));
        if (!s) return s;
      }
      break;
    }
    if (r.error() != ENOENT) return r;
    std::string_view parent = parent_of(dir);
    if (parent.empty() || parent.size() >= len) return r;
    missing.push_back(len);
    len = parent.size();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string dir = path.substr(0, *it);
    bool created = false;
    auto r = make_one_dir(dir, &created);
    if (!r) return r;
    if (created && durable) {
      auto s = sync_directory(std::string(parent_of(dir)));
      if (!s) return s;
    }
  }
  return {};
}

}  // namespace korvel::posix_fs
