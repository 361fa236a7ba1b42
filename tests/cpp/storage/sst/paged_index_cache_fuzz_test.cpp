// Lookups that keep verified headers and pages in a cache set answer
// exactly as lookups that read everything afresh, and never keep what
// failed a check.
#include <gtest/gtest.h>

#include <random>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/sst/paged_index/paged_pages.h"
#include "storage/sst/paged_index_fixture.h"

namespace korvel {
namespace {

constexpr uint64_t MiB = 1048576;
const std::string kKey = "root/" + kPath;

std::shared_ptr<CacheSet> set_with_metadata_budget(uint64_t budget) {
  return std::make_shared<CacheSet>(CacheSetBudgets{MiB, MiB, MiB, budget, MiB, MiB, MiB, MiB},
                                    CacheSet::KeyTracking::Untracked);
}

// n entries under the even numbers 0, 2, ... as keys of one width, so that
// wide keys make trees of two or three levels; values of random lengths.
struct RandomIndex {
  PagedIndexKind kind;
  int n;
  size_t width;
  std::string body;
};

RandomIndex random_index(std::mt19937_64& rng) {
  const PagedIndexKind kinds[] = {PagedIndexKind::Unique, PagedIndexKind::Equality,
                                  PagedIndexKind::NodeRecord};
  RandomIndex r{kinds[rng() % 3], 1 + static_cast<int>(rng() % 5000), 8 + rng() % 120, {}};
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < r.n; ++i)
    entries.push_back({key_of(2 * i, r.width), std::string(rng() % 50, static_cast<char>('a' + rng() % 26))});
  r.body = build(r.kind, entries);
  return r;
}

// Present keys (even, below 2n), absent ones (odd) and some past the last.
std::vector<std::string> random_keys(std::mt19937_64& rng, const RandomIndex& index) {
  std::vector<std::string> keys;
  const int count = static_cast<int>(rng() % 24);
  for (int k = 0; k < count; ++k)
    keys.push_back(key_of(static_cast<int>(rng() % static_cast<uint64_t>(2 * index.n + 6)), index.width));
  return keys;
}

void expect_same(const Result<PagedLookupResult, StorageError>& cached,
                 const Result<PagedLookupResult, StorageError>& fresh) {
  ASSERT_EQ(cached.has_value(), fresh.has_value())
      << (cached ? fresh.error().to_string() : cached.error().to_string());
  if (!fresh) {
    EXPECT_EQ(cached.error().to_string(), fresh.error().to_string());
    return;
  }
  EXPECT_EQ(cached->entry_count, fresh->entry_count);
  EXPECT_EQ(cached->leaf_entries_scanned, fresh->leaf_entries_scanned);
  EXPECT_EQ(cached->value_bytes_requested, fresh->value_bytes_requested);
  EXPECT_EQ(cached->truncated, fresh->truncated);
  EXPECT_LE(cached->pages_fetched, fresh->pages_fetched);
  EXPECT_LE(cached->bytes_fetched, fresh->bytes_fetched);
  ASSERT_EQ(cached->values.size(), fresh->values.size());
  for (auto a = cached->values.begin(), b = fresh->values.begin(); a != cached->values.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    EXPECT_EQ(a->second.view(), b->second.view());
  }
}

Result<PagedLookupResult, StorageError> run(RecordingStore& store, PagedIndexKind kind,
                                            const std::vector<std::string>& keys,
                                            std::optional<uint64_t> cap, PagedPageCache* cache) {
  return PagedIndex::lookup(store, kPath, 0, kind, keys, cap, nullptr, cache);
}

TEST(PagedIndexCacheFuzz, RandomIndexesAnswerAsUncached) {
  std::mt19937_64 rng(0x5e23);
  for (int round = 0; round < 24; ++round) {
    const RandomIndex index = random_index(rng);
    RecordingStore store;
    store.store(kPath, index.body);
    // From a few pages (constant eviction) to room for everything.
    auto set = set_with_metadata_budget(rng() % 2 ? 3 * 4096 + rng() % 40000 : 64 * MiB);
    cache::CachedPagedPages pages(set, kKey);
    for (int q = 0; q < 30; ++q) {
      const std::vector<std::string> keys = random_keys(rng, index);
      const auto cap = rng() % 4 == 0 ? std::optional<uint64_t>(rng() % 30) : std::nullopt;
      const auto fresh = run(store, index.kind, keys, cap, nullptr);
      const auto cached = run(store, index.kind, keys, cap, pages.get());
      ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
      expect_same(cached, fresh);
    }
  }
}

// The same lookup asked again with everything kept reads only its values.
TEST(PagedIndexCacheFuzz, RepeatedLookupReadsNoHeaderOrPage) {
  std::mt19937_64 rng(0x5e24);
  for (int round = 0; round < 10; ++round) {
    const RandomIndex index = random_index(rng);
    RecordingStore store;
    store.store(kPath, index.body);
    auto set = set_with_metadata_budget(64 * MiB);
    cache::CachedPagedPages pages(set, kKey);
    const std::vector<std::string> keys = random_keys(rng, index);
    ASSERT_TRUE(run(store, index.kind, keys, std::nullopt, pages.get()).has_value());
    store.reset_counts();
    const auto again = run(store, index.kind, keys, std::nullopt, pages.get());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->pages_fetched, 0u);
    EXPECT_TRUE(store.single_reads.empty());
    // At most the one multi-range read of the external values.
    EXPECT_LE(store.multi_reads.size(), 1u);
  }
}

