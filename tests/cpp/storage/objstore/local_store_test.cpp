#include "korvel/storage/objstore/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "korvel/storage/objstore/paths.h"
#include "korvel/storage/objstore/read_fd_cache.h"
#include "storage/temp_dir.h"

namespace korvel {
namespace {

std::shared_ptr<LocalFileObjectStore> open_local(const std::string& root) {
  auto s = LocalFileObjectStore::open(root);
  EXPECT_TRUE(s) << s.error().to_string();
  return s.value_or(nullptr);
}

std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using testing::file_text;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class LocalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.sub("root");
    store_ = open_local(root_);
    ASSERT_TRUE(store_);
  }
  PutResult put(const std::string& key, std::string_view body, PutMode mode = PutMode::overwrite()) {
    auto r = store_->put(key, Bytes::copy_of(body), mode);
    EXPECT_TRUE(r) << r.error().to_string();
    return r.value_or(PutResult{});
  }
  std::vector<std::string> listed(const std::string& prefix) {
    std::vector<std::string> out;
    auto metas = store_->list(prefix);
    EXPECT_TRUE(metas) << metas.error().to_string();
    for (auto& m : metas.value_or(std::vector<ObjectMeta>{})) out.push_back(m.location);
    return out;
  }

  testing::TempDir tmp_;
  std::string root_;
  std::shared_ptr<LocalFileObjectStore> store_;
};

TEST_F(LocalStore, TextForms) {
  EXPECT_EQ(store_->display(), "LocalFileObjectStore(" + root_ + ")");
  EXPECT_EQ(store_->debug_string(), "LocalFileObjectStore { root: \"" + root_ + "\" }");
  EXPECT_EQ(store_->debug_string(true), "LocalFileObjectStore {\n    root: \"" + root_ + "\",\n}");
}

TEST_F(LocalStore, KeysMapToFilesOneDirectoryPerPart) {
  put("acme/manifest/v0000000000000000.json", "{}");
  EXPECT_EQ(file_text(store_->canonical_root() + "/acme/manifest/v0000000000000000.json"), "{}");
  EXPECT_EQ(store_->fs_path("acme/x"), store_->canonical_root() + "/acme/x");
  // Staging files never outlive the write.
  EXPECT_TRUE(dir_entries(root_ + "/.korvel/tmp").empty());
  put("acme/x", "1", PutMode::create());
  EXPECT_FALSE(store_->put("acme/x", Bytes::copy_of("2"), PutMode::create()));
  EXPECT_TRUE(dir_entries(root_ + "/.korvel/tmp").empty());
}

TEST_F(LocalStore, ListingsHideTheStoreDirectory) {
  PutResult p = put("acme/a", "1");
  put("acme/b", "2", PutMode::update(std::nullopt, std::nullopt));  // creates the lock file
  EXPECT_TRUE(p.e_tag);
  put(".korvelx/a", "hidden");
  put("acme/.korvel", "shown");
  put("acme/.korvel-dir/x", "shown");
  ASSERT_TRUE(exists(root_ + "/.korvel/cas.lock"));
  EXPECT_EQ(listed(""), (std::vector<std::string>{"acme/.korvel", "acme/.korvel-dir/x", "acme/a", "acme/b"}));
  auto top = store_->list_with_delimiter("");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->objects.empty());
  EXPECT_EQ(top->common_prefixes, std::vector<std::string>{"acme"});
  auto acme = store_->list_with_delimiter("acme");
  EXPECT_EQ(acme->common_prefixes, std::vector<std::string>{"acme/.korvel-dir"});
  EXPECT_EQ(acme->objects.size(), 3u);
  EXPECT_EQ(store_->get(".korvelx/a")->to_string(), "hidden");
}

TEST_F(LocalStore, TheStoreDirectoryCannotBeWritten) {
  for (std::string key : {".korvel/cas.lock", ".korvel/tmp/x", ".korvel"}) {
    auto r = store_->put(key, Bytes::copy_of("x"), PutMode::overwrite());
    ASSERT_FALSE(r) << key;
    EXPECT_NE(r.error().message.find("reserved for the store's own files"), std::string::npos);
    EXPECT_FALSE(store_->del(key));
    EXPECT_FALSE(store_->put_multipart(key));
  }
}

TEST_F(LocalStore, CompareAndSwapTexts) {
  // No expectations: always writes, also onto a missing key.
  put("acme/k", "0", PutMode::update(std::nullopt, std::nullopt));
  auto missing = store_->put("acme/none", Bytes::copy_of("x"), PutMode::update(std::string("abc"), std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_precondition());
  EXPECT_EQ(missing.error().to_string(),
            "Request precondition failure for path acme/none: CAS failed: expected e_tag=Some(\"abc\") "
            "version=None, found e_tag=None version=None");

  PutResult p = put("acme/k", "1");
  PutResult q = put("acme/k", "2", PutMode::update(p.e_tag, std::nullopt));
  auto stale = store_->put("acme/k", Bytes::copy_of("3"), PutMode::update(p.e_tag, std::nullopt));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "CAS failed: expected e_tag=Some(\"" + *p.e_tag + "\") version=None, found e_tag=Some(\"" +
                                       *q.e_tag + "\") version=None");
  auto version = store_->put("acme/k", Bytes::copy_of("3"), PutMode::update(q.e_tag, std::string("v\"1")));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message, "CAS failed: expected e_tag=Some(\"" + *q.e_tag +
                                         "\") version=Some(\"v\\\"1\"), found e_tag=Some(\"" + *q.e_tag +
                                         "\") version=None");
  EXPECT_EQ(store_->get("acme/k")->to_string(), "2");
  EXPECT_EQ(file_text(root_ + "/.korvel/cas.lock"), "");
}

