#include "korvel/storage/sst/nodes/reuse_pool.h"

#include <arrow/memory_pool.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace korvel::nodes {
namespace {

struct Live {
  uint8_t* data;
  int64_t size;
  int64_t alignment;
  uint8_t fill;
};

// Byte i of a block holds fill + i. The bytes to expect, from any fill,
// taken from one run of 0, 1, ..., 255, 0, 1, ...: compared and painted a
// block at a time, as byte loops cost a minute under the sanitizers.
const uint8_t* pattern() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> v(static_cast<size_t>(10 * ReusePool::kLargeBytes) + 256);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i);
    return v;
  }();
  return bytes.data();
}

bool holds(const Live& b, int64_t n) {
  return n <= 0 || std::memcmp(b.data, pattern() + b.fill, static_cast<size_t>(n)) == 0;
}

void paint(const Live& b, int64_t from) {
  if (from < b.size) std::memcpy(b.data + from, pattern() + b.fill + from, static_cast<size_t>(b.size - from));
}

// Random allocations, growths, shrinks and frees of blocks on both sides of
// the reuse threshold: every block keeps its bytes, the pool counts what is
// handed out, keeps no more spares than allowed, and gives every byte back
// to the pool under it.
TEST(ReusePoolRandom, BlocksKeepTheirBytesAndAllGoBack) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    arrow::ProxyMemoryPool base(arrow::system_memory_pool());
    {
      ReusePool pool(&base);
      std::vector<Live> live;
      const int64_t large = ReusePool::kLargeBytes;
      const std::vector<int64_t> sizes = {0, 1, 64, 4096, large - 1, large, large + 1, 3 * large, 9 * large};
      auto size_of = [&] { return sizes[rng() % sizes.size()] + static_cast<int64_t>(rng() % 3); };
      for (int step = 0; step < 400; ++step) {
        const uint32_t op = rng() % 3;
        if (op == 0 || live.empty()) {
          const int64_t alignment = rng() % 5 == 0 ? 4096 : arrow::kDefaultBufferAlignment;
          Live b{nullptr, size_of(), alignment, static_cast<uint8_t>(rng())};
          ASSERT_TRUE(pool.Allocate(b.size, b.alignment, &b.data).ok());
          // Empty blocks all share one address, aligned to the default only.
          if (b.size > 0) ASSERT_EQ(reinterpret_cast<uintptr_t>(b.data) % static_cast<uintptr_t>(b.alignment), 0u);
          paint(b, 0);
          live.push_back(b);
        } else if (op == 1) {
          Live& b = live[rng() % live.size()];
          const int64_t size = size_of();
          ASSERT_TRUE(pool.Reallocate(b.size, size, b.alignment, &b.data).ok());
          if (size > 0) ASSERT_EQ(reinterpret_cast<uintptr_t>(b.data) % static_cast<uintptr_t>(b.alignment), 0u);
          ASSERT_TRUE(holds(b, std::min(b.size, size)));
          const int64_t old = b.size;
          b.size = size;
          paint(b, std::min(old, size));
        } else {
          const size_t at = rng() % live.size();
          ASSERT_TRUE(holds(live[at], live[at].size));
          pool.Free(live[at].data, live[at].size, live[at].alignment);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        }
        int64_t sum = 0;
        for (const Live& b : live) sum += b.size;
        ASSERT_EQ(pool.bytes_allocated(), sum);
        ASSERT_LE(pool.spare_count(), ReusePool::kMaxSpare);
      }
      for (const Live& b : live) {
        ASSERT_TRUE(holds(b, b.size));
        pool.Free(b.data, b.size, b.alignment);
      }
      EXPECT_EQ(pool.bytes_allocated(), 0);
    }
    EXPECT_EQ(base.bytes_allocated(), 0);
  }
}

// What is kept for reuse and what is taken again, case by case.
TEST(ReusePoolCases, OnlyLargeDefaultAlignedBlocksComeBack) {
  const int64_t large = ReusePool::kLargeBytes;
  struct Case {
    const char* name;
    int64_t freed;
    int64_t alignment;
    int64_t asked;
    bool kept;   // the freed block waits for reuse
    bool taken;  // the next allocation is that block
  };
  const Case cases[] = {
      {"same size", 4 * large, arrow::kDefaultBufferAlignment, 4 * large, true, true},
      {"smaller ask", 4 * large, arrow::kDefaultBufferAlignment, large, true, true},
      {"larger ask", 4 * large, arrow::kDefaultBufferAlignment, 4 * large + 1, true, false},
      {"small ask", 4 * large, arrow::kDefaultBufferAlignment, large - 1, true, false},
      {"small block", large - 1, arrow::kDefaultBufferAlignment, large - 1, false, false},
      {"other alignment", 4 * large, 4096, 4 * large, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::ProxyMemoryPool base(arrow::system_memory_pool());
    {
      ReusePool pool(&base);
      uint8_t* first = nullptr;
      ASSERT_TRUE(pool.Allocate(c.freed, c.alignment, &first).ok());
      pool.Free(first, c.freed, c.alignment);
      EXPECT_EQ(pool.spare_count(), c.kept ? 1u : 0u);
      EXPECT_EQ(base.bytes_allocated(), c.kept ? c.freed : 0);
      uint8_t* second = nullptr;
      ASSERT_TRUE(pool.Allocate(c.asked, c.alignment, &second).ok());
      EXPECT_EQ(pool.spare_count(), c.kept && !c.taken ? 1u : 0u);
      if (c.taken) EXPECT_EQ(second, first);
      pool.Free(second, c.asked, c.alignment);
      pool.ReleaseUnused();
      EXPECT_EQ(pool.spare_count(), 0u);
      EXPECT_EQ(base.bytes_allocated(), 0);
    }
    EXPECT_EQ(base.bytes_allocated(), 0);
  }
}

// A block grown within what it already holds stays where it is.
TEST(ReusePoolCases, GrowthWithinAReusedBlockDoesNotMove) {
  arrow::ProxyMemoryPool base(arrow::system_memory_pool());
  ReusePool pool(&base);
  const int64_t large = ReusePool::kLargeBytes;
  uint8_t* big = nullptr;
  ASSERT_TRUE(pool.Allocate(8 * large, arrow::kDefaultBufferAlignment, &big).ok());
  pool.Free(big, 8 * large, arrow::kDefaultBufferAlignment);
  uint8_t* p = nullptr;
  ASSERT_TRUE(pool.Allocate(large, arrow::kDefaultBufferAlignment, &p).ok());
  ASSERT_EQ(p, big);
  for (int64_t size = large; size < 8 * large; size *= 2) {
    ASSERT_TRUE(pool.Reallocate(size, size * 2, arrow::kDefaultBufferAlignment, &p).ok());
    EXPECT_EQ(p, big);
  }
  pool.Free(p, 8 * large, arrow::kDefaultBufferAlignment);
}

}  // namespace
}  // namespace korvel::nodes
