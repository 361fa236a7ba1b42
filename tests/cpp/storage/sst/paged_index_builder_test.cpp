/*
 * Builds paged indexes and reads the result back to check layout, limits and error texts. Keys are
 * pushed in strictly ascending order, with values inline in the leaves or in a region of their
 * own, and a finish call then consumes the builder. The body is a 64-byte header, the leaves in
 * key order, the internal pages with the root last, then the values. NodeRecord values go to an
 * unnamed spool file, whose directory comes from a process-wide variable that a guard restores.
 * The last tests join a locator and a record builder into one sidecar.
 */
#include "korvel/storage/sst/paged_index/builder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/storage/objstore/mapped_file.h"

namespace korvel {
namespace {

using paged_index::kPageSize;

// An error of another kind gives its own text behind a marker, so a failed comparison shows what
// really happened instead of reading through a null pointer.
std::string invariant_text(const StorageError& e) {
  auto* inv = e.get_if<StorageError::Invariant>();
  return inv ? inv->message : "not an Invariant: " + e.to_string();
}

PagedIndexHeader header_of(const Bytes& body, PagedIndexKind kind) {
  auto h = PagedIndexHeader::parse(body.span(), kind);
  EXPECT_TRUE(h.has_value()) << h.error().to_string();
  return *h;
}

// Pages follow the 64-byte header without gaps: page 0 starts at 64, page 1 at 4160. Widening p
// first keeps the product out of 32-bit arithmetic.
Bytes page(const Bytes& body, uint32_t p) { return body.slice(64 + size_t{p} * kPageSize, kPageSize); }
// Bytes 8 to 11 of a leaf hold the number of the next leaf, little-endian; 0xFFFFFFFF marks the
// last one.
uint32_t next_leaf(const Bytes& body, uint32_t p) { return le::load_u32(page(body, p).data() + 8); }

// Zero padding makes byte order equal number order, which the builder needs: key_of(7, 4) is 0007.
// The width must be at least the number of digits, as the subtraction is unsigned and would wrap.
std::string key_of(int i, size_t width = 8) {
  std::string s = std::to_string(i);
  return std::string(width - s.size(), '0') + s;
}

// Restores KORVEL_SPOOL_DIR when a test changes it.
class SpoolDirGuard {
 public:
  SpoolDirGuard() {
    // The value is copied because a later setenv may invalidate the pointer from getenv.
    if (const char* v = std::getenv("KORVEL_SPOOL_DIR")) saved_ = v;
  }
  // A variable that was unset is removed again, not set to an empty string.
  ~SpoolDirGuard() {
    if (saved_) setenv("KORVEL_SPOOL_DIR", saved_->c_str(), 1);
    else unsetenv("KORVEL_SPOOL_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PagedIndexBuilder, NoPushesGiveOneEmptyLeaf) {
  PagedIndexBuilder b(PagedIndexKind::Equality);
  auto parts = std::move(b).finish_parts();
  ASSERT_TRUE(parts.has_value());
  // 64 bytes of header and one page of 4096.
  EXPECT_EQ(parts->paged.size(), 4160u);
  EXPECT_TRUE(parts->values.empty());
  PagedIndexHeader h = header_of(parts->paged, PagedIndexKind::Equality);
  EXPECT_EQ(h.entry_count, 0u);
  EXPECT_EQ(h.root_page, 0u);
  EXPECT_EQ(h.page_count, 1u);
  EXPECT_EQ(h.leaf_page_count, 1u);
  EXPECT_EQ(next_leaf(parts->paged, 0), 0xFFFFFFFFu);
}

TEST(PagedIndexBuilder, OneEntryIsOneLeaf) {
  PagedIndexBuilder b(PagedIndexKind::NodeLocator);
  ASSERT_TRUE(b.push_inline_value(std::string(16, '\x01'), std::string(8, '\0')).has_value());
  Bytes body = std::move(b).finish_bytes().value();
  PagedIndexHeader h = header_of(body, PagedIndexKind::NodeLocator);
  EXPECT_EQ(h.entry_count, 1u);
  EXPECT_EQ(h.page_count, 1u);
  EXPECT_EQ(h.leaf_page_count, 1u);
  EXPECT_EQ(h.root_page, 0u);
  EXPECT_EQ(next_leaf(body, 0), 0xFFFFFFFFu);
}

// A page of 4096 bytes has a body of 4080, which 4 * 1020 fills. The fifth entry opens a second
// leaf, and two leaves need a root, which comes last as page 2.
TEST(PagedIndexBuilder, FourEntriesOf1020BytesFillALeaf) {
  PagedIndexBuilder b(PagedIndexKind::Unique);
  for (int i = 0; i < 5; ++i)  // k + v + 4 = 1000 + 16 + 4
    ASSERT_TRUE(b.push_inline_value(key_of(i, 1000), std::string(16, 'n')).has_value());
  Bytes body = std::move(b).finish_bytes().value();
  PagedIndexHeader h = header_of(body, PagedIndexKind::Unique);
  EXPECT_EQ(h.leaf_page_count, 2u);
  EXPECT_EQ(h.page_count, 3u);
  EXPECT_EQ(h.root_page, 2u);
  EXPECT_EQ(next_leaf(body, 0), 1u);
  EXPECT_EQ(next_leaf(body, 1), 0xFFFFFFFFu);
  EXPECT_EQ(le::load_u32(page(body, 0).data() + 4), 4u);
  // A full body has no padding: the next page starts right after it.
  auto first = paged_index::read_page(page(body, 0), PagedIndexKind::Unique, true).value();
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(le::load_u32(page(body, 1).data() + 4), 1u);
  auto root = paged_index::read_internal_page(page(body, 2), true).value();
  ASSERT_EQ(root.size(), 2u);
  // A separator is the largest key of its child, so the first leaf, with keys 0 to 3, is listed
  // under key 3.
  EXPECT_EQ(root[0].key.view(), key_of(3, 1000));
  EXPECT_EQ(root[0].child, 0u);
  EXPECT_EQ(root[1].key.view(), key_of(4, 1000));
  EXPECT_EQ(root[1].child, 1u);
  EXPECT_EQ(le::load_u32(page(body, 2).data() + 8), 0xFFFFFFFFu);
}

TEST(PagedIndexBuilder, ManyLeavesBuildLevelsBottomUp) {
  PagedIndexBuilder b(PagedIndexKind::Equality);
  const int n = 60000;  // 16-byte keys: about 150 entries a leaf, three levels
  // Pages and values both outgrow the builder's memory bound (a spool file
  // takes the rest) without it showing in the body.
  auto value_of = [](int i) { return std::string(1 + i % 3 + (i % 100 == 99 ? 2000 : 0), 'v'); };
  // Values are 1, 2 or 3 bytes long, and one in a hundred has 2000 more: 120000 + 600 * 2000 =
  // 1320000 bytes, past the 1 MiB checked below.
  uint64_t value_bytes = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(b.push_value(key_of(i, 16), value_of(i)).has_value());
    value_bytes += value_of(i).size();
  }
  Bytes body = std::move(b).finish_bytes().value();
  PagedIndexHeader h = header_of(body, PagedIndexKind::Equality);
  EXPECT_EQ(h.entry_count, uint64_t(n));
  EXPECT_GT(h.values_offset, 1u << 20);
  EXPECT_GT(value_bytes, 1u << 20);
  EXPECT_EQ(body.size(), h.values_offset + value_bytes);
  EXPECT_EQ(body.view().substr(body.size() - 2001), std::string(2001, 'v'));
  EXPECT_EQ(h.root_page, h.page_count - 1);
  // A single internal level would be the root alone, so more than one internal page means three
  // levels or more.
  EXPECT_GT(h.page_count - h.leaf_page_count, 1u);
  // Leaves come first and chain in order; every other page is internal,
  // and each separator is the largest key of its child.
  std::string previous_last;
  uint64_t entries = 0;
  for (uint32_t p = 0; p < h.leaf_page_count; ++p) {
    EXPECT_EQ(page(body, p)[0], 0);
    EXPECT_EQ(next_leaf(body, p), p + 1 == h.leaf_page_count ? 0xFFFFFFFFu : p + 1);
    auto leaf = paged_index::read_page(page(body, p), PagedIndexKind::Equality, true).value();
    ASSERT_FALSE(leaf.empty());
    // previous_last starts empty, which is below any key pushed here, and then carries the last
    // key over, so the order is checked across leaves.
    EXPECT_LT(previous_last, leaf.front().key.to_string());
    previous_last = leaf.back().key.to_string();
    entries += leaf.size();
  }
  EXPECT_EQ(entries, uint64_t(n));
  // Walks down from a page to its leaves and returns the largest key under it, checking each
  // separator on the way. Children have lower numbers than their parent, so the descent ends. It
  // is a std::function because the lambda calls itself.
  std::function<std::string(uint32_t)> largest = [&](uint32_t p) -> std::string {
    Bytes pg = page(body, p);
    if (pg[0] == 0)
      return paged_index::read_page(pg, PagedIndexKind::Equality, true).value().back().key.to_string();
    auto internal = paged_index::read_internal_page(pg, true).value();
    for (const InternalEntry& e : internal) {
      EXPECT_LT(e.child, p);
      EXPECT_EQ(e.key.to_string(), largest(e.child));
    }
    return internal.back().key.to_string();
  };
  for (uint32_t p = h.leaf_page_count; p < h.page_count; ++p) EXPECT_EQ(page(body, p)[0], 1);
  EXPECT_EQ(largest(h.root_page), key_of(n - 1, 16));
  // Values lie back to back in key order.
  auto first = paged_index::read_page(page(body, 0), PagedIndexKind::Equality, true).value();
  // The first three values are 1, 2 and 3 bytes long, so they start at 0, at 0 + 1 = 1 and at 1 +
  // 2 = 3.
  EXPECT_EQ(std::get<ExternalRef>(first[0].value).offset, 0u);
  EXPECT_EQ(std::get<ExternalRef>(first[1].value).offset, 1u);
  EXPECT_EQ(std::get<ExternalRef>(first[2].value).offset, 3u);
  EXPECT_EQ(std::get<ExternalRef>(first[2].value).checksum, crc32_ieee(std::string("vvv")));
}

TEST(PagedIndexBuilder, PushErrorTable) {
  struct Case {
    const char* name;
    PagedIndexKind kind;
    std::function<Result<void, StorageError>(PagedIndexBuilder&)> pushes;
    const char* message;
  };
  // The pushes run later, on the builder of their case, so the lambdas keep their own copies of
  // key and size.
  auto inline_push = [](std::string k, size_t v = 16) {
    return [k, v](PagedIndexBuilder& b) { return b.push_inline_value(k, std::string(v, 'x')); };
  };
  auto external_push = [](std::string k) {
    return [k](PagedIndexBuilder& b) { return b.push_value(k, "value"); };
  };
  auto twice = [](auto first, auto second) {
    return [first, second](PagedIndexBuilder& b) -> Result<void, StorageError> {
      // An error of the first push is handed back at once, so the second runs only on a builder
      // that took the first.
      KORVEL_TRY(first(b));
      return second(b);
    };
  };
  const NodeId one{};
  // Keys compare as unsigned bytes, so ff is above 01, and a prefix sorts before its extension. An
  // entry must fit the 4080 bytes of a leaf body: an external one takes key + 18, so 4063 + 18 =
  // 4081 is one too many, and a unique one key + 16 + 4, so 4061 is too. The 65536-byte key gets
  // the length error and not the page error, so the length is checked first.
  const Case cases[] = {
      {"same key twice", PagedIndexKind::Unique, twice(inline_push("a"), inline_push("a")),
       "paged-index input keys must be strictly ascending"},
      {"b after ba", PagedIndexKind::Unique, twice(inline_push("ba"), inline_push("b")),
       "paged-index input keys must be strictly ascending"},
      {"prefix after its extension", PagedIndexKind::Equality,
       twice(external_push("abc"), external_push("ab")),
       "paged-index input keys must be strictly ascending"},
      {"0xff before 0x01", PagedIndexKind::Equality,
       twice(external_push("\xff"), external_push("\x01")),
       "paged-index input keys must be strictly ascending"},
      {"4063-byte external key", PagedIndexKind::Equality, external_push(std::string(4063, 'k')),
       "paged-index leaf entry does not fit in one page"},
      {"65535-byte key", PagedIndexKind::EdgePoint, external_push(std::string(65535, 'k')),
       "paged-index leaf entry does not fit in one page"},
      {"65536-byte key", PagedIndexKind::EdgePoint, external_push(std::string(65536, 'k')),
       "paged-index key exceeds 65535 bytes"},
      {"4061-byte unique key", PagedIndexKind::Unique, inline_push(std::string(4061, 'k')),
       "paged-index leaf entry does not fit in one page"},
      {"push_value on Unique", PagedIndexKind::Unique, external_push("a"),
       "inline paged index received an external value"},
      {"push_value on NodeLocator", PagedIndexKind::NodeLocator, external_push("a"),
       "inline paged index received an external value"},
      {"inline on Equality", PagedIndexKind::Equality, inline_push("a"),
       "external paged index received an inline value"},
      {"inline on NodeRecord", PagedIndexKind::NodeRecord, inline_push("a"),
       "external paged index received an inline value"},
      {"posting on Unique", PagedIndexKind::Unique,
       [one](PagedIndexBuilder& b) { return b.push_posting("a", {&one, 1}); },
       "inline paged index received an external posting"},
      {"posting on NodeLocator", PagedIndexKind::NodeLocator,
       [one](PagedIndexBuilder& b) { return b.push_posting("a", {&one, 1}); },
       "inline paged index received an external posting"},
  };
  for (const Case& c : cases) {
    PagedIndexBuilder b(c.kind);
    auto r = c.pushes(b);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(invariant_text(r.error()), c.message) << c.name;
  }
}

TEST(PagedIndexBuilder, RefusedKeysLeaveTheBuilderAsItWas) {
  PagedIndexBuilder b(PagedIndexKind::Unique);
  ASSERT_TRUE(b.push_inline_value("b", std::string(16, 'x')).has_value());
  EXPECT_FALSE(b.push_inline_value("a", std::string(16, 'x')).has_value());
  // Had a refused push been remembered as the last key, the final c would be a duplicate after
  // this one, or out of order after the z key that follows.
  EXPECT_FALSE(b.push_inline_value("c", std::string(4100, 'x')).has_value());
  EXPECT_FALSE(b.push_inline_value(std::string(70000, 'z'), "").has_value());
  ASSERT_TRUE(b.push_inline_value("c", std::string(16, 'x')).has_value());
  EXPECT_EQ(b.entry_count(), 2u);
  Bytes body = std::move(b).finish_bytes().value();
  EXPECT_EQ(header_of(body, PagedIndexKind::Unique).entry_count, 2u);
}

TEST(PagedIndexBuilder, LargestAdmittedEntries) {
  // 4060 + 16 + 4 and 4062 + 18 fill a leaf body exactly.
  PagedIndexBuilder u(PagedIndexKind::Unique);
  EXPECT_TRUE(u.push_inline_value(std::string(4060, 'k'), std::string(16, 'n')).has_value());
  PagedIndexBuilder e(PagedIndexKind::Equality);
  EXPECT_TRUE(e.push_value(std::string(4062, 'k'), std::string(16, 'n')).has_value());
  EXPECT_TRUE(std::move(u).finish_bytes().has_value());
  EXPECT_TRUE(std::move(e).finish_bytes().has_value());
}

// 4 GiB of reserved, never touched address space: the size checks refuse
// such a value before reading a byte of it.
class HugeRegion {
 public:
  // MAP_NORESERVE takes addresses without setting memory aside, so 4 GiB can be mapped on a small
  // machine. The mapping can still fail, so callers have to ask ok() before they use data().
  explicit HugeRegion(size_t size) : size_(size) {
    p_ = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugeRegion() {
    if (p_ != MAP_FAILED) munmap(p_, size_);
  }
  bool ok() const { return p_ != MAP_FAILED; }
  const char* data() const { return static_cast<const char*>(p_); }

 private:
  void* p_;
  size_t size_;
};

TEST(PagedIndexBuilder, ValuesOf4GiBAreRefused) {
  HugeRegion region((uint64_t{1} << 32) + 16);
  if (!region.ok()) GTEST_SKIP() << "no address space for the 4 GiB region";
  PagedIndexBuilder b(PagedIndexKind::EdgePoint);
  // Exactly 2^32 bytes is already refused, so an accepted length fits in 32 bits.
  auto r = b.push_value("k", std::string_view(region.data(), uint64_t{1} << 32));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()), "paged-index value exceeds 4 GiB");

