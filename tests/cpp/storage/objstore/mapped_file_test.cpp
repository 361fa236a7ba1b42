#include "korvel/storage/objstore/mapped_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/storage/objstore/spool_file.h"

namespace korvel {
namespace {

constexpr size_t kLength = 8u << 20;

std::vector<uint8_t> pattern() {
  std::vector<uint8_t> out(kLength);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 131 + i / 4096);
  return out;
}

// The resident kilobytes of the map that starts at `start`, from smaps.
uint64_t resident_kib(const void* start) {
  char want[32];
  std::snprintf(want, sizeof want, "%lx-", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start)));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    if (line.find('-') != std::string::npos && line.find(':') > line.find(' ')) inside = line.rfind(want, 0) == 0;
    if (inside && line.rfind("Rss:", 0) == 0) {
      std::istringstream in(line.substr(4));
      uint64_t kib = 0;
      in >> kib;
      return kib;
    }
  }
  ADD_FAILURE() << "no map at " << want;
  return 0;
}

uint64_t touch(std::span<const uint8_t> bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 4096) sum += bytes[i];
  return sum;
}

TEST(MappedFile, ReleasedPagesLeaveTheResidentSetAndReadTheSame) {
  const std::vector<uint8_t> want = pattern();
  auto spool = SpoolFile::create();
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool->write_all(want));
  auto mapped = map_read_only(spool->fd(), want.size());
  ASSERT_TRUE(mapped);
  const Bytes bytes = std::move(*mapped);

  (void)touch(bytes.span());
  EXPECT_GE(resident_kib(bytes.data()), kLength / 1024 / 2);
  release_mapped_pages(bytes.span());
  EXPECT_LT(resident_kib(bytes.data()), 64u);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.data()));

  // A part of the map: only the whole pages inside it go.
  (void)touch(bytes.span());
  release_mapped_pages(bytes.span().subspan(1, kLength / 2));
  const uint64_t left = resident_kib(bytes.data());
  EXPECT_GE(left, kLength / 1024 / 2);
  EXPECT_LT(left, kLength / 1024);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.data()));
}

TEST(MappedFile, OtherMemoryIsLeftAsItIs) {
  const std::vector<uint8_t> want = pattern();
  std::vector<uint8_t> heap = want;  // large enough for pages of its own
  release_mapped_pages(heap);
  EXPECT_EQ(heap, want);

  // A range that runs past the end of a live map is not released either.
  auto spool = SpoolFile::create();
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool->write_all(want));
  auto mapped = map_read_only(spool->fd(), want.size());
  ASSERT_TRUE(mapped);
  (void)touch(mapped->span());
  const uint64_t before = resident_kib(mapped->data());
  release_mapped_pages(std::span<const uint8_t>(mapped->data(), kLength + 8192));
  EXPECT_EQ(resident_kib(mapped->data()), before);

  release_mapped_pages({});
  release_mapped_pages(std::span<const uint8_t>(mapped->data() + 10, 100));  // no whole page
  EXPECT_TRUE(std::equal(want.begin(), want.end(), mapped->data()));
}

}  // namespace
}  // namespace korvel
