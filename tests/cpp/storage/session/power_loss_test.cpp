// Durability under power loss: every fsync and fdatasync that the store makes
// while a writer opens a local-directory namespace and commits is recorded,
// with the state it made stable (a synced file's bytes, a synced directory's
// entries). After each recorded flush the disk a power cut would leave is
// rebuilt from those records alone: a file never synced has lost its data,
// a directory never synced has lost its entries. Every such disk must open,
// hold every batch whose commit had returned, and no batch in part.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/storage/objstore/local.h"
#include "korvel/storage/objstore/posix_fs.h"
#include "session_fixture.h"

namespace korvel {
namespace {

using testing::node_n;
using testing::node_record;

constexpr uint64_t kNodesPerBatch = 4;

// A file or directory across renames and links: its inode and birth time
// (an inode number alone may be reused once a file is gone).
using FileId = std::tuple<uint64_t, uint64_t, int64_t>;

struct Entry {
  FileId id;
  bool is_dir = false;
};

std::optional<std::pair<FileId, bool>> identify(int dirfd, const char* name, int flags) {
  struct statx stx;
  if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_TYPE | STATX_BTIME, &stx) != 0)
    return std::nullopt;
  const int64_t born = (stx.stx_mask & STATX_BTIME)
                           ? static_cast<int64_t>(stx.stx_btime.tv_sec) * 1000000000 + stx.stx_btime.tv_nsec
                           : 0;
  const uint64_t dev = (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  return std::pair<FileId, bool>{FileId{dev, stx.stx_ino, born}, S_ISDIR(stx.stx_mode)};
}

// One recorded flush: what it made stable, and how many commits had
// returned before it was made.
struct Flush {
  FileId id;
  bool is_dir = false;
  std::string bytes;                     // a file's content
  std::map<std::string, Entry> entries;  // a directory's regular files and subdirectories
  uint64_t acknowledged = 0;
};

struct Recorder {
  std::mutex mu;
  std::vector<Flush> flushes;
  std::atomic<uint64_t> acknowledged{0};
};

Recorder* recorder = nullptr;

void record_flush(int fd) {
  auto self = identify(fd, "", AT_EMPTY_PATH);
  if (!self) return;
  Flush f;
  f.id = self->first;
  f.is_dir = self->second;
  f.acknowledged = recorder->acknowledged.load();
  if (f.is_dir) {
    int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (dir == nullptr) {
      if (dup >= 0) ::close(dup);
      return;
    }
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      auto child = identify(::dirfd(dir), e->d_name, 0);
      if (child) f.entries[name] = Entry{child->first, child->second};
    }
    ::closedir(dir);
  } else {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    f.bytes.resize(static_cast<size_t>(st.st_size));
    // The descriptor may be write-only (a staging file): read it by path.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rd < 0) return;
    ssize_t got = ::pread(rd, f.bytes.data(), f.bytes.size(), 0);
    ::close(rd);
    if (got < 0) return;
    f.bytes.resize(static_cast<size_t>(got));
  }
  std::lock_guard<std::mutex> g(recorder->mu);
  recorder->flushes.push_back(std::move(f));
}

// The disk after the first `n` flushes: each directory holds the entries of
// its last flush (none if never flushed), each file the bytes of its last
// flush (nothing if never flushed).
class Disk {
 public:
  Disk(const std::vector<Flush>& flushes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const Flush& f = flushes[i];
      if (f.is_dir) {
        dirs_[f.id] = f.entries;
      } else {
        files_[f.id] = f.bytes;
      }
    }
  }

  void write(const FileId& dir, const std::string& path) const {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) return;
    for (const auto& [name, e] : it->second) {
      const std::string child = path + "/" + name;
      if (e.is_dir) {
        write(e.id, child);
        continue;
      }
      auto data = files_.find(e.id);
      const std::string bytes = data == files_.end() ? std::string() : data->second;
      int fd = ::open(child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << child;
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
  }

 private:
  std::map<FileId, std::map<std::string, Entry>> dirs_;
  std::map<FileId, std::string> files_;
};