  PagedIndexBuilder eq(PagedIndexKind::Equality);
  // 0x10000000 ids of 16 bytes each are again 2^32 bytes. A posting has its own message, and the
  // refused push does not count as an entry.
  auto ids = std::span<const NodeId>(reinterpret_cast<const NodeId*>(region.data()), 0x10000000);
  auto p = eq.push_posting("k", ids);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(invariant_text(p.error()), "equality posting exceeds 4 GiB");
  EXPECT_EQ(eq.entry_count(), 0u);
}

TEST(PagedIndexBuilder, PostingIsIdsBackToBack) {
  NodeId ids[3];
  for (int i = 0; i < 3; ++i) ids[i].bytes.fill(static_cast<uint8_t>(0xA0 + i));
  PagedIndexBuilder b(PagedIndexKind::Equality);
  ASSERT_TRUE(b.push_posting("k", ids).has_value());
  ASSERT_TRUE(b.push_posting("l", {}).has_value());
  auto parts = std::move(b).finish_parts().value();
  std::string expected;
  for (const NodeId& id : ids) expected.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
  EXPECT_EQ(parts.values.to_string(), expected);
  auto leaf = paged_index::read_page(page(parts.paged, 0), PagedIndexKind::Equality, true).value();
  ASSERT_EQ(leaf.size(), 2u);
  // A reference holds offset, length and checksum. Three ids take 48 bytes, so the empty posting
  // starts at 48 with length 0, and the CRC-32 of no bytes is 0.
  EXPECT_EQ(std::get<ExternalRef>(leaf[0].value), (ExternalRef{0, 48, crc32_ieee(expected)}));
  EXPECT_EQ(std::get<ExternalRef>(leaf[1].value), (ExternalRef{48, 0, 0}));
}

// The kind alone decides which of the two parts calls applies: the builders here are empty, and
// the wrong call still fails.
TEST(PagedIndexBuilder, FinishModeErrors) {
  auto spooled = PagedIndexBuilder(PagedIndexKind::NodeRecord).finish_parts();
  ASSERT_FALSE(spooled.has_value());
  EXPECT_EQ(invariant_text(spooled.error()), "spooled paged-index values require finish_spooled_parts");
  for (auto kind : {PagedIndexKind::Unique, PagedIndexKind::Equality, PagedIndexKind::EdgePoint}) {
    auto in_memory = PagedIndexBuilder(kind).finish_spooled_parts();
    ASSERT_FALSE(in_memory.has_value());
    EXPECT_EQ(invariant_text(in_memory.error()), "in-memory paged-index values require finish_parts");
  }
}

// The spool is opened for the first value, so an empty builder has none to hand over. finish_bytes
// works for this kind too.
TEST(PagedIndexBuilder, NodeRecordWithoutValuesHasNoSpool) {
  auto parts = PagedIndexBuilder(PagedIndexKind::NodeRecord).finish_spooled_parts();
  ASSERT_TRUE(parts.has_value());
  EXPECT_FALSE(parts->spool.has_value());
  EXPECT_EQ(parts->spool_len, 0u);
  EXPECT_EQ(parts->paged.size(), 4160u);
  auto body = PagedIndexBuilder(PagedIndexKind::NodeRecord).finish_bytes();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), 4160u);
}

