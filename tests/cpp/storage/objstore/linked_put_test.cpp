// Puts of a finished spool file by linking it into a local store: the object
// and every answer must be those of a put that copies the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "korvel/storage/flush/upload.h"
#include "korvel/storage/objstore/local.h"
#include "korvel/storage/objstore/mapped_file.h"
#include "korvel/storage/objstore/spool_file.h"
#include "storage/temp_dir.h"

namespace korvel {
namespace {

using testing::file_text;

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// Bytes of an unnamed spool file in `dir`, mapped with the file kept.
Bytes spooled(const std::string& dir, const std::string& body) {
  auto spool = SpoolFile::create_in(dir);
  EXPECT_TRUE(spool);
  EXPECT_TRUE(spool->write_all({reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
  auto mapped = map_file_read_only(std::move(*spool).release(), body.size());
  EXPECT_TRUE(mapped);
  return std::move(*mapped);
}

ino_t inode_of(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

size_t staged_files(const std::string& root) {
  size_t n = 0;
  if (DIR* d = ::opendir((root + "/.korvel/tmp").c_str())) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class LinkedPut : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = LocalFileObjectStore::open(tmp_.sub("linked"));
    auto b = LocalFileObjectStore::open(tmp_.sub("copied"));
    ASSERT_TRUE(a && b);
    linked_ = *a;
    copied_ = *b;
  }
  testing::TempDir tmp_;
  std::shared_ptr<LocalFileObjectStore> linked_, copied_;
};

// Each case prepares both stores alike, then puts the same body into `key`:
// by link in one, by copy in the other. Object bytes, errors and modes agree.
TEST_F(LinkedPut, AgreesWithACopiedPut) {
  struct Case {
    const char* name;
    const char* existing_key;  // written first, nullptr for none
    const char* key;
    PutMode mode;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"new key", nullptr, "a/b/new", PutMode::overwrite(), true},
      {"overwrite", "x/old", "x/old", PutMode::overwrite(), true},
      {"create, free", nullptr, "c/free", PutMode::create(), true},
      {"create, taken", "c/taken", "c/taken", PutMode::create(), false},
      {"unflushed", nullptr, "u/1", PutMode::overwrite().unflushed(), true},
      {"deferred", nullptr, "d/1", PutMode::overwrite().deferred_flush(), true},
      {"parent is a file", "f", "f/under", PutMode::overwrite(), false},
      {"reserved key", nullptr, ".korvel/x", PutMode::overwrite(), false},
      {"bad key", nullptr, "a//b", PutMode::overwrite(), false},
  };
  const std::string body = pattern(3 << 20, 'k');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existing_key) {
      for (auto* s : {linked_.get(), copied_.get()})
        ASSERT_TRUE(s->put(c.existing_key, Bytes::copy_of("before"), PutMode::overwrite()));
    }
    Bytes data = spooled(tmp_.path(), body);
    const int fd = mapped_file_of(data.span());
    ASSERT_GE(fd, 0);
    auto by_link = linked_->put_linked(c.key, data, c.mode);
    auto by_copy = copied_->put(c.key, Bytes::copy_of(body), c.mode);
    ASSERT_EQ(by_link.has_value(), c.ok) << (by_link ? "" : by_link.error().to_string());
    ASSERT_EQ(by_copy.has_value(), c.ok) << (by_copy ? "" : by_copy.error().to_string());
    if (!c.ok) {
      EXPECT_EQ(by_link.error().kind, by_copy.error().kind);
      std::string text = by_link.error().to_string();
      const std::string root = linked_->canonical_root();
      if (auto at = text.find(root); at != std::string::npos)
        text.replace(at, root.size(), copied_->canonical_root());
      EXPECT_EQ(text, by_copy.error().to_string());
      if (c.existing_key) EXPECT_EQ(file_text(linked_->fs_path(c.existing_key)), "before");
    } else {
      ASSERT_TRUE(by_link->has_value()) << "the spool was copied, not linked";
      const std::string path = linked_->fs_path(c.key);
      EXPECT_EQ(inode_of(path), inode_of(fd));
      EXPECT_EQ(file_text(path), body);
      EXPECT_EQ(mode_of(path), mode_of(copied_->fs_path(c.key)));
      auto head = linked_->head(c.key);
      ASSERT_TRUE(head);
      EXPECT_EQ(head->e_tag, (*by_link)->e_tag);
      // No lock of the staging step stays on the object.
      int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
      ::close(probe);
      // The mapped bytes stay readable after the put.
      EXPECT_EQ(data.view(), body);
    }
    EXPECT_EQ(staged_files(linked_->canonical_root()), 0u);
  }
  ASSERT_TRUE(flush_deferred_puts());
}

// Bytes no store can name are left for a copy, untouched: nothing is put.
TEST_F(LinkedPut, DeclinesWhatItCannotLink) {
  const std::string body = pattern(1 << 20, 'q');
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    PutMode mode;
  };
  const std::string shm = "/dev/shm";
  const bool has_shm = ::access(shm.c_str(), W_OK) == 0;
  const std::vector<Case> cases = {
      {"memory", [&] { return Bytes::copy_of(body); }, PutMode::overwrite()},
      {"map without its file",
       [&] {
         auto spool = SpoolFile::create_in(tmp_.path());
         EXPECT_TRUE(spool->write_all({reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
         return *map_read_only(spool->fd(), body.size());
       },
       PutMode::overwrite()},
      {"a slice of the map", [&] { return spooled(tmp_.path(), body).slice(1, 100); }, PutMode::overwrite()},
      {"conditional put", [&] { return spooled(tmp_.path(), body); }, PutMode::update("x", std::nullopt)},
      {"named file",
       [&] {
         // A file that had a name cannot be given one again once unlinked.
         const std::string p = tmp_.sub("named");
         int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
         ::unlink(p.c_str());
         return *map_file_read_only(fd, body.size());
       },
       PutMode::overwrite()},
      {"another file system",
       [&] { return spooled(has_shm ? shm : tmp_.path(), body); }, PutMode::overwrite()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another file system" && !has_shm) continue;
    Bytes data = c.make();
    auto r = linked_->put_linked("k", data, c.mode);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(linked_->head("k"));
    EXPECT_EQ(staged_files(linked_->canonical_root()), 0u);
  }
}

// Once linked, the file has a name: the same bytes put again are copied, so
// two objects never share one file.
TEST_F(LinkedPut, SecondPutOfTheSameBytesCopies) {
  const std::string body = pattern(2 << 20, 'r');
  Bytes data = spooled(tmp_.path(), body);
  auto first = linked_->put_linked("one", data, PutMode::overwrite());
  ASSERT_TRUE(first && first->has_value());
  auto second = linked_->put_linked("two", data, PutMode::overwrite());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
}

// The flush's upload names a spooled body in a local store and copies it
// anywhere else (here: a spool on another file system), same object bytes;
// either way the spool's descriptor is closed once the body is stored.
TEST_F(LinkedPut, UploadLinksOrCopies) {
  const std::string body = pattern(7 << 20, 's');
  std::vector<std::string> dirs = {tmp_.path()};
  if (::access("/dev/shm", W_OK) == 0) dirs.push_back("/dev/shm");
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    Bytes data = spooled(dir, body);
    const ino_t spool = inode_of(mapped_file_of(data.span()));
    ASSERT_TRUE(flush::upload_parts(*linked_, "sst/" + std::to_string(dirs.size()), flush::PutPayload{{data}}));
    const std::string path = linked_->fs_path("sst/" + std::to_string(dirs.size()));
    EXPECT_EQ(file_text(path), body);
    EXPECT_EQ(inode_of(path) == spool, dir == tmp_.path());
    // The stored body keeps no descriptor open, only its (readable) map.
    EXPECT_EQ(mapped_file_of(data.span()), -1);
    EXPECT_EQ(data.view(), body);
    ASSERT_TRUE(linked_->del("sst/" + std::to_string(dirs.size())));
  }
}

// A process killed after linking its staging name leaves an ordinary
// staging file: unlocked once the process is gone, and swept.
TEST_F(LinkedPut, StagingLinkOfAKilledWriterIsSwept) {
  auto inner = LocalFileSystem::open(linked_->canonical_root());
  ASSERT_TRUE(inner);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Bytes data = spooled(tmp_.path(), pattern(4096, 'z'));
    auto temp = (*inner)->link_temp(mapped_file_of(data.span()));
    if (!temp || !temp->has_value()) ::_exit(2);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child could not link: " << WEXITSTATUS(status);
  ASSERT_EQ(staged_files(linked_->canonical_root()), 1u);
  auto swept = linked_->sweep_staging(std::numeric_limits<int64_t>::max(), 10);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 1u);
  EXPECT_EQ(staged_files(linked_->canonical_root()), 0u);
}

}  // namespace
}  // namespace korvel