// Finds a process blocked on the flock of `path` in /proc/locks.
bool someone_waits_on(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line, inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(LocalStore, ConditionalUpdateWaitsForTheLockThenRereads) {
  PutResult p = put("acme/k", "0");
  std::string lock_path = store_->canonical_root() + "/.korvel/cas.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  StoreResult<PutResult> result;
  std::thread t([&] { result = store_->put("acme/k", Bytes::copy_of("cas"), PutMode::update(p.e_tag, std::nullopt)); });
  if (std::ifstream("/proc/locks").good()) {
    for (int i = 0; i < 100000 && !someone_waits_on(lock_path); ++i) std::this_thread::yield();
    EXPECT_TRUE(someone_waits_on(lock_path));
  }
  // A plain put does not take the lock; the waiting update must see it.
  PutResult q = put("acme/k", "plain");
  ::flock(fd, LOCK_UN);
  ::close(fd);
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_precondition());
  EXPECT_NE(result.error().message.find("found e_tag=Some(\"" + *q.e_tag + "\")"), std::string::npos);
  EXPECT_EQ(store_->get("acme/k")->to_string(), "plain");
}

TEST_F(LocalStore, RemovedStoreDirectoryFailsOnlyConditionalUpdates) {
  PutResult p = put("acme/k", "0");
  ASSERT_EQ(std::system(("rm -rf '" + root_ + "/.korvel'").c_str()), 0);
  auto r = store_->put("acme/k", Bytes::copy_of("1"), PutMode::update(p.e_tag, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::Other);
  EXPECT_EQ(r.error().to_string(), "Generic LocalFileObjectStore error: No such file or directory (os error 2)");
  EXPECT_EQ(store_->get("acme/k")->to_string(), "0");
  put("acme/j", "plain");
  EXPECT_EQ(listed("acme"), (std::vector<std::string>{"acme/j", "acme/k"}));
}

class FakeUpload : public MultipartUpload {
 public:
  explicit FakeUpload(StoreResult<PutResult> outcome) : outcome_(std::move(outcome)) {}
  StoreResult<void> put_part(Bytes) override { return {}; }
  StoreResult<PutResult> complete() override { return outcome_; }
  StoreResult<void> abort() override {
    aborted = true;
    return {};
  }
  std::string debug_string(bool alternate) const override {
    return alternate ? "Fake {\n    n: 1,\n}" : "Fake { n: 1 }";
  }
  bool aborted = false;

 private:
  StoreResult<PutResult> outcome_;
};

TEST_F(LocalStore, FsyncMultipartUpload) {
  auto up = store_->put_multipart("acme/sst/level0/a.parquet");
  ASSERT_TRUE(up);
  auto* fsync_up = dynamic_cast<FsyncMultipartUpload*>(up->get());
  ASSERT_NE(fsync_up, nullptr);
  std::string fs_path = store_->canonical_root() + "/acme/sst/level0/a.parquet";
  EXPECT_EQ(fsync_up->fs_path(), fs_path);
  std::string dbg = (*up)->debug_string();
  EXPECT_TRUE(dbg.starts_with("FsyncMultipartUpload { inner: LocalUpload { dest: \"" + fs_path + "\", staging: \""));
  EXPECT_TRUE(dbg.ends_with("\" }, fs_path: \"" + fs_path + "\" }")) << dbg;
  ASSERT_TRUE((*up)->put_part(Bytes::copy_of("par")));
  ASSERT_TRUE((*up)->put_part(Bytes::copy_of("quet")));
  auto done = (*up)->complete();
  ASSERT_TRUE(done);
  EXPECT_EQ(file_text(fs_path), "parquet");
  EXPECT_EQ(store_->head("acme/sst/level0/a.parquet")->e_tag, done->e_tag);

  // The file vanished before the flush: still a success with the inner result.
  FsyncMultipartUpload gone(std::make_unique<FakeUpload>(PutResult{"t", "v"}), root_ + "/acme/none");
  auto r = gone.complete();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->e_tag, "t");
  EXPECT_EQ(r->version, "v");
  EXPECT_EQ(gone.debug_string(), "FsyncMultipartUpload { inner: Fake { n: 1 }, fs_path: \"" + root_ + "/acme/none\" }");
  EXPECT_EQ(gone.debug_string(true), "FsyncMultipartUpload {\n    inner: Fake {\n        n: 1,\n    },\n    fs_path: \"" +
                                         root_ + "/acme/none\",\n}");

  // Inner failures pass through unchanged; abort is forwarded.
  auto err = ObjectStoreError::generic("LocalFileSystem", "boom");
  auto fake = std::make_unique<FakeUpload>(unexpected(err));
  FakeUpload* raw = fake.get();
  FsyncMultipartUpload failing(std::move(fake), fs_path);
  EXPECT_EQ(failing.complete().error(), err);
  ASSERT_TRUE(failing.abort());
  EXPECT_TRUE(raw->aborted);
}