TEST(PagedIndexBuilder, NodeRecordValuesGoToAPrivateSpoolFile) {
  SpoolDirGuard guard;
  const auto dir = std::filesystem::temp_directory_path() / ("korvel-spool-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("KORVEL_SPOOL_DIR", dir.c_str(), 1);

  PagedIndexBuilder b(PagedIndexKind::NodeRecord);
  std::string region;
  for (int i = 0; i < 500; ++i) {
    std::string value(100 + i, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(b.push_value(key_of(i, 16), value).has_value());
    region += value;
  }
  // The spool has no name in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  auto parts = std::move(b).finish_spooled_parts();
  ASSERT_TRUE(parts.has_value()) << parts.error().to_string();
  ASSERT_TRUE(parts->spool.has_value());
  EXPECT_EQ(parts->spool_len, region.size());
  struct stat st;
  // The file has no path to look up, so its mode is read through the descriptor: read and write
  // for the owner, nothing for others.
  ASSERT_EQ(fstat(parts->spool->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string read_back(region.size(), '\0');
  // The spool is handed over positioned at its first byte, so reading starts without a seek.
  size_t got = parts->spool->read_some({reinterpret_cast<uint8_t*>(read_back.data()), read_back.size()}).value();
  EXPECT_EQ(got, region.size());
  EXPECT_EQ(read_back, region);
  // The values are not in paged, yet the header already gives their place: directly behind the
  // pages, where the spool's bytes belong.
  EXPECT_EQ(header_of(parts->paged, PagedIndexKind::NodeRecord).values_offset, parts->paged.size());
  std::filesystem::remove_all(dir);
}

TEST(PagedIndexBuilder, FinishBytesAppendsTheSpool) {
  PagedIndexBuilder b(PagedIndexKind::NodeRecord);
  std::string region;
  for (int i = 0; i < 40; ++i) {
    // Neighbouring values repeat different bytes, so a chunk that is lost, doubled or out of order
    // shows in the comparison. The 200000 bytes take more than three chunks.
    std::string value(5000, static_cast<char>(i));  // many 64 KiB read chunks
    ASSERT_TRUE(b.push_value(key_of(i, 16), value).has_value());
    region += value;
  }
  Bytes body = std::move(b).finish_bytes().value();
  PagedIndexHeader h = header_of(body, PagedIndexKind::NodeRecord);
  EXPECT_EQ(body.size(), h.values_offset + region.size());
  EXPECT_EQ(body.view().substr(h.values_offset), region);
}

TEST(PagedIndexBuilder, SpoolCreationFailureIsIo) {
  SpoolDirGuard guard;
  setenv("KORVEL_SPOOL_DIR", "/nonexistent-korvel-spool-dir", 1);
  PagedIndexBuilder b(PagedIndexKind::NodeRecord);
  // The constructor does not need the spool, but the first push does, so a bad directory comes to
  // light here, as an IoError and not as an Invariant.
  auto r = b.push_value("k", "v");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<IoError>());
  EXPECT_EQ(r.error().to_string(),
            "io error: create spool file in /nonexistent-korvel-spool-dir: No such file or "
            "directory (os error 2)");
  // An empty value counts as unset.
  setenv("KORVEL_SPOOL_DIR", "", 1);
  PagedIndexBuilder c(PagedIndexKind::NodeRecord);
  EXPECT_TRUE(c.push_value("k", "v").has_value());
}

TEST(PagedIndexBuilder, SeparatorErrors) {
  // A 4075-byte key fits a leaf with an empty inline value but not an
  // internal entry (6 + 4075 > 4080).
  PagedIndexBuilder b(PagedIndexKind::Unique);
  // In the leaf this entry takes 4075 + 0 + 4 = 4079 bytes. Two entries are needed, since a lone
  // leaf would be the root and have no separator. The error therefore appears at finish and not at
  // a push.
  ASSERT_TRUE(b.push_inline_value(std::string(4075, 'a'), "").has_value());
  ASSERT_TRUE(b.push_inline_value(std::string(4075, 'b'), "").has_value());
  auto r = std::move(b).finish_bytes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()), "paged-index separator does not fit in one page");
}

TEST(PagedIndexBuilder, SeparatorsThatCannotShareAPageEndTheBuild) {
  // Two 2100-byte keys take a leaf each, and their separators cannot share
  // an internal page, so no level above would ever be narrower.
  PagedIndexBuilder b(PagedIndexKind::Unique);
  ASSERT_TRUE(b.push_inline_value(std::string(2100, 'a'), std::string(16, 'n')).has_value());
  ASSERT_TRUE(b.push_inline_value(std::string(2100, 'b'), std::string(16, 'n')).has_value());
  auto r = std::move(b).finish_bytes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()), "paged-index separators too long to build internal pages");

  // Long separators that still pair up give a tree: four keys of 2030
  // bytes take a leaf each, two separators share each internal page.
  PagedIndexBuilder paired(PagedIndexKind::Unique);
  // A leaf entry takes 2030 + 16 + 4 = 2050 bytes, and two are over 4080. A separator takes 2030 +
  // 6 = 2036, and two make 4072, which fits. So 4 leaves, 2 internal pages and the root give 7
  // pages.
  for (char c : std::string("abcd"))
    ASSERT_TRUE(paired.push_inline_value(std::string(2030, c), std::string(16, 'n')).has_value());
  Bytes body = std::move(paired).finish_bytes().value();
  PagedIndexHeader h = header_of(body, PagedIndexKind::Unique);
  EXPECT_EQ(h.leaf_page_count, 4u);
  EXPECT_EQ(h.page_count, 7u);
  EXPECT_EQ(h.root_page, 6u);
}

