/*
 * Checks how headers and parsed pages of a paged index are kept within the cache's metadata
 * budget. The first tests insert pieces into a CacheSet by hand and watch weights, eviction, key
 * separation and retirement. The last two put a real index into an in-memory store and run the
 * same lookup twice through CachedPagedPages, so what the second run fetches shows what the first
 * left behind. Each test, or each case of a test, makes its own set, as budget use, counters and
 * tracked keys belong to a set.
 */
#include "korvel/storage/sst/paged_index/paged_pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/paged_index/builder.h"

namespace korvel {
namespace {

constexpr uint64_t MiB = 1048576;
using Piece = MetadataPiece;

// Only the fourth budget varies; the other seven stay at 1 MiB, as the tests put nothing but
// metadata pieces into the set.
std::shared_ptr<CacheSet> set_with(uint64_t metadata_budget, CacheSet::KeyTracking tracking) {
  return std::make_shared<CacheSet>(CacheSetBudgets{MiB, MiB, MiB, metadata_budget, MiB, MiB, MiB, MiB},
                                    tracking);
}

std::shared_ptr<const PagedIndexPage> leaf_page() {
  auto p = std::make_shared<PagedIndexPage>();
  p->page_kind = paged_index::kLeafPage;
  p->leaf.resize(3);
  return p;
}

size_t tracked_count(const CacheSet& set) {
  return set.with_bookkeeping([](const CacheBookkeeping& bk) { return bk.tracked_keys.size(); });
}

// A Unique index of n entries in an in-memory store.
std::string unique_index(int n) {
  PagedIndexBuilder b(PagedIndexKind::Unique);
  for (int i = 0; i < n; ++i) {
    // The keys have seven digits as long as n is at most 9000000, so byte order equals number
    // order and the builder's demand for strictly ascending keys is met.
    std::string key = std::to_string(1000000 + i);
    EXPECT_TRUE(b.push_inline_value(key, std::string(16, 'v')).has_value());
  }
  return std::move(b).finish_bytes().value().to_string();
}

TEST(PagedPagesCache, PiecesShareTheMetadataBudgetByWeight) {
  const std::string key = "ns/sst/a.nloc2";  // 14 bytes
  const uint64_t page_weight = leaf_page()->weight();
  // Room for exactly one page with its key; a header (key + 64) besides.
  auto set = set_with(14 + page_weight + 14 + 64, CacheSet::KeyTracking::Untracked);
  set->insert_paged_header(key, 0, Bytes(std::string(64, 'h')));
  set->insert_paged_page(key, 0, 1, leaf_page(), page_weight);
  EXPECT_EQ(set->usage(CacheKind::SstMetadata), 14 + page_weight + 14 + 64);
  EXPECT_TRUE(set->contains_metadata_piece(key, {Piece::PagedHeader, 0, 0}));
  // A second page evicts the least recently used piece, the header.
  set->insert_paged_page(key, 0, 2, leaf_page(), page_weight);
  EXPECT_FALSE(set->contains_metadata_piece(key, {Piece::PagedHeader, 0, 0}));
  // Dropping the 78 bytes of the header does not make room for 14 + page_weight, so the first page
  // has to go too.
  EXPECT_FALSE(set->contains_metadata_piece(key, {Piece::PagedPage, 0, 1}));
  EXPECT_TRUE(set->contains_metadata_piece(key, {Piece::PagedPage, 0, 2}));
  // One byte over the budget is refused outright.
  set->insert_paged_page(key, 0, 3, leaf_page(), page_weight + 14 + 64 + 1);
  EXPECT_FALSE(set->contains_metadata_piece(key, {Piece::PagedPage, 0, 3}));
  // The refused insert is counted along with the three that were taken.
  EXPECT_EQ(set->stats().sst_metadata.inserts.load(), 4u);
}

TEST(PagedPagesCache, PiecesAndFooterOfOnePathStayApart) {
  auto set = set_with(MiB, CacheSet::KeyTracking::Untracked);
  const std::string key = "ns/sst/a";
  set->insert_paged_header(key, 0, Bytes(std::string(64, 'a')));
  // The offset is part of a piece's key, so headers at two places in one object do not overwrite
  // each other.
  set->insert_paged_header(key, 8256, Bytes(std::string(64, 'b')));
  set->insert_paged_page(key, 0, 0, leaf_page(), 100);
  EXPECT_EQ(set->entry_count(CacheKind::SstMetadata), 3u);
  EXPECT_FALSE(set->get_sst_metadata(key));  // a piece is not a footer
  EXPECT_EQ(set->get_paged_header(key, 0)->to_string(), std::string(64, 'a'));
  EXPECT_EQ(set->get_paged_header(key, 8256)->to_string(), std::string(64, 'b'));
  EXPECT_FALSE(set->get_paged_header(key, 64));
  EXPECT_TRUE(set->get_paged_page<PagedIndexPage>(key, 0, 0));
  EXPECT_FALSE(set->get_paged_page<PagedIndexPage>(key, 8256, 0));
  // A page asked for as another type is a miss, not a reinterpretation.
  EXPECT_FALSE(set->get_paged_page<std::string>(key, 0, 0));
  // The hits are the two headers and the one page found. The misses are the footer, the header at
  // 64, the page at 8256 and the page asked for as a string.
  EXPECT_EQ(set->stats().sst_metadata.hits.load(), 3u);
  EXPECT_EQ(set->stats().sst_metadata.misses.load(), 4u);
}

TEST(PagedPagesCache, RetiredWithTheirObjectAndRefusedOnceItIsGone) {
  auto set = set_with(MiB, CacheSet::KeyTracking::Tracked);
  const CacheRoot root = CacheRoot::of("store", "ns");
  // This call names both objects as live. The second call leaves b out, and that absence is what
  // retires its three pieces.
  CacheSet::retire_removed_ssts(root, std::vector<std::string>{"sst/a.nloc2", "sst/b.nloc2"}, set);
  for (const char* rel : {"sst/a.nloc2", "sst/b.nloc2"}) {
    const std::string key = root.object_key(rel);
    set->insert_paged_header(key, 0, Bytes(std::string(64, 'h')));
    set->insert_paged_page(key, 0, 4, leaf_page(), 100);
    set->insert_paged_page(key, 8256, 4, leaf_page(), 100);
  }
  EXPECT_EQ(tracked_count(*set), 6u);
  // Compaction replaced b.
  CacheSet::retire_removed_ssts(root, std::vector<std::string>{"sst/a.nloc2"}, set);
  const std::string a = root.object_key("sst/a.nloc2");
  const std::string b = root.object_key("sst/b.nloc2");
  EXPECT_EQ(tracked_count(*set), 3u);
  EXPECT_TRUE(set->contains_metadata_piece(a, {Piece::PagedPage, 8256, 4}));
  EXPECT_FALSE(set->contains_metadata_piece(b, {Piece::PagedHeader, 0, 0}));
  EXPECT_FALSE(set->contains_metadata_piece(b, {Piece::PagedPage, 0, 4}));
  EXPECT_FALSE(set->contains_metadata_piece(b, {Piece::PagedPage, 8256, 4}));
  // A late insert for the retired object must not bring its pieces back.
  set->insert_paged_page(b, 0, 4, leaf_page(), 100);
  EXPECT_FALSE(set->contains_metadata_piece(b, {Piece::PagedPage, 0, 4}));
}

TEST(PagedPagesCache, ATrackingSetKeepsNoLeaves) {
  InMemoryObjectStore store;
  const std::string path = "ns/sst/u.uniq";
  ASSERT_TRUE(store.put(path, Bytes(unique_index(3000)), PutMode::overwrite()).has_value());
  auto set = set_with(MiB, CacheSet::KeyTracking::Tracked);
  cache::CachedPagedPages pages(set, path);
  const std::vector<std::string> keys = {"1000007"};
  auto first = PagedIndex::lookup(store, path, 0, PagedIndexKind::Unique, keys, std::nullopt, nullptr, pages.get());
  ASSERT_TRUE(first.has_value());
  // With a single page the leaf would be the root and there would be no internal page to keep, so
  // the tree needs at least two levels.
  ASSERT_GE(first->pages_fetched, 2u);
  auto again = PagedIndex::lookup(store, path, 0, PagedIndexKind::Unique, keys, std::nullopt, nullptr, pages.get());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->values, first->values);
  EXPECT_EQ(again->pages_fetched, 1u);  // the leaf alone
  // The header takes the place of the leaf in the count: if a root and a leaf were fetched, the
  // two tracked keys are the header and the root.
  EXPECT_EQ(tracked_count(*set), first->pages_fetched);  // header and internal pages
}

TEST(PagedPagesCache, LookupsThroughTheSetReadOnlyWhatIsNotKept) {
  InMemoryObjectStore store;
  const std::string path = "ns/sst/u.uniq";
  ASSERT_TRUE(store.put(path, Bytes(unique_index(3000)), PutMode::overwrite()).has_value());
  // The second key is the last of the 3000 entries. The third is absent and sorts after all of
  // them, so two values come back.
  const std::vector<std::string> keys = {"1000007", "1002999", "999"};
  struct Case {
    const char* name;
    uint64_t budget;
    bool header_kept;
    bool pages_kept;
  };
  // A header costs its 64 bytes plus the 13 of the path, 77 in all, which a budget of 200 can
  // hold.
  const Case cases[] = {
      {"everything fits", MiB, true, true},
      {"only the header fits", 200, true, false},
      {"nothing fits", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = set_with(c.budget, CacheSet::KeyTracking::Untracked);
    cache::CachedPagedPages pages(set, path);
    auto first = PagedIndex::lookup(store, path, 0, PagedIndexKind::Unique, keys, std::nullopt, nullptr,
                                    pages.get());
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->values.size(), 2u);
    auto second = PagedIndex::lookup(store, path, 0, PagedIndexKind::Unique, keys, std::nullopt, nullptr,
                                     pages.get());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->values, first->values);
    // A kept header saves the second run 64 bytes, and each kept page saves 4096.
    EXPECT_EQ(second->bytes_fetched, first->bytes_fetched - (c.header_kept ? 64 : 0) -
                                         (c.pages_kept ? first->pages_fetched * 4096 : 0));
  }
  // Without a set nothing is kept.
  cache::CachedPagedPages none(nullptr, path);
  EXPECT_EQ(none.get(), nullptr);
}

}  // namespace
}  // namespace korvel