TEST_F(LocalStore, WritesFlushDataThenTheirDirectoryOnceUnlessUnflushed) {
  put("acme/d/seed", "x");  // the directory exists: creating it costs flushes of its own
  const std::string tag = store_->head("acme/d/seed")->e_tag.value();
  struct Case {
    const char* what;
    std::string key;
    PutMode mode;
    uint64_t fdatasyncs, fsyncs;
  } cases[] = {
      {"create", "acme/d/a", PutMode::create(), 1, 1},
      {"overwrite", "acme/d/a", PutMode::overwrite(), 1, 1},
      {"update", "acme/d/seed", PutMode::update(tag, std::nullopt), 1, 1},
      {"unflushed overwrite", "acme/d/a", PutMode::overwrite().unflushed(), 0, 0},
      {"unflushed create", "acme/d/b", PutMode::create().unflushed(), 0, 0},
  };
  for (const Case& c : cases) {
    const auto before = posix_fs::sync_calls();
    put(c.key, c.what, c.mode);
    const auto after = posix_fs::sync_calls();
    EXPECT_EQ(after.fdatasync - before.fdatasync, c.fdatasyncs) << c.what;
    EXPECT_EQ(after.fsync - before.fsync, c.fsyncs) << c.what;
    EXPECT_EQ(file_text(root_ + "/" + c.key), c.what) << c.what;  // visible at once either way
  }
  auto taken = store_->put("acme/d/b", Bytes::copy_of("again"), PutMode::create().unflushed());
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_already_exists());
}

// Deferred puts cost no flush of their own; whatever flushed write comes
// next flushes their data and directories together with its own data, in
// the same wait, before its name appears; after that they cost nothing more.
TEST_F(LocalStore, DeferredPutsAreFlushedByTheNextFlushedWrite) {
  for (const char* dir : {"acme/d/seed", "acme/e/seed", "acme/f/seed"}) put(dir, "x");
  struct Case {
    const char* what;
    std::function<void()> write;
    uint64_t waits;  // the deferred puts' flushes share the first
  } cases[] = {
      {"create", [&] { put("acme/d/c", "c", PutMode::create()); }, 2},
      {"overwrite", [&] { put("acme/d/c", "o"); }, 2},
      {"update", [&] { put("acme/d/c", "u", PutMode::update(std::nullopt, std::nullopt)); }, 2},
      {"upload",
       [&] {
         auto up = store_->put_multipart("acme/d/m");
         ASSERT_TRUE(up);
         ASSERT_TRUE((*up)->put_part(Bytes::copy_of("m")));
         ASSERT_TRUE((*up)->complete());
       },
       3},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string e = "acme/e/" + std::to_string(round), f = "acme/f/" + std::to_string(round++);
    auto before = posix_fs::sync_calls();
    put(e, "e", PutMode::create().deferred_flush());
    put(f, "f", PutMode::overwrite().deferred_flush());
    auto after = posix_fs::sync_calls();
    EXPECT_EQ(after.fdatasync + after.fsync + after.waits, before.fdatasync + before.fsync + before.waits)
        << c.what;
    EXPECT_EQ(file_text(root_ + "/" + e), "e") << c.what;  // visible at once
    before = after;
    c.write();
    after = posix_fs::sync_calls();
    EXPECT_EQ(after.fdatasync - before.fdatasync, 3u) << c.what;  // e, f and its own
    EXPECT_EQ(after.fsync - before.fsync, 3u) << c.what;          // acme/e, acme/f and acme/d
    EXPECT_EQ(after.waits - before.waits, c.waits) << c.what;
    before = after;
    put("acme/d/next", "n");
    after = posix_fs::sync_calls();
    EXPECT_EQ(after.fdatasync - before.fdatasync, 1u) << c.what;
    EXPECT_EQ(after.fsync - before.fsync, 1u) << c.what;
  }
  auto taken = store_->put("acme/e/0", Bytes::copy_of("again"), PutMode::create().deferred_flush());
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_already_exists());
}

std::mutex synced_mu;
std::vector<ino_t> synced_inodes;

void note_synced_inode(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> g(synced_mu);
  synced_inodes.push_back(st.st_ino);
}

size_t open_descriptors() { return dir_entries("/proc/self/fd").size(); }