// Maps the key of row i to i as eight little-endian bytes. The keys are those of records_with, as
// both builders have to describe the same rows.
PagedIndexBuilder locator_with(int rows) {
  PagedIndexBuilder b(PagedIndexKind::NodeLocator);
  for (int i = 0; i < rows; ++i) {
    std::string ordinal(8, '\0');
    le::store_u64(reinterpret_cast<uint8_t*>(ordinal.data()), uint64_t(i));
    EXPECT_TRUE(b.push_inline_value(key_of(i, 16), ordinal).has_value());
  }
  return b;
}

PagedIndexBuilder records_with(int rows, size_t value_size = 13, uint64_t front = 0) {
  PagedIndexBuilder b(PagedIndexKind::NodeRecord);
  // The room is reserved before the first push, while nothing has gone to the spool yet; 0 asks
  // for none.
  b.reserve_spool_front(front);
  for (int i = 0; i < rows; ++i)
    EXPECT_TRUE(b.push_value(key_of(i, 16), std::string(value_size, 'r')).has_value());
  return b;
}

TEST(PagedIndexNodeLocator, MisalignedBuildersFail) {
  // The builders agree on 10 here but not with the row count passed in; in the second call they
  // differ from each other.
  auto r = paged_index::finish_node_locator(locator_with(10), records_with(10), 11);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()), "node locator and exact-record builders are misaligned");
  auto s = paged_index::finish_node_locator(locator_with(10), records_with(9), 10);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(invariant_text(s.error()), "node locator and exact-record builders are misaligned");
}