// A damaged page or header fails a cached lookup with the error of an
// uncached one, every time: what failed a check is never kept.
TEST(PagedIndexCacheFuzz, DamagedObjectsFailAlikeAndAreNeverKept) {
  std::mt19937_64 rng(0x5e25);
  for (int round = 0; round < 200; ++round) {
    const RandomIndex index = random_index(rng);
    std::string body = index.body;
    const auto h = PagedIndexHeader::parse(Bytes(body).span(), index.kind).value();
    const uint32_t damaged = static_cast<uint32_t>(rng() % h.page_count);
    bool header_damaged = false;
    bool page_unreadable = false;  // the damaged page fails its checksum
    switch (rng() % 4) {
      case 0:  // a flipped bit: checksum mismatch
        page_at(body, damaged)[rng() % kPageSize] ^= static_cast<uint8_t>(1u << (rng() % 8));
        page_unreadable = true;
        break;
      case 1:  // a re-sealed byte: the structural checks
        page_at(body, damaged)[rng() % 64] = static_cast<uint8_t>(rng());
        reseal_page(body, 0, damaged);
        break;
      case 2:  // a damaged header
        body[8 + rng() % 56] ^= 0x10;
        header_damaged = true;
        break;
      default:  // cut short
        body.resize(64 + (rng() % (body.size() - 64)));
        break;
    }
    RecordingStore store;
    store.store(kPath, body);
    auto set = set_with_metadata_budget(64 * MiB);
    cache::CachedPagedPages pages(set, kKey);
    for (int q = 0; q < 6; ++q) {
      const std::vector<std::string> keys = random_keys(rng, index);
      const auto fresh = run(store, index.kind, keys, std::nullopt, nullptr);
      const auto first = run(store, index.kind, keys, std::nullopt, pages.get());
      const auto second = run(store, index.kind, keys, std::nullopt, pages.get());
      expect_same(first, fresh);
      expect_same(second, fresh);
    }
    if (page_unreadable) {
      EXPECT_FALSE(set->contains_metadata_piece(kKey, {MetadataPiece::PagedPage, 0, damaged}));
    }
    if (header_damaged) {
      EXPECT_FALSE(set->contains_metadata_piece(kKey, {MetadataPiece::PagedHeader, 0, 0}));
    }
    // No page that the cut left short or missing is kept.
    for (uint32_t p = 0; p < h.page_count; ++p) {
      if (64 + (uint64_t{p} + 1) * kPageSize > body.size()) {
        EXPECT_FALSE(set->contains_metadata_piece(kKey, {MetadataPiece::PagedPage, 0, p})) << p;
      }
    }
  }
}