struct ObserverGuard {
  explicit ObserverGuard(Recorder& r) {
    recorder = &r;
    posix_fs::set_sync_observer(&record_flush);
  }
  ~ObserverGuard() {
    posix_fs::set_sync_observer(nullptr);
    recorder = nullptr;
  }
};

// Batches per the store: batch -> nodes.
std::map<int64_t, uint64_t> batches_in(const std::string& root) {
  auto store = LocalFileObjectStore::open(root);
  EXPECT_TRUE(store) << store.error().to_string();
  if (!store) return {};
  auto session = WriterSession::open(StoreHandle{*store, NamespacePaths{"", "ns"}}, testing::session_runtime());
  EXPECT_TRUE(session) << session.error().to_string();
  if (!session) return {};
  std::map<int64_t, uint64_t> out;
  for (const NodeRecord& r : testing::committed_nodes(**session)) ++out[std::get<int64_t>(r.properties.at("batch").v)];
  // What the cut left of a commit in flight (a torn or orphaned segment or
  // manifest body) must not stop the next one.
  EXPECT_TRUE((*session)->upsert_node("After", node_n(1u << 20), node_record({{"batch", int64_t{-1}}})));
  auto next = (*session)->commit_batch();
  EXPECT_TRUE(next) << next.error().to_string();
  return out;
}

TEST(PowerLoss, EveryReturnedCommitSurvivesLosingWhatWasNotFlushed) {
  testing::TempDir dir;
  const std::string root = dir.sub("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  auto root_id = identify(AT_FDCWD, root.c_str(), 0);
  ASSERT_TRUE(root_id);

  constexpr uint64_t kBatches = 12;
  constexpr uint64_t kLargeBatch = 10;
  constexpr size_t kLargePad = size_t{5} << 18;
  Recorder rec;
  {
    ObserverGuard observe(rec);
    auto store = LocalFileObjectStore::open(root);
    ASSERT_TRUE(store) << store.error().to_string();
    auto session = WriterSession::open(StoreHandle{*store, NamespacePaths{"", "ns"}}, testing::session_runtime());
    ASSERT_TRUE(session) << session.error().to_string();
    for (uint64_t b = 0; b < kBatches; ++b) {
      for (uint64_t j = 0; j < kNodesPerBatch; ++j) {
        PropertyMap props{{"batch", static_cast<int64_t>(b)}};
        // One batch is large enough that its segment is written in several
        // chunks; a cut may fall between them.
        if (b == kLargeBatch) props["pad"] = PropertyValue{std::string(kLargePad, static_cast<char>('a' + j))};
        ASSERT_TRUE((*session)->upsert_node("B", node_n(b * kNodesPerBatch + j), node_record(std::move(props))));
      }
      auto c = (*session)->commit_batch();
      ASSERT_TRUE(c) << c.error().to_string();
      rec.acknowledged.store(b + 1);
    }
  }
  ASSERT_FALSE(rec.flushes.empty());

  // A cut right after flush i keeps what flushes 0..i made stable, and must
  // keep every commit that had returned before flush i + 1 was made.
  for (size_t i = 0; i < rec.flushes.size(); ++i) {
    const uint64_t acknowledged =
        i + 1 < rec.flushes.size() ? rec.flushes[i + 1].acknowledged : kBatches;
    const std::string copy = dir.sub("cut" + std::to_string(i));
    Disk(rec.flushes, i + 1).write(root_id->first, copy);
    if (::testing::Test::HasFatalFailure()) return;
    std::map<int64_t, uint64_t> held = batches_in(copy);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "after flush " << i << " of " << rec.flushes.size();
      return;
    }
    for (uint64_t b = 0; b < acknowledged; ++b)
      ASSERT_EQ(held[static_cast<int64_t>(b)], kNodesPerBatch)
          << "returned batch " << b << " lost by a cut after flush " << i;
    for (const auto& [b, n] : held) ASSERT_EQ(n, kNodesPerBatch) << "batch " << b << " held in part";
  }
}

}  // namespace
}  // namespace korvel