TEST(PagedIndexNodeLocator, PartsFormTheSidecar) {
  const int rows = 1000;  // the locator spans several pages
  auto parts = paged_index::finish_node_locator(locator_with(rows), records_with(rows, 40), rows);
  ASSERT_TRUE(parts.has_value()) << parts.error().to_string();
  ASSERT_EQ(parts->parts.size(), 2u);  // the locator's empty value region is left out
  EXPECT_EQ(parts->entry_count, uint64_t(rows));
  EXPECT_EQ(parts->spool_len, uint64_t(rows) * 40);
  EXPECT_EQ(parts->total_size, parts->parts[0].size() + parts->parts[1].size() + parts->spool_len);
  PagedIndexHeader loc = header_of(parts->parts[0], PagedIndexKind::NodeLocator);
  // A locator leaf holds 145 entries, so 1000 rows need 7 leaves and a root.
  EXPECT_GT(loc.page_count, 2u);
  // This part ends with its last page: locator values are inline, so nothing follows the pages.
  EXPECT_EQ(parts->parts[0].size(), 64 + size_t{loc.page_count} * kPageSize);
  PagedIndexHeader rec = header_of(parts->parts[1], PagedIndexKind::NodeRecord);
  EXPECT_EQ(rec.entry_count, uint64_t(rows));
  EXPECT_EQ(paged_index::node_locator_overflow_error().to_string(),
            "invariant violation: node locator exceeds u64 row ordinals");
}

