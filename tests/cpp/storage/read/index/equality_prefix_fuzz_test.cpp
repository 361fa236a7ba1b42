// Randomised paged equality indexes read by prefix, from the end and whole:
// a sound index gives prefixes of its postings in key order (from the end,
// in reverse key order); damaged bytes and rewired next-page links (cycles
// included, with valid page checksums) end in an error or a consistent
// answer, never a crash or an endless walk.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "korvel/core/little_endian.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/read/index/equality_prefix.h"
#include "korvel/storage/sst/paged_index/builder.h"

namespace korvel {
namespace {

using Postings = std::map<std::string, std::vector<NodeId>>;

NodeId id_of(uint32_t n) {
  NodeId id;
  le::store_u32(id.bytes.data() + 12, n);
  return id;
}

Postings random_postings(std::mt19937& rng) {
  Postings out;
  const int keys = 1 + static_cast<int>(rng() % 400);
  uint32_t next_id = 0;
  for (int i = 0; i < keys; ++i) {
    // Long keys spread entries over many leaf pages.
    std::string key = std::to_string(rng() % 100000) + std::string(rng() % 200, 'k');
    std::vector<NodeId>& ids = out[key];
    ids.clear();
    const int n = static_cast<int>(rng() % 5 == 0 ? rng() % 300 : rng() % 4);
    for (int j = 0; j < n; ++j) ids.push_back(id_of(next_id++));
  }
  return out;
}

Bytes build(const Postings& postings) {
  PagedIndexBuilder b(PagedIndexKind::Equality);
  for (const auto& [key, ids] : postings) EXPECT_TRUE(b.push_posting(key, ids));
  auto bytes = std::move(b).finish_bytes();
  EXPECT_TRUE(bytes);
  return *bytes;
}

void put(InMemoryObjectStore& store, const std::string& path, const std::string& body) {
  ASSERT_TRUE(store.put(path, Bytes::copy_of(body), PutMode::overwrite()));
}

uint32_t leaf_count(const std::string& body) {
  return le::load_u32(reinterpret_cast<const uint8_t*>(body.data()) + paged_index::kHeaderLeafPageCountOffset);
}

// Points leaf `page` at `next` and reseals its checksum, as a writer bug
// would leave it.
void relink(std::string& body, uint32_t page, uint32_t next) {
  auto* p = reinterpret_cast<uint8_t*>(body.data()) + paged_index::kHeaderSize + size_t{page} * paged_index::kPageSize;
  le::store_u32(p + paged_index::kPageNextOffset, next);
  le::store_u32(p + paged_index::kPageCrcOffset,
                paged_index::page_crc({p, paged_index::kPageSize}, true));
}

// Every key of the prefix is a key of the index with a prefix of its
// posting; within the budget the prefix equals the index's leading part.
void expect_consistent(const Postings& truth, const read::EqualityPrefix& got, uint64_t budget) {
  uint64_t total = 0;
  for (const auto& [key, ids] : got.entries) {
    auto it = truth.find(key);
    ASSERT_NE(it, truth.end());
    ASSERT_LE(ids.size(), it->second.size());
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), it->second.begin()));
    total += ids.size();
  }
  EXPECT_LE(total, budget);
  uint64_t all = 0;
  for (const auto& [_, ids] : truth) all += ids.size();
  if (!got.truncated) {
    EXPECT_EQ(got.entries, truth);
  }
  if (budget >= all) {
    EXPECT_FALSE(got.truncated);
  }
}

TEST(EqualityPrefixFuzz, RandomIndexesGiveLeadingPostings) {
  std::mt19937 rng(11);
  InMemoryObjectStore store;
  for (int iter = 0; iter < 60; ++iter) {
    const Postings truth = random_postings(rng);
    const Bytes body = build(truth);
    put(store, "eq", std::string(reinterpret_cast<const char*>(body.data()), body.size()));
    for (uint64_t budget : {uint64_t{1}, uint64_t{1} + rng() % 50, uint64_t{1} + rng() % 2000, ~uint64_t{0}}) {
      auto got = read::read_equality_prefix(store, "eq", budget, nullptr);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->entry_count, truth.size());
      expect_consistent(truth, *got, budget);
    }
    auto whole = read::decode_paged_equality_whole(body, "ns/eq.pidx", truth.size(), nullptr);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->entries, truth);
    auto miscounted = read::decode_paged_equality_whole(body, "ns/eq.pidx", truth.size() + 1, nullptr);
    ASSERT_FALSE(miscounted);
    EXPECT_NE(miscounted.error().to_string().find("paged equality entry count mismatch: manifest"),
              std::string::npos);
  }
}