// A deferred put keeps its file open for the flush that covers it, up to a
// bound: past it the file is flushed by its path. Either way each one's data
// is flushed by the next flushed write, whose settling closes what was kept,
// and a file deleted before that flush costs no error.
TEST_F(LocalStore, DeferredPutsPastTheOpenBoundAreAllFlushedAndNothingStaysOpen) {
  put("acme/k/seed", "x");
  constexpr int kDeferred = 80;  // more than the store keeps open
  const size_t fds_before = open_descriptors();
  std::vector<ino_t> written;
  for (int i = 0; i < kDeferred; ++i) {
    const std::string key = "acme/k/" + std::to_string(i);
    put(key, key, PutMode::create().deferred_flush());
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/" + key).c_str(), &st), 0);
    written.push_back(st.st_ino);
  }
  EXPECT_GT(open_descriptors(), fds_before);
  ASSERT_TRUE(store_->del("acme/k/0"));
  {
    std::lock_guard<std::mutex> g(synced_mu);
    synced_inodes.clear();
  }
  posix_fs::set_sync_observer(&note_synced_inode);
  put("acme/k/flushed", "f", PutMode::create());
  posix_fs::set_sync_observer(nullptr);
  std::lock_guard<std::mutex> g(synced_mu);
  for (int i = 1; i < kDeferred; ++i) {
    EXPECT_NE(std::find(synced_inodes.begin(), synced_inodes.end(), written[i]), synced_inodes.end()) << i;
  }
  EXPECT_EQ(open_descriptors(), fds_before);
}

// An unflushed overwrite swaps its file in for the old one instead of
// renaming over it; to readers it is the same: the key holds the new bytes
// at once, a reader that had the old file open keeps reading the old bytes,
// the replaced file leaves no staging file behind, and a directory in the
// key's place is refused and left as it was, as a rename leaves it.
TEST_F(LocalStore, UnflushedOverwritesReplaceLikeARename) {
  put("acme/u/dir/inside", "kept");
  struct Case {
    const char* what;
    std::string key;
    PutMode mode;
    bool existed;
  } cases[] = {
      {"unflushed over a file", "acme/u/a", PutMode::overwrite().unflushed(), true},
      {"unflushed, nothing there", "acme/u/b", PutMode::overwrite().unflushed(), false},
      {"flushed over a file", "acme/u/c", PutMode::overwrite(), true},
  };
  const std::string staging = root_ + "/.korvel/tmp";
  for (const Case& c : cases) {
    const std::string path = root_ + "/" + c.key;
    int old_fd = -1;
    std::string old_tag;
    if (c.existed) {
      put(c.key, "old bytes");
      old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(old_fd, 0) << c.what;
      old_tag = store_->head(c.key)->e_tag.value();
    }
    const PutResult done = put(c.key, "new", c.mode);
    EXPECT_EQ(file_text(path), "new") << c.what;
    EXPECT_EQ(store_->head(c.key)->e_tag, done.e_tag) << c.what;
    EXPECT_NE(done.e_tag.value_or(""), old_tag) << c.what;
    EXPECT_EQ(dir_entries(staging), std::vector<std::string>{}) << c.what;
    if (old_fd >= 0) {
      char buf[32] = {};
      EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 9) << c.what;
      EXPECT_EQ(std::string(buf), "old bytes") << c.what;
      ::close(old_fd);
    }
  }
  for (PutMode mode : {PutMode::overwrite().unflushed(), PutMode::overwrite()}) {
    auto refused = store_->put("acme/u/dir", Bytes::copy_of("file"), mode);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().is_already_exists());
    EXPECT_EQ(file_text(root_ + "/acme/u/dir/inside"), "kept");
    EXPECT_EQ(dir_entries(staging), std::vector<std::string>{});
  }
}

// What another writer's deferred puts left is flushed on request: each
// file's data and each directory once, in one wait; gone keys are skipped.
TEST_F(LocalStore, FlushObjectsFlushesFilesAndTheirDirectoriesInOneWait) {
  put("acme/g/a", "a", PutMode::create().unflushed());
  put("acme/g/b", "b", PutMode::create().unflushed());
  put("acme/h/c", "c", PutMode::create().unflushed());
  const auto before = posix_fs::sync_calls();
  auto r = store_->flush_objects({"acme/g/a", "acme/g/b", "acme/h/c", "acme/h/gone"});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto after = posix_fs::sync_calls();
  EXPECT_EQ(after.fdatasync - before.fdatasync, 3u);
  EXPECT_EQ(after.fsync - before.fsync, 2u);
  EXPECT_EQ(after.waits - before.waits, 1u);
  auto bad = store_->flush_objects({"acme/../../etc/passwd"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(after.fdatasync, posix_fs::sync_calls().fdatasync);
}

// Flushes share a few long-lived helper threads. Callers on many threads
// at once each get every flush of theirs done, and a process forked while
// the helpers are busy (one may hold their lock) flushes with its own.
TEST_F(LocalStore, FlushesFromManyThreadsAndAForkedChildAllComplete) {
  constexpr int kThreads = 8;
  constexpr int kPuts = 40;
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPuts; ++i) {
        const std::string dir = "acme/t" + std::to_string(t) + "/";
        // Two deferred files and a flushed one: five targets in one wait.
        bool ok = store_->put(dir + "d/" + std::to_string(i), Bytes::copy_of("d"), PutMode::create().deferred_flush()) &&
                  store_->put(dir + "e/" + std::to_string(i), Bytes::copy_of("e"), PutMode::create().deferred_flush()) &&
                  store_->put(dir + "f/" + std::to_string(i), Bytes::copy_of("f"), PutMode::create());
        if (!ok) ++failed;
      }
    });
  }
  std::thread forker([&] {
    for (int round = 0; round < 10 && !stop; ++round) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(20);  // a hung flush ends the child by SIGALRM
        auto child = LocalFileObjectStore::open(root_);
        bool ok = child && (*child)->put("acme/child/" + std::to_string(round), Bytes::copy_of("c"),
                                         PutMode::create().deferred_flush()) &&
                  (*child)->put("acme/child/f" + std::to_string(round), Bytes::copy_of("c"), PutMode::create());
        ::_exit(ok ? 0 : 3);
      }
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    }
  });
  for (std::thread& w : writers) w.join();
  stop = true;
  forker.join();
  EXPECT_EQ(failed.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (const char* sub : {"d", "e", "f"})
      EXPECT_EQ(listed("acme/t" + std::to_string(t) + "/" + sub).size(), static_cast<size_t>(kPuts));
  }
}