// Range scans that keep each leaf's values answer as uncached scans, with
// the same errors when a value is damaged or cut off, and a repeated scan
// over kept leaves reads nothing.
TEST(PagedIndexCacheFuzz, RangeScansKeepLeafValuesAndAnswerAsUncached) {
  std::mt19937_64 rng(0x5e26);
  for (int round = 0; round < 120; ++round) {
    const RandomIndex index = random_index(rng);
    std::string body = index.body;
    const auto h = PagedIndexHeader::parse(Bytes(body).span(), index.kind).value();
    const uint64_t values_at = h.values_offset;
    const int damage = body.size() > values_at ? static_cast<int>(rng() % 3) : 0;
    if (damage == 1) {  // a flipped bit in some value
      body[values_at + rng() % (body.size() - values_at)] ^= static_cast<char>(1u << (rng() % 8));
    } else if (damage == 2) {  // the value region cut short
      body.resize(values_at + rng() % (body.size() - values_at));
    }
    RecordingStore store;
    store.store(kPath, body);
    auto set = set_with_metadata_budget(rng() % 2 ? 3 * 4096 + rng() % 40000 : 64 * MiB);
    cache::CachedPagedPages pages(set, kKey);
    for (int q = 0; q < 12; ++q) {
      const int a = static_cast<int>(rng() % static_cast<uint64_t>(2 * index.n + 4));
      const int b = a + static_cast<int>(rng() % 400);
      PagedKeyRange range{key_of(a, index.width), rng() % 2 == 0, key_of(b, index.width), rng() % 2 == 0};
      if (rng() % 8 == 0) range.high.reset();
      const auto cap = rng() % 5 == 0 ? std::optional<uint64_t>(rng() % 300) : std::nullopt;
      auto scan = [&](PagedPageCache* cache) {
        return PagedIndex::scan_range(store, kPath, 0, index.kind, range, cap, nullptr, cache);
      };
      const auto fresh = scan(nullptr);
      for (int again = 0; again < 2; ++again) {
        store.reset_counts();
        const auto cached = scan(pages.get());
        ASSERT_EQ(cached.has_value(), fresh.has_value())
            << (cached ? fresh.error().to_string() : cached.error().to_string());
        if (!fresh) {
          EXPECT_EQ(cached.error().to_string(), fresh.error().to_string());
          continue;
        }
        EXPECT_EQ(cached->entry_count, fresh->entry_count);
        EXPECT_EQ(cached->leaf_entries_scanned, fresh->leaf_entries_scanned);
        EXPECT_EQ(cached->value_bytes_requested, fresh->value_bytes_requested);
        EXPECT_EQ(cached->truncated, fresh->truncated);
        ASSERT_EQ(cached->values.size(), fresh->values.size());
        for (auto x = cached->values.begin(), y = fresh->values.begin(); x != cached->values.end(); ++x, ++y) {
          EXPECT_EQ(x->first, y->first);
          EXPECT_EQ(x->second.view(), y->second.view());
        }
        // Everything fits the large budget: nothing is read again.
        if (again == 1 && damage == 0 && set->budgets().sst_metadata == 64 * MiB) {
          EXPECT_TRUE(store.single_reads.empty());
          EXPECT_TRUE(store.multi_reads.empty());
        }
      }
    }
  }
}

// Equality postings of a few keys, read key by key through kept leaves,
// answer as one uncached lookup of them all, with its errors when a posting
// is damaged or cut off.
TEST(PagedIndexCacheFuzz, EqualityPostingsThroughKeptLeavesAnswerAsOneLookup) {
  std::mt19937_64 rng(0x5e27);
  for (int round = 0; round < 120; ++round) {
    const int n = 1 + static_cast<int>(rng() % 3000);
    const size_t width = 8 + rng() % 100;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < n; ++i) {
      std::string posting(16 * (1 + rng() % 3), '\0');
      for (char& c : posting) c = static_cast<char>(rng());
      entries.push_back({key_of(2 * i, width), std::move(posting)});
    }
    std::string body = build(PagedIndexKind::Equality, entries);
    const uint64_t values_at = PagedIndexHeader::parse(Bytes(body).span(), PagedIndexKind::Equality).value().values_offset;
    const int damage = static_cast<int>(rng() % 3);
    if (damage == 1) {
      body[values_at + rng() % (body.size() - values_at)] ^= static_cast<char>(1u << (rng() % 8));
    } else if (damage == 2) {
      body.resize(values_at + rng() % (body.size() - values_at));
    }
    RecordingStore store;
    store.store(kPath, body);
    auto set = set_with_metadata_budget(rng() % 2 ? 3 * 4096 + rng() % 40000 : 64 * MiB);
    cache::CachedPagedPages pages(set, kKey);
    ASSERT_TRUE(pages.keeps_leaves());
    for (int q = 0; q < 16; ++q) {
      std::vector<std::string> keys;
      for (size_t k = 1 + rng() % 5; k > 0; --k)
        keys.push_back(key_of(static_cast<int>(rng() % static_cast<uint64_t>(2 * n + 4)), width));
      const auto fresh = paged_index::decode_equality_posting(std::nullopt, kPath, store, keys, nullptr, nullptr);
      for (int again = 0; again < 2; ++again) {
        const auto cached = paged_index::decode_equality_posting(std::nullopt, kPath, store, keys, nullptr, pages.get());
        ASSERT_EQ(cached.has_value(), fresh.has_value())
            << (cached ? fresh.error().to_string() : cached.error().to_string());
        if (!fresh) {
          EXPECT_EQ(cached.error().to_string(), fresh.error().to_string());
          continue;
        }
        EXPECT_EQ(cached->entry_count, fresh->entry_count);
        EXPECT_EQ(cached->value_bytes_requested, fresh->value_bytes_requested);
        EXPECT_EQ(cached->values, fresh->values);
      }
    }
  }
}

}  // namespace
}  // namespace korvel