// The read from the end: keys from the greatest, each with its first ids,
// until the budget is spent.
read::EqualityPrefix trailing(const Postings& truth, uint64_t budget) {
  read::EqualityPrefix out;
  uint64_t collected = 0;
  size_t seen = 0;
  for (auto it = truth.rbegin(); it != truth.rend() && collected < budget; ++it, ++seen) {
    const uint64_t taken = std::min<uint64_t>(budget - collected, it->second.size());
    if (taken < it->second.size()) out.truncated = true;
    out.entries[it->first].assign(it->second.begin(), it->second.begin() + static_cast<ptrdiff_t>(taken));
    collected += taken;
  }
  if (seen < truth.size()) out.truncated = true;
  return out;
}

TEST(EqualityPrefixFuzz, RandomIndexesGiveTrailingPostings) {
  std::mt19937 rng(15);
  InMemoryObjectStore store;
  for (int iter = 0; iter < 60; ++iter) {
    const Postings truth = random_postings(rng);
    const Bytes body = build(truth);
    put(store, "eq", std::string(reinterpret_cast<const char*>(body.data()), body.size()));
    for (uint64_t budget : {uint64_t{1}, uint64_t{1} + rng() % 50, uint64_t{1} + rng() % 2000, ~uint64_t{0}}) {
      auto got = read::read_equality_prefix(store, "eq", budget, nullptr, true);
      ASSERT_TRUE(got) << got.error().to_string();
      const read::EqualityPrefix want = trailing(truth, budget);
      EXPECT_EQ(got->entry_count, truth.size());
      EXPECT_EQ(got->entries, want.entries);
      EXPECT_EQ(got->truncated, want.truncated);
    }
  }
}

// The keys of a random range: bounds taken from the index's keys or made
// up, each inclusive or not, either absent.
PagedKeyRange random_range(std::mt19937& rng, const Postings& truth) {
  auto bound = [&]() {
    if (rng() % 2 == 0) {
      auto it = truth.begin();
      std::advance(it, static_cast<ptrdiff_t>(rng() % truth.size()));
      return it->first;
    }
    return std::to_string(rng() % 100000);
  };
  PagedKeyRange range;
  if (rng() % 4 != 0) range.low = bound();
  range.low_inclusive = rng() % 2 == 0;
  if (rng() % 4 != 0) range.high = bound();
  range.high_inclusive = rng() % 2 == 0;
  if (range.high && *range.high < range.low) std::swap(*range.high, range.low);
  return range;
}

// Within a range, from either end, the read takes the keys nearest that end
// with their first ids up to the budget; untruncated, it holds the range
// whole, and a budget above the range's ids never truncates it.
TEST(EqualityPrefixFuzz, RandomRangesGivePostingsFromEitherEnd) {
  std::mt19937 rng(17);
  InMemoryObjectStore store;
  for (int iter = 0; iter < 120; ++iter) {
    const Postings truth = random_postings(rng);
    const Bytes body = build(truth);
    put(store, "eq", std::string(reinterpret_cast<const char*>(body.data()), body.size()));
    const PagedKeyRange range = random_range(rng, truth);
    Postings in_range;
    uint64_t ids = 0;
    for (const auto& [key, posting] : truth) {
      if (range.above_low(key) && range.below_high(key)) {
        in_range.emplace(key, posting);
        ids += posting.size();
      }
    }
    for (const bool from_end : {false, true}) {
      for (uint64_t budget : {uint64_t{1}, uint64_t{1} + rng() % 50, uint64_t{1} + rng() % 2000, ~uint64_t{0}}) {
        auto got = read::read_equality_prefix(store, "eq", budget, nullptr, from_end, &range);
        ASSERT_TRUE(got) << got.error().to_string();
        read::EqualityPrefix want;
        uint64_t collected = 0;
        auto take = [&](const std::pair<const std::string, std::vector<NodeId>>& e) {
          const uint64_t taken = std::min<uint64_t>(budget - collected, e.second.size());
          want.entries[e.first].assign(e.second.begin(), e.second.begin() + static_cast<ptrdiff_t>(taken));
          collected += taken;
        };
        if (from_end) {
          for (auto it = in_range.rbegin(); it != in_range.rend() && collected < budget; ++it) take(*it);
        } else {
          for (auto it = in_range.begin(); it != in_range.end() && collected < budget; ++it) take(*it);
        }
        EXPECT_EQ(got->entries, want.entries) << iter << " " << from_end << " " << budget;
        if (!got->truncated) {
          EXPECT_EQ(got->entries, in_range);
        }
        if (budget > ids) {
          EXPECT_FALSE(got->truncated);
        }
      }
    }
  }
}