TEST_F(LocalStore, RootStaysAbsoluteAfterChdir) {
  testing::TempDir other;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  auto rel = open_local("./rel");
  ASSERT_EQ(chdir(other.path().c_str()), 0);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->display(), "LocalFileObjectStore(./rel)");
  auto p = rel->put("acme/k", Bytes::copy_of("1"), PutMode::overwrite());
  auto q = rel->put("acme/k", Bytes::copy_of("2"), PutMode::update(p ? p->e_tag : std::nullopt, std::nullopt));
  auto up = rel->put_multipart("acme/m");
  std::string fs_path = up ? dynamic_cast<FsyncMultipartUpload*>(up->get())->fs_path() : "";
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(file_text(tmp_.path() + "/rel/acme/k"), "2");
  EXPECT_TRUE(exists(tmp_.path() + "/rel/.korvel/cas.lock"));
  EXPECT_TRUE(dir_entries(other.path()).empty());
  EXPECT_EQ(fs_path, rel->canonical_root() + "/acme/m");
  EXPECT_EQ(fs_path.front(), '/');
}

TEST_F(LocalStore, KeysNeverEscapeTheRoot) {
  testing::TempDir sandbox;
  std::string root = sandbox.sub("root");
  auto s = open_local(root);
  ASSERT_TRUE(s);
  for (std::string key : {"..", "../x", "a/../../x", "/etc/x", "./x", "a/./../x", "a//x", "x/"}) {
    EXPECT_FALSE(s->put(key, Bytes::copy_of("x"), PutMode::overwrite())) << key;
    EXPECT_FALSE(s->copy("a", key)) << key;
  }
  EXPECT_EQ(dir_entries(sandbox.path()), std::vector<std::string>{"root"});
  EXPECT_EQ(dir_entries(root), std::vector<std::string>{".korvel"});
}