// The sidecar's bytes: the parts, then the spool from its position.
std::string sidecar_bytes(NodeLocatorParts& parts) {
  std::string out;
  for (const Bytes& p : parts.parts) out.append(reinterpret_cast<const char*>(p.data()), p.size());
  std::string chunk(1 << 16, '\0');
  // Reading moves the spool's position, so a sidecar can be collected only once. With spool_len 0
  // the loop does not touch the spool, which may then be absent.
  for (uint64_t left = parts.spool_len; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), left));
    const size_t n = parts.spool->read_some({reinterpret_cast<uint8_t*>(chunk.data()), want}).value();
    // A spool shorter than spool_len ends the loop here, and the short result then fails the
    // caller's comparison.
    if (n == 0) break;
    out.append(chunk.data(), n);
    left -= n;
  }
  return out;
}

// With the room the indexes take left before the records, the spool is the
// whole sidecar, byte for byte the one built without it; any other room
// leaves the parts and the spool read from after it. The counts straddle
// the sizes of leaves (145 locator, 120 record entries) and of internal
// pages (185 children).
TEST(PagedIndexNodeLocator, RoomInFrontMakesTheSpoolTheWholeSidecar) {
  // 120 records or 145 locators fill one leaf. A root of 185 children covers 185 * 120 = 22200
  // records or 185 * 145 = 26825 locators, so 22201 and 26826 each add a level to one of the two
  // indexes.
  for (int rows : {1, 119, 120, 121, 145, 146, 1000, 22200, 22201, 26826}) {
    SCOPED_TRACE(rows);
    // finish_node_locator consumes both builders, so they are built anew for each call.
    auto plain = paged_index::finish_node_locator(locator_with(rows), records_with(rows, 40), rows);
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    const std::string want = sidecar_bytes(*plain);
    const uint64_t front = paged_index::node_locator_front_bytes(uint64_t(rows));
    // Room that is off by one byte must not be used: the indexes would leave a gap before the
    // records or run into them.
    for (uint64_t room : {front, front + 1, front - 1}) {
      auto built = paged_index::finish_node_locator(locator_with(rows), records_with(rows, 40, room), rows);
      ASSERT_TRUE(built.has_value()) << built.error().to_string();
      EXPECT_EQ(built->total_size, want.size());
      EXPECT_EQ(built->parts.size(), room == front ? 1u : 2u);
      EXPECT_EQ(built->spool.has_value(), room != front);
      EXPECT_EQ(sidecar_bytes(*built), want);
      if (room != front) continue;
      // The map keeps the unnamed file open for the store to name.
      struct stat st;
      // The size shows that the file holds the whole sidecar, and a link count of 0 that it has no
      // name yet.
      ASSERT_EQ(fstat(mapped_file_of(built->parts[0].span()), &st), 0);
      EXPECT_EQ(uint64_t(st.st_size), want.size());
      EXPECT_EQ(st.st_nlink, 0u);
    }
  }
}

TEST(PagedIndexNodeLocator, EmptySstHasNoSpool) {
  auto parts = paged_index::finish_node_locator(locator_with(0), records_with(0), 0);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->parts.size(), 2u);
  EXPECT_FALSE(parts->spool.has_value());
  // Each index is still a header and one empty leaf, 64 + 4096 = 4160 bytes.
  EXPECT_EQ(parts->total_size, 2u * 4160);
}

}  // namespace
}  // namespace korvel