// Read from the end, a leaf whose link is not to the page after it is
// refused, whatever the budget.
TEST(EqualityPrefixFuzz, RandomRelinkedLeavesRefuseTheTrailingRead) {
  std::mt19937 rng(16);
  InMemoryObjectStore store;
  int refused = 0;
  for (int iter = 0; iter < 100; ++iter) {
    const Postings truth = random_postings(rng);
    const Bytes built = build(truth);
    std::string body(reinterpret_cast<const char*>(built.data()), built.size());
    const uint32_t leaves = leaf_count(body);
    if (leaves < 2) continue;
    const uint32_t from = rng() % leaves;
    uint32_t to = rng() % (leaves + 2);
    if (to == from + 1) to = from;
    relink(body, from, to);
    put(store, "eq", body);
    auto got = read::read_equality_prefix(store, "eq", ~uint64_t{0}, nullptr, true);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is<StorageError::Invariant>()) << got.error().to_string();
    ++refused;
  }
  EXPECT_GT(refused, 0);
}

TEST(EqualityPrefixFuzz, RandomCyclicLinksEndTheWalk) {
  std::mt19937 rng(12);
  InMemoryObjectStore store;
  int cycles = 0;
  for (int iter = 0; iter < 200; ++iter) {
    Postings truth = random_postings(rng);
    // Empty postings add no ids, so only the page bound can end their cycle.
    for (auto& [_, ids] : truth) {
      if (rng() % 2) ids.clear();
    }
    const Bytes built = build(truth);
    std::string body(reinterpret_cast<const char*>(built.data()), built.size());
    const uint32_t leaves = leaf_count(body);
    if (leaves < 2) continue;
    const uint32_t from = rng() % leaves;
    const uint32_t to = rng() % 4 == 0 ? leaves + rng() % 3 : rng() % (from + 1);
    relink(body, from, to);
    put(store, "eq", body);
    auto got = read::read_equality_prefix(store, "eq", ~uint64_t{0}, nullptr);
    if (got) {
      expect_consistent(truth, *got, ~uint64_t{0});
    } else {
      ASSERT_TRUE(got.error().is<StorageError::Invariant>()) << got.error().to_string();
      ++cycles;
    }
  }
  EXPECT_GT(cycles, 0);
}

TEST(EqualityPrefixFuzz, RandomByteDamageNeverCrashes) {
  std::mt19937 rng(13);
  InMemoryObjectStore store;
  for (int iter = 0; iter < 300; ++iter) {
    const Postings truth = random_postings(rng);
    const Bytes built = build(truth);
    std::string body(reinterpret_cast<const char*>(built.data()), built.size());
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) body[rng() % body.size()] ^= static_cast<char>(1 + rng() % 255);
    if (rng() % 5 == 0) body.resize(rng() % body.size());
    put(store, "eq", body);
    const uint64_t budget = 1 + rng() % 1000;
    for (const bool from_end : {false, true}) {
      auto got = read::read_equality_prefix(store, "eq", budget, nullptr, from_end);
      if (got) {
        EXPECT_LE(got->entries.size(), truth.size() + 1);
      }
    }
    auto whole = read::decode_paged_equality_whole(Bytes::copy_of(body), "ns/eq.pidx", truth.size(), nullptr);
    if (whole) {
      EXPECT_EQ(whole->entries.size(), truth.size());
    }
  }
}

TEST(EqualityPrefixFuzz, RandomPastDeadlineTimesOut) {
  std::mt19937 rng(14);
  InMemoryObjectStore store;
  const Bytes body = build(random_postings(rng));
  put(store, "eq", std::string(reinterpret_cast<const char*>(body.data()), body.size()));
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  auto got = read::read_equality_prefix(store, "eq", 10, &past);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<StorageError::Timeout>());
  auto whole = read::decode_paged_equality_whole(body, "ns/eq.pidx", 0, &past);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().is<StorageError::Timeout>());
}

}  // namespace
}  // namespace korvel
