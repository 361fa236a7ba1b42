#include "korvel/storage/objstore/direct_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/storage/objstore/local.h"
#include "korvel/storage/objstore/posix_fs.h"
#include "storage/temp_dir.h"

namespace korvel {
namespace {

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

using testing::file_text;

// Cuts `bytes` into pieces of the given sizes in turn (the last repeats).
std::vector<std::string_view> pieces(std::string_view bytes, const std::vector<size_t>& sizes) {
  std::vector<std::string_view> out;
  for (size_t i = 0, at = 0; at < bytes.size(); ++i) {
    const size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], bytes.size() - at);
    out.push_back(bytes.substr(at, n));
    at += n;
  }
  return out;
}

struct WriteCase {
  const char* name;
  size_t size;
  std::vector<size_t> chunks;
  size_t align;
  bool stays_direct;  // on a file system with direct I/O
};

// Every size and cut gives the file the bytes written, whether whole blocks
// went around the cache or a refused direct write sent the rest through it.
TEST(DirectWriter, FilesHoldTheBytesWrittenWhateverTheCuts) {
  const size_t mib = size_t{1} << 20;
  const std::vector<WriteCase> cases = {
      {"empty", 0, {1}, 4096, true},
      {"under a block", 100, {7}, 4096, true},
      {"one block", 4096, {4096}, 4096, true},
      {"block and a byte", 4097, {4096, 1}, 4096, true},
      {"odd chunks over buffers", 9 * mib + 12345, {1000003, 17, 3 * mib}, 4096, true},
      {"whole buffers", 8 * mib, {4 * mib}, 4096, true},
      {"one chunk larger than the buffer", 13 * mib + 1, {13 * mib + 1}, 4096, true},
      // Blocks of one byte: the tail is not aligned for the device, its
      // direct write is refused and goes through the cache.
      {"refused tail", 4 * mib + 3, {mib}, 1, false},
  };
  testing::TempDir tmp;
  uint32_t seed = 1;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.sub(std::string("f") + std::to_string(seed));
    const std::string bytes = random_bytes(c.size, seed++);
    auto fd = posix_fs::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_TRUE(fd);
    bool direct = false;
    {
      posix_fs::DirectWriter w(fd->get(), c.align);
      for (std::string_view p : pieces(bytes, c.chunks)) {
        ASSERT_TRUE(w.write(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
      }
      ASSERT_TRUE(w.finish());
      direct = w.direct();
    }
    // The descriptor is left for plain writes and flushes.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_DIRECT, 0);
    EXPECT_FALSE(direct);
    ASSERT_TRUE(posix_fs::sync_fd(fd->get()));
    EXPECT_TRUE(file_text(path) == bytes) << "file of " << file_text(path).size() << " bytes, wrote " << c.size;
  }
}

// Uncached puts of every size read back as written, through the store.
TEST(DirectWriter, UncachedPutsReadBackAsWritten) {
  testing::TempDir tmp;
  auto store = LocalFileObjectStore::open(tmp.sub("root"));
  ASSERT_TRUE(store) << store.error().to_string();
  const size_t mib = size_t{1} << 20;
  const size_t sizes[] = {0, 5000, mib - 1, mib, 6 * mib + 4097};
  uint32_t seed = 100;
  for (size_t size : sizes) {
    for (PutMode mode : {PutMode::create().write_uncached(), PutMode::overwrite().deferred_flush().write_uncached()}) {
      const std::string key = "ns/o" + std::to_string(seed);
      const std::string bytes = random_bytes(size, seed++);
      auto put = (*store)->put(key, Bytes::copy_of(bytes), mode);
      ASSERT_TRUE(put) << put.error().to_string();
      auto got = (*store)->get(key);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_TRUE(got->view() == bytes) << size;
      auto again = (*store)->put(key, Bytes::copy_of("x"), PutMode::create().write_uncached());
      EXPECT_TRUE(!again && again.error().is_already_exists());
    }
  }
}

}  // namespace
}  // namespace korvel