// Both sides of a fork wait at the pipe, then run `fn`; returns the exit
// codes (parent's own result first).
template <class Fn>
std::pair<int, int> race_with_child(Fn fn) {
  int go[2];
  if (pipe(go) != 0) return {-1, -1};
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(9);
    _exit(fn());
  }
  close(go[0]);
  if (write(go[1], "g", 1) != 1) return {-1, -1};
  close(go[1]);
  int mine = fn();
  int status = 0;
  waitpid(pid, &status, 0);
  return {mine, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(LocalStore, CreateOnlyAcrossProcessesHasOneWinner) {
  for (int round = 0; round < 10; ++round) {
    std::string key = "acme/wal/" + std::to_string(round);
    auto [a, b] = race_with_child([&] {
      auto own = LocalFileObjectStore::open(root_);  // a handle of its own
      if (!own) return 2;
      auto r = (*own)->put(key, Bytes::copy_of(std::to_string(getpid())), PutMode::create());
      return r ? 0 : r.error().is_already_exists() ? 1 : 2;
    });
    EXPECT_EQ(a + b, 1) << "round " << round << ": " << a << " " << b;
    EXPECT_TRUE((a == 0) != (b == 0));
  }
  EXPECT_EQ(listed("acme/wal").size(), 10u);
}

TEST_F(LocalStore, ConditionalUpdatesAcrossProcessesLoseNothing) {
  put("acme/counter", "0");
  constexpr int kEach = 40;
  auto [a, b] = race_with_child([&] {
    auto own = LocalFileObjectStore::open(root_);
    if (!own) return 2;
    ObjectStore& s = **own;
    for (int done = 0; done < kEach;) {
      auto meta = s.head("acme/counter");
      auto cur = s.get("acme/counter");
      if (!meta || !cur) return 3;
      int n = std::stoi(cur->to_string());
      auto r = s.put("acme/counter", Bytes::copy_of(std::to_string(n + 1)), PutMode::update(meta->e_tag, meta->version));
      if (r) {
        ++done;
      } else if (!r.error().is_precondition()) {
        return 4;
      }
    }
    return 0;
  });
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(store_->get("acme/counter")->to_string(), std::to_string(2 * kEach));
}

TEST_F(LocalStore, UploadOfAKilledWriterLeavesNoObject) {
  for (bool sigkill : {false, true}) {
    pid_t pid = fork();
    if (pid == 0) {
      auto up = store_->put_multipart("acme/sst/level0/big.parquet");
      if (!up || !(*up)->put_part(Bytes(std::string(1 << 16, 'x')))) _exit(2);
      if (sigkill) raise(SIGKILL);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(sigkill ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(store_->head("acme/sst/level0/big.parquet").error().is_not_found());
    EXPECT_TRUE(listed("").empty());
    EXPECT_FALSE(exists(root_ + "/acme/sst/level0/big.parquet"));
  }
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A sweep with no grace at all (its cutoff in the future) removes the staging
// files of writers that are gone, and none of a writer that still has its
// file open, in this process or another, however old the file looks.
TEST_F(LocalStore, StagingSweepSparesLiveWritersWhateverTheGrace) {
  const std::string tmp = root_ + "/.korvel/tmp";
  auto live = store_->put_multipart("acme/sst/live.parquet");
  ASSERT_TRUE(live);
  ASSERT_TRUE((*live)->put_part(Bytes::copy_of("kept")));
  std::ofstream(tmp + "/left-by-a-killed-writer") << "partial";
  struct utimbuf two_hours_ago {};
  two_hours_ago.actime = two_hours_ago.modtime = ::time(nullptr) - 7200;
  for (const std::string& name : dir_entries(tmp)) ASSERT_EQ(::utime((tmp + "/" + name).c_str(), &two_hours_ago), 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    auto up = store_->put_multipart("acme/sst/child.parquet");
    if (!up || !(*up)->put_part(Bytes::copy_of("child"))) _exit(2);
    if (write(ready[1], "r", 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  // The child goes on every path out of the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(dir_entries(tmp).size(), 3u);

  auto swept = store_->sweep_staging(wall_ms() + 60'000, 100);
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(*swept, 1u);
  EXPECT_EQ(dir_entries(tmp).size(), 2u);
  ASSERT_TRUE((*live)->complete());
  EXPECT_EQ(store_->get("acme/sst/live.parquet")->to_string(), "kept");

  // Once the child is killed its file has no owner left.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  reaper.pid = 0;
  swept = store_->sweep_staging(wall_ms() + 60'000, 100);
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(*swept, 1u);
  EXPECT_TRUE(dir_entries(tmp).empty());
}

// Puts from two handles while a third sweeps staging files with no grace, in
// a loop: every put lands.
TEST_F(LocalStore, PutsRacingAStagingSweepWithNoGraceAllLand) {
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    auto own = LocalFileObjectStore::open(root_);
    if (!own) return;
    while (!done) (void)(*own)->sweep_staging(wall_ms() + 60'000, 1000);
  });
  // Each writer's first failure, or "" when all its puts landed.
  auto writer = [&](int who) -> std::string {
    auto own = LocalFileObjectStore::open(root_);
    if (!own) return own.error().to_string();
    for (int i = 0; i < 400; ++i) {
      const std::string n = std::to_string(who) + "-" + std::to_string(i);
      if (auto r = (*own)->put("acme/made/" + n, Bytes::copy_of(n), PutMode::create()); !r)
        return "create " + n + ": " + r.error().to_string();
      if (auto r = (*own)->put("acme/current-" + std::to_string(who), Bytes::copy_of(n), PutMode::overwrite()); !r)
        return "overwrite " + n + ": " + r.error().to_string();
    }
    return "";
  };
  std::vector<std::string> results(2, "not run");
  std::thread a([&] { results[0] = writer(0); });
  std::thread b([&] { results[1] = writer(1); });
  a.join();
  b.join();
  done = true;
  sweeper.join();
  EXPECT_EQ(results, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(listed("acme/made").size(), 800u);
}

// Multi-range reads give the same bytes whatever the page cache holds of
// the file: nothing, everything, or pages here and there, so that a group
// is read partly from the cache and partly from the device.
TEST_F(LocalStore, MultiRangeReadsMatchTheObjectWhateverIsCached) {
  constexpr size_t kSize = 3 << 20;
  std::string body(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  put("ns/cold", body);
  const std::string path = root_ + "/ns/cold";
  std::mt19937_64 rng(0xc01d);
  for (int round = 0; round < 24; ++round) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    // round % 3: all evicted, some pages read back, all read back.
    const size_t warm_every = round % 3 == 0 ? 0 : round % 3 == 1 ? 1 + rng() % 7 : 1;
    char byte;
    for (size_t page = 0; warm_every != 0 && page * 4096 < kSize; page += warm_every)
      ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(page * 4096)), 1);
    ::close(fd);
    std::vector<ByteRange> ranges;
    const int n = 2 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const uint64_t start = rng() % kSize;
      const uint64_t len = rng() % 4 == 0 ? rng() % 70000 : rng() % 600;
      ranges.push_back({start, std::min<uint64_t>(kSize, start + len)});
    }
    auto got = store_->get_ranges("ns/cold", ranges);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i)
      ASSERT_EQ((*got)[i].to_string(), body.substr(ranges[i].start, ranges[i].end - ranges[i].start))
          << "round " << round << " range " << i;
  }
}

// A write-once (SST) key under namespace "ns" with a fresh id.
std::string sst_key(const std::string& tail) {
  return NamespacePaths{"", "ns"}.sst_object(0, sst_file::new_object_id().to_string() + "-" + tail);
}

// Distinct bytes for every key, so a descriptor of the wrong file shows.
std::string body_for(const std::string& key, size_t size) {
  std::string body(size, '\0');
  uint64_t h = std::hash<std::string>{}(key) | 1;
  for (size_t i = 0; i < size; ++i) {
    h ^= h << 13, h ^= h >> 7, h ^= h << 17;
    body[i] = static_cast<char>(h);
  }
  return body;
}

// Ranged, multi-range and whole reads from many threads always give the
// key's own bytes while objects are deleted through the store and new ones
// written under fresh keys; a deleted key, once its delete returned, reads
// as missing.
TEST_F(LocalStore, ReadsThroughKeptDescriptorsMatchTheirObjectsUnderDeletes) {
  constexpr int kReaders = 6;
  constexpr int kSlots = 40;  // more live keys than a reader's turn touches
  std::mutex mu;
  std::vector<std::pair<std::string, size_t>> live;  // key, size
  for (int i = 0; i < kSlots; ++i) {
    const std::string key = sst_key("nodes.parquet");
    const size_t size = 1 + (i * 7919) % 20000;
    put(key, body_for(key, size));
    live.emplace_back(key, size);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(0xfd00 + t);
      while (!stop.load()) {
        std::pair<std::string, size_t> pick;
        {
          std::lock_guard<std::mutex> g(mu);
          pick = live[rng() % live.size()];
        }
        const auto& [key, size] = pick;
        const std::string want = body_for(key, size);
        const uint64_t a = rng() % (size + 1), b = rng() % (size + 1);
        const ByteRange r{std::min(a, b), std::max(a, b)};
        bool ok = true;
        switch (rng() % 3) {
          case 0: {
            auto got = store_->get_range(key, r);
            ok = got ? got->to_string() == want.substr(r.start, r.end - r.start) : got.error().is_not_found();
            break;
          }
          case 1: {
            const ByteRange r2{r.start / 2, r.start / 2 + (r.end - r.start) / 3};
            auto got = store_->get_ranges(key, {r, r2});
            ok = got ? (*got)[0].to_string() == want.substr(r.start, r.end - r.start) &&
                           (*got)[1].to_string() == want.substr(r2.start, r2.end - r2.start)
                     : got.error().is_not_found();
            break;
          }
          default: {
            auto got = store_->get(key);
            ok = got ? got->to_string() == want : got.error().is_not_found();
          }
        }
        if (!ok) faults.fetch_add(1);
      }
    });
  }
  std::mt19937_64 rng(0xde1);
  for (int round = 0; round < 300; ++round) {
    const size_t slot = rng() % kSlots;
    std::string gone;
    {
      std::lock_guard<std::mutex> g(mu);
      gone = live[slot].first;
    }
    ASSERT_TRUE(store_->del(gone));
    auto after = store_->get_range(gone, {0, 1});
    ASSERT_FALSE(after) << "deleted " << gone << " still read";
    EXPECT_TRUE(after.error().is_not_found()) << after.error().to_string();
    const std::string key = sst_key("edges-fwd-KNOWS.csr");
    const size_t size = 1 + rng() % 30000;
    put(key, body_for(key, size));
    std::lock_guard<std::mutex> g(mu);
    live[slot] = {key, size};
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
}

// A key written again through the store, by this instance or another one
// over the same root, is read afresh; keys that are not write-once are
// opened on every read, so a replacement by another process shows at once.
TEST_F(LocalStore, RewrittenKeysAreNeverReadStale) {
  auto other = open_local(root_);
  ASSERT_TRUE(other);
  const std::string sst = sst_key("nodes.parquet");
  struct Case {
    std::string key;
    std::function<void(const std::string&, const std::string&)> rewrite;
  } cases[] = {
      {sst, [&](const std::string& k, const std::string& b) { put(k, b); }},
      {sst, [&](const std::string& k, const std::string& b) { ASSERT_TRUE(other->put(k, Bytes::copy_of(b), PutMode::overwrite())); }},
      {sst, [&](const std::string& k, const std::string& b) {
         ASSERT_TRUE(other->del(k));
         ASSERT_TRUE(other->put(k, Bytes::copy_of(b), PutMode::create()));
       }},
      {"ns/manifest/current.json", [&](const std::string& k, const std::string& b) {
         const std::string tmp = root_ + "/outside";
         std::ofstream(tmp, std::ios::binary) << b;
         ASSERT_EQ(::rename(tmp.c_str(), (root_ + "/" + k).c_str()), 0);
       }},
      {"ns/wal/0000000000000001.wal", [&](const std::string& k, const std::string& b) {
         ASSERT_EQ(::unlink((root_ + "/" + k).c_str()), 0);
         std::ofstream(root_ + "/" + k, std::ios::binary) << b;
       }},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string first = "first " + std::to_string(n), second = "second, longer " + std::to_string(n++);
    put(c.key, first);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(store_->get_range(c.key, {0, 5})->to_string(), "first");
    c.rewrite(c.key, second);
    auto got = store_->get(c.key);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->to_string(), second) << c.key;
    EXPECT_EQ(store_->get_ranges(c.key, {{8, 14}})->at(0).to_string(), "longer") << c.key;
  }
}

// Ranges are clamped or refused by the object's size the same way whether
// the descriptor was just opened or kept from an earlier read.
TEST_F(LocalStore, KeptDescriptorsClampAndRefuseRangesAlike) {
  const std::string key = sst_key("nodes.parquet");
  put(key, "0123456789");
  auto text = [](const StoreResult<Bytes>& r) { return r ? "=" + r->to_string() : "!" + r.error().to_string(); };
  struct Case { ByteRange range; std::string want; } cases[] = {
      {{0, 11}, "=0123456789"},
      {{10, 12}, "="},
      {{9, 10}, "=9"},
      {{11, 12}, "!Generic LocalFileSystem error: wanted range starting at 11, but object was only 10 bytes long"},
      {{20, 30}, "!Generic LocalFileSystem error: wanted range starting at 20, but object was only 10 bytes long"},
      {{5, 3}, "!Generic LocalFileSystem error: range started at 5 and ended at 3"},
  };
  for (const auto& c : cases) {
    auto fresh_store = open_local(root_);
    EXPECT_EQ(text(fresh_store->get_range(key, c.range)), c.want);
    EXPECT_EQ(text(fresh_store->get_range(key, c.range)), c.want);
    auto many = fresh_store->get_ranges(key, {{0, 1}, c.range});
    EXPECT_EQ(many ? "=" + many->at(1).to_string() : "!" + many.error().to_string(), c.want);
  }
}

// Kept descriptors are bounded in number and closed with their store; a
// forked child reads correctly through its parent's store.
TEST_F(LocalStore, KeptDescriptorsAreBoundedClosedWithTheStoreAndForkSafe) {
  store_.reset();
  const size_t before = open_descriptors();
  auto store = open_local(root_);
  std::vector<std::string> keys;
  for (size_t i = 0; i < ReadFdCache::kMaxOpen + 40; ++i) {
    keys.push_back(sst_key("nodes.parquet"));
    ASSERT_TRUE(store->put(keys.back(), Bytes::copy_of(body_for(keys.back(), 64)), PutMode::overwrite()));
  }
  for (const auto& k : keys) ASSERT_EQ(store->get_range(k, {3, 9})->to_string(), body_for(k, 64).substr(3, 6));
  EXPECT_LE(open_descriptors(), before + ReadFdCache::kMaxOpen);
  EXPECT_GT(open_descriptors(), before);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    for (const auto& k : keys) {
      auto got = store->get_range(k, {0, 64});
      ok = ok && got && got->to_string() == body_for(k, 64);
    }
    ok = ok && store->del(keys[0]) && !store->get(keys[0]);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  store.reset();
  EXPECT_EQ(open_descriptors(), before);
}

// A descriptor opened while a drop of its key ran (the read raced a delete)
// is used once but not kept; the entry used last survives an eviction;
// entries are per store instance.
TEST(ReadFdCacheRules, RacingDropsEvictionAndOwners) {
  ReadFdCache cache;
  auto handle = [] { return std::make_shared<const ReadFdCache::Open>(); };
  const uint64_t a = ReadFdCache::new_owner(), b = ReadFdCache::new_owner();

  uint64_t before = cache.drops();
  cache.drop("k");  // a delete between the reader's miss and its insert
  cache.insert(a, "k", handle(), before);
  EXPECT_EQ(cache.find(a, "k"), nullptr);
  cache.insert(a, "k", handle(), cache.drops());
  EXPECT_NE(cache.find(a, "k"), nullptr);
  EXPECT_EQ(cache.find(b, "k"), nullptr);

  for (size_t i = 1; i < ReadFdCache::kMaxOpen; ++i) cache.insert(b, "f" + std::to_string(i), handle(), cache.drops());
  EXPECT_NE(cache.find(a, "k"), nullptr);  // now the most recently used
  cache.insert(b, "new", handle(), cache.drops());
  EXPECT_EQ(cache.size(), ReadFdCache::kMaxOpen);
  EXPECT_NE(cache.find(a, "k"), nullptr);
  EXPECT_EQ(cache.find(b, "f1"), nullptr);  // the least recently used went
  EXPECT_NE(cache.find(b, "f2"), nullptr);

  cache.drop_owner(b);
  EXPECT_EQ(cache.size(), 1u);
  cache.drop("k");
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace korvel
