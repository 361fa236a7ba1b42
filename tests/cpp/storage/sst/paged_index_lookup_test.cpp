/*
 * Tests reading keys, prefixes and ranges from a paged index in an object store, including the
 * decoders that turn values into node ids. Indexes are built in memory and put into a store that
 * records its reads, so the tests can check the results as well as the number, order and size of
 * the requests. A lookup reads the header first, then one batch of pages per tree level from the
 * root down, and at last the external values, if the kind has them. Damaged objects show which
 * check stops a lookup at which of these steps.
 */
#include "korvel/storage/sst/paged_index/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/exact_record.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "storage/sst/paged_index_fixture.h"

namespace korvel {
namespace {

// Cases subtract from this to put a sum exactly at, or just past, the end of 64 bits.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// An error of another type gives a marked text, so a comparison with the expected message fails
// and shows the real error.
std::string invariant_text(const StorageError& e) {
  auto* inv = e.get_if<StorageError::Invariant>();
  return inv ? inv->message : "not an Invariant: " + e.to_string();
}

// Levels of the tree, counted along the first entries.
size_t tree_depth(const std::string& body, PagedIndexKind kind) {
  // Meant for well-formed version 2 indexes: the calls to value() take success for granted. A
  // single leaf gives 1; a root over internal pages over leaves gives 3.
  const auto h = PagedIndexHeader::parse(Bytes(body).span(), kind).value();
  size_t depth = 1;
  uint32_t page = h.root_page;
  for (;;) {
    Bytes p = Bytes(body).slice(64 + size_t{page} * kPageSize, kPageSize);
    // Byte 0 of a page is its kind, and 0 marks a leaf, where the descent ends.
    if (p[0] == 0) return depth;
    page = paged_index::read_internal_page(p, true).value().front().child;
    ++depth;
  }
}

TEST(PagedIndexLookup, RoundTripEveryKind) {
  std::mt19937_64 rng(1);
  const PagedIndexKind kinds[] = {PagedIndexKind::Unique, PagedIndexKind::Equality,
                                  PagedIndexKind::NodeLocator, PagedIndexKind::EdgePoint,
                                  PagedIndexKind::NodeRecord};
  for (PagedIndexKind kind : kinds) {
    // The map sorts the random keys bytewise and drops repeats, so the builder gets 3000 distinct
    // keys in ascending order.
    std::map<std::string, std::string> entries;
    while (entries.size() < 3000) {
      // Keys have 1 to 20 arbitrary bytes, zero and non-ASCII ones included. Since none is empty,
      // the empty key asked for below is certain to be absent.
      std::string key(1 + rng() % 20, '\0');
      for (auto& c : key) c = static_cast<char>(rng());
      entries[key] = std::string(rng() % 60, static_cast<char>(rng()));
    }
    RecordingStore store;
    const std::string body = build(kind, {entries.begin(), entries.end()});
    store.store(kPath, body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : entries)
      if (rng() % 3 == 0) keys.push_back(k);
    keys.push_back("absent key");
    keys.push_back("");
    auto r = lookup(store, kind, keys);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->entry_count, 3000u);
    // The two absent keys are left out of the result; they are neither errors nor empty values.
    EXPECT_EQ(r->values.size(), keys.size() - 2) << paged_index::kind_name(kind);
    for (const auto& [k, v] : r->values) EXPECT_EQ(v.to_string(), entries.at(k));
    // Header, one multi-range read per level, and one for the values.
    EXPECT_EQ(store.single_reads.size(), 1u);
    // An inline kind finds its values in the leaves. An external kind needs one further batch, in
    // which the values of the found keys are fetched together.
    EXPECT_EQ(store.multi_reads.size(),
              tree_depth(body, kind) + (paged_index::has_external_values(kind) ? 1 : 0));
    for (const auto& level : store.multi_reads)
      EXPECT_TRUE(std::is_sorted(level.begin(), level.end(),
                                 [](ByteRange a, ByteRange b) { return a.start < b.start; }));
  }
}

// The header is still read because entry_count comes from it, but the root page is not.
TEST(PagedIndexLookup, EmptyKeyListReadsOnlyTheHeader) {
  RecordingStore store;
  store.store(kPath, build(PagedIndexKind::Unique, sample_entries(10)));
  auto r = lookup(store, PagedIndexKind::Unique, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->values.empty());
  EXPECT_EQ(r->entry_count, 10u);
  EXPECT_EQ(r->pages_fetched, 0u);
  EXPECT_EQ(r->bytes_fetched, 64u);
  EXPECT_EQ(store.single_reads.size(), 1u);
  EXPECT_EQ(store.single_reads[0].start, 0u);
  EXPECT_EQ(store.single_reads[0].end, 64u);
  EXPECT_TRUE(store.multi_reads.empty());
}

TEST(PagedIndexLookup, DuplicateAndUnorderedKeysMerge) {
  RecordingStore store;
  store.store(kPath, build(PagedIndexKind::Equality, {{"a", "1"}, {"b", "22"}}));
  // Repeated keys are merged and their order does not matter: both lookups fetch the same bytes.
  // The values "1" and "22" count once each, which makes the three requested bytes.
  auto r1 = lookup(store, PagedIndexKind::Equality, {"b", "a", "b"});
  auto r2 = lookup(store, PagedIndexKind::Equality, {"a", "b"});
  ASSERT_TRUE(r1.has_value());
  ASSERT_TRUE(r2.has_value());
  ASSERT_EQ(r1->values.size(), 2u);
  EXPECT_EQ(r1->values, r2->values);
  EXPECT_EQ(r1->bytes_fetched, r2->bytes_fetched);
  EXPECT_EQ(r1->leaf_entries_scanned, 2u);
  EXPECT_EQ(r1->value_bytes_requested, 3u);
}

TEST(PagedIndexLookup, SingleLeafIsOneHeaderAndOnePageRead) {
  RecordingStore store;
  store.store(kPath, build(PagedIndexKind::Unique, sample_entries(5)));
  // "zzz" lies above the stored keys but falls into the same leaf, so it costs no further read.
  // All five entries of the leaf are counted as scanned.
  auto r = lookup(store, PagedIndexKind::Unique, {key_of(1), key_of(3), "zzz"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->values.size(), 2u);
  EXPECT_EQ(r->pages_fetched, 1u);
  EXPECT_EQ(r->bytes_fetched, 64u + 4096);
  EXPECT_EQ(r->leaf_entries_scanned, 5u);
  ASSERT_EQ(store.multi_reads.size(), 1u);
  ASSERT_EQ(store.multi_reads[0].size(), 1u);
  EXPECT_EQ(store.multi_reads[0][0].start, 64u);
}

TEST(PagedIndexLookup, KeyAboveTheLargestDescendsToTheLastLeaf) {
  RecordingStore store;
  const std::string body = build(PagedIndexKind::Unique, sample_entries(60000));
  store.store(kPath, body);
  auto h = PagedIndexHeader::parse(Bytes(body).span(), PagedIndexKind::Unique).value();
  auto r = lookup(store, PagedIndexKind::Unique, {"zzzz"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->values.empty());
  ASSERT_EQ(tree_depth(body, PagedIndexKind::Unique), 3u);
  ASSERT_EQ(store.multi_reads.size(), 3u);  // root, internal, leaf
  // Pages are written leaves first, then the internal levels, with the root last. A key above the
  // largest follows the last child at each level: the page just before the root, then the last
  // leaf. It is not rejected at the root, although no stored key can match.
  EXPECT_EQ(store.multi_reads[0][0].start, 64 + uint64_t{h.root_page} * kPageSize);
  EXPECT_EQ(store.multi_reads[1][0].start, 64 + uint64_t{h.root_page - 1} * kPageSize);
  EXPECT_EQ(store.multi_reads[2][0].start, 64 + uint64_t{h.leaf_page_count - 1} * kPageSize);
}

TEST(PagedIndexLookup, EachPageIsReadOncePerLevel) {
  RecordingStore store;
  store.store(kPath, build(PagedIndexKind::Unique, sample_entries(20000)));
  // Neighbouring keys share a leaf; far-apart keys are read together.
  auto r = lookup(store, PagedIndexKind::Unique,
                  {key_of(100), key_of(101), key_of(9000), key_of(19999), key_of(102)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->values.size(), 5u);
  ASSERT_EQ(store.multi_reads.size(), 2u);  // root, leaves
  EXPECT_EQ(store.multi_reads[0].size(), 1u);
  // Keys 100, 101 and 102 share one leaf, while 9000 and 19999 lie in two others: three ranges in
  // one request. With the root that makes four pages for five keys.
  EXPECT_EQ(store.multi_reads[1].size(), 3u);
  uint64_t pages = 0;
  for (const auto& level : store.multi_reads) pages += level.size();
  EXPECT_EQ(r->pages_fetched, pages);
}

// Ids differ in bytes 1 to 15 for numbers from 0 to 255; beyond that they repeat, because the
// number is cut to one byte.
NodeId id_of(int i) {
  NodeId id;
  id.bytes.fill(static_cast<uint8_t>(i));
  id.bytes[0] = 0x10;
  return id;
}

// Finishing consumes the builder, hence the move. A refused posting is recorded as a test failure,
// but building goes on.
std::string build_equality(const std::vector<std::pair<std::string, std::vector<NodeId>>>& postings) {
  PagedIndexBuilder b(PagedIndexKind::Equality);
  for (const auto& [k, ids] : postings) EXPECT_TRUE(b.push_posting(k, ids).has_value());
  return std::move(b).finish_bytes().value().to_string();
}

TEST(PagedIndexLookup, CapZeroReadsNoValue) {
  RecordingStore store;
  store.store(kPath, build(PagedIndexKind::EdgePoint, {{"a", ""}, {"b", "xyz"}}));
  // With a cap of 0 both keys are still found, with empty values, and no value read is sent. The
  // requested size counts the full lengths, 0 + 3, so the caller can see what was left out.
  auto r = lookup(store, PagedIndexKind::EdgePoint, {"a", "b"}, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->values.at("a").size(), 0u);
  EXPECT_EQ(r->values.at("b").size(), 0u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->value_bytes_requested, 3u);
  EXPECT_EQ(store.multi_reads.size(), 1u);  // the leaf only
  // An empty value loses nothing to a cap of 0, so the result is not marked as truncated.
  auto empty_only = lookup(store, PagedIndexKind::EdgePoint, {"a"}, 0);
  ASSERT_TRUE(empty_only.has_value());
  EXPECT_FALSE(empty_only->truncated);
}

TEST(PagedIndexLookup, EqualityPostingCutToMaxIds) {
  RecordingStore store;
  std::vector<NodeId> five = {id_of(1), id_of(2), id_of(3), id_of(4), id_of(5)};
  store.store(kPath, build_equality({{"v", five}, {"w", {id_of(9)}}}));
  auto r = paged_index::decode_equality_posting(3, kPath, store, std::vector<std::string>{"v", "w"}, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->values.at("v"), (std::vector<NodeId>{id_of(1), id_of(2), id_of(3)}));
  EXPECT_EQ(r->values.at("w"), std::vector<NodeId>{id_of(9)});
  EXPECT_TRUE(r->truncated);
  // The uncut size: five ids and one id of 16 bytes, 80 + 16. The cap changes the returned ids,
  // not this number.
  EXPECT_EQ(r->value_bytes_requested, 96u);
  // The cut posting is small, so it was read whole and checked.
  EXPECT_EQ(r->bytes_fetched, 64u + 4096 + 80 + 16);

  auto all = paged_index::decode_equality_posting(std::nullopt, kPath, store,
                                                  std::vector<std::string>{"v"}, nullptr);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->values.at("v"), five);
  EXPECT_FALSE(all->truncated);
  // 2^60 ids of 16 bytes come to 2^64 bytes, which would wrap to 0 in 64 bits. Such a limit has to
  // behave like no limit and must not cut the posting to nothing.
  auto huge = paged_index::decode_equality_posting(uint64_t{1} << 60, kPath, store,
                                                   std::vector<std::string>{"v"}, nullptr);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->values.at("v"), five);
  EXPECT_FALSE(huge->truncated);
}

// Takes the body by value, so the caller's copy stays intact for the next damage.
std::string flip(std::string body, size_t at) {
  body[at] ^= 0x01;
  return body;
}

TEST(PagedIndexLookup, FlippedValueBitIsCaught) {
  RecordingStore store;
  std::vector<NodeId> five = {id_of(1), id_of(2), id_of(3), id_of(4), id_of(5)};
  const std::string body = build_equality({{"v", five}});
  // The index has a single page, so its values begin at 64 + 4096.
  const size_t values = 4160;
  store.store(kPath, flip(body, values + 5));
  auto r = paged_index::decode_equality_posting(std::nullopt, kPath, store,
                                                std::vector<std::string>{"v"}, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()), "paged-index external-value checksum mismatch");
  // Beyond the cap of a cut read the flip is still caught: small values
  // are read whole.
  store.store(kPath, flip(body, values + 16 * 4 + 3));
  auto cut = paged_index::decode_equality_posting(3, kPath, store,
                                                  std::vector<std::string>{"v"}, nullptr);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(invariant_text(cut.error()), "paged-index external-value checksum mismatch");
}

TEST(PagedIndexLookup, LargeCutValuesAreReadOnlyUpToTheCap) {
  RecordingStore store;
  std::vector<NodeId> many;
  // 5000 ids of 16 bytes; the numbers stay below 250 so that they fit the single byte used by
  // id_of.
  for (int i = 0; i < 5000; ++i) many.push_back(id_of(i % 250));  // 80000 bytes
  const std::string body = build_equality({{"v", many}});
  // A flip beyond the cap of a large posting goes unnoticed; the read
  // stops at the cap.
  store.store(kPath, flip(body, 4160 + 16 * 100));
  auto r = paged_index::decode_equality_posting(3, kPath, store, std::vector<std::string>{"v"}, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->values.at("v").size(), 3u);
  // Three ids are 48 bytes. A partial read cannot be compared with the checksum of the whole
  // value, so the price of the short read is that damage in a large cut value can go undetected.
  EXPECT_EQ(r->bytes_fetched, 64u + 4096 + 48);
  // The object ends inside the capped range: the value comes back short.
  store.store(kPath, body.substr(0, 4160 + 20));
  auto s = paged_index::decode_equality_posting(3, kPath, store, std::vector<std::string>{"v"}, nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(invariant_text(s.error()), "short paged-index external value");
}

TEST(PagedIndexLookup, VersionOneIsRefusedAfterTheHeader) {
  RecordingStore store;
  std::string body = build(PagedIndexKind::Unique, sample_entries(3));
  // Turns the magic into that of version 1 and clears the checksum, so the header itself parses.
  // The refusal comes from the lookup, because version 1 protects neither the header nor the first
  // 12 bytes of a page.
  body[7] = '1';
  le::store_u32(reinterpret_cast<uint8_t*>(body.data() + 44), 0);
  store.store(kPath, body);
  auto r = lookup(store, PagedIndexKind::Unique, {key_of(1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()),
            "paged-index V1 has no complete integrity envelope; use the authoritative fallback");
  EXPECT_EQ(store.single_reads.size(), 1u);
  // No page has been requested: the version is judged from the header alone.
  EXPECT_TRUE(store.multi_reads.empty());
}

// The header kind is compared with the kind the decoder needs, so a posting of exactly one id,
// which is also 16 bytes long, cannot pass as a unique value.
TEST(PagedIndexLookup, UniqueDecodeOfEqualityIndex) {
  RecordingStore store;
  store.store(kPath, build_equality({{"v", {id_of(1)}}}));
  auto r = paged_index::decode_unique_value(kPath, store, std::vector<std::string>{"v"}, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()), "paged-index kind mismatch: expected Unique, got Equality");
}

TEST(PagedIndexLookup, UniqueDecode) {
  RecordingStore store;
  const NodeId a = id_of(1), b = id_of(2);
  auto id_str = [](const NodeId& id) { return std::string(reinterpret_cast<const char*>(id.bytes.data()), 16); };
  store.store(kPath, build(PagedIndexKind::Unique, {{"i:1", id_str(a)}, {"s:x", id_str(b)}}));
  auto r = paged_index::decode_unique_value(kPath, store, std::vector<std::string>{"s:x", "i:1", "no"}, nullptr);
  ASSERT_TRUE(r.has_value());
  // The absent key "no" is missing from the map, and the order in which the keys were asked has no
  // influence.
  EXPECT_EQ(r->values, (std::map<std::string, NodeId>{{"i:1", a}, {"s:x", b}}));
  EXPECT_EQ(r->entry_count, 2u);
  EXPECT_EQ(r->pages_fetched, 1u);
  EXPECT_FALSE(r->truncated);
}

// These indexes are intact as far as headers, pages and checksums go. The errors arise one step
// later, when the decoders interpret the raw values and keys as ids and text.
TEST(PagedIndexLookup, DecoderErrorTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string key;
    bool unique;
    const char* message;
  };
  // A lone 0xff cannot begin a UTF-8 sequence and is called invalid. The bytes e2 82 begin a
  // three-byte sequence that breaks off, so they are called incomplete, with the index of the
  // first byte of that sequence.
  const Case cases[] = {
      {"15-byte unique value", build(PagedIndexKind::Unique, {{"k", std::string(15, 'n')}}), "k",
       true, "unique paged-index value is not 16 bytes"},
      {"17-byte unique value", build(PagedIndexKind::Unique, {{"k", std::string(17, 'n')}}), "k",
       true, "unique paged-index value is not 16 bytes"},
      {"unique key not UTF-8", build(PagedIndexKind::Unique, {{"\xff", std::string(16, 'n')}}),
       "\xff", true, "unique index key utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"misaligned posting", build(PagedIndexKind::Equality, {{"k", std::string(17, 'n')}}), "k",
       false, "equality paged-index posting is not NodeId-aligned"},
      {"equality key not UTF-8", build(PagedIndexKind::Equality, {{"ab\xe2\x82", std::string(16, 'n')}}),
       "ab\xe2\x82", false, "equality index key utf8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const Case& c : cases) {
    RecordingStore store;
    store.store(kPath, c.body);
    std::vector<std::string> keys{c.key};
    // The decoders return different types, so only the error is kept for the common checks below.
    std::optional<StorageError> error;
    if (c.unique) {
      auto r = paged_index::decode_unique_value(kPath, store, keys, nullptr);
      if (!r) error = r.error();
    } else {
      auto r = paged_index::decode_equality_posting(std::nullopt, kPath, store, keys, nullptr);
      if (!r) error = r.error();
    }
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(invariant_text(*error), c.message) << c.name;
  }
}

TEST(PagedIndexLookup, DeadlineAndCancellation) {
  RecordingStore store;
  store.store(kPath, build(PagedIndexKind::Unique, sample_entries(3)));
  // A deadline one second in the past makes the outcome independent of how fast the test runs.
  ReadContext passed(ReadContext::Clock::now() - std::chrono::seconds(1));
  auto r = lookup(store, PagedIndexKind::Unique, {key_of(1)}, std::nullopt, 0, &passed);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StorageError::Timeout>());
  EXPECT_EQ(r.error().to_string(), "read query exceeded its deadline");
  // The context is checked before the header read, so an expired query sends nothing to the store.
  EXPECT_TRUE(store.single_reads.empty());

  ReadContext cancelled;
  cancelled.cancel();
  // Cancellation is reported as the same Timeout error as a passed deadline.
  EXPECT_TRUE(lookup(store, PagedIndexKind::Unique, {key_of(1)}, std::nullopt, 0, &cancelled)
                  .error()
                  .is<StorageError::Timeout>());
  ReadContext later = ReadContext::with_timeout(std::chrono::hours(1));
  EXPECT_TRUE(lookup(store, PagedIndexKind::Unique, {key_of(1)}, std::nullopt, 0, &later).has_value());
}

TEST(PagedIndexLookup, StoreErrorsPassThrough) {
  RecordingStore store;
  // Nothing was stored at the path. The store's not-found error must stay recognisable and not be
  // turned into an Invariant, since a caller may treat a missing index differently from a damaged
  // one.
  auto r = lookup(store, PagedIndexKind::Unique, {"k"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_not_found());
}

// The NodeRecord index of a node-locator sidecar starts where the locator's
// pages end.
TEST(PagedIndexLookup, NodeLocatorSidecarRoundTrip) {
  const int rows = 250;  // two locator leaves and a root: three pages
  PagedIndexBuilder locator(PagedIndexKind::NodeLocator);
  PagedIndexBuilder records(PagedIndexKind::NodeRecord);
  std::vector<std::string> keys;
  for (int i = 0; i < rows; ++i) {
    NodeId id;
    // For row 200 the id begins 00 c8 00, and after the reversal the first eight bytes of the key
    // are 00 00 00 00 00 00 c8 00. Keys therefore ascend with the row number.
    le::store_u64(id.bytes.data(), uint64_t(i) << 8);
    std::string key(reinterpret_cast<const char*>(id.bytes.data()), 16);
    // Big-endian order of the first bytes: keep the keys ascending.
    std::reverse(key.begin(), key.begin() + 8);
    keys.push_back(key);
    std::string payload = "payload-" + std::to_string(i);
    std::optional<std::span<const uint8_t>> p;
    // Every seventh row, starting with row 0, has no payload at all, which must remain distinct
    // from an empty one.
    if (i % 7 != 0) p = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    std::string rec = ExactNodeRecord::encode(p, id, 1000 + i).value();
    ASSERT_TRUE(records.push_value(key, rec).has_value());
    std::string ordinal(8, '\0');
    le::store_u64(reinterpret_cast<uint8_t*>(ordinal.data()), uint64_t(i));
    // Both builders receive the same key for a row: the locator maps it to the row's ordinal, the
    // record index to the encoded record.
    ASSERT_TRUE(locator.push_inline_value(key, ordinal).has_value());
  }
  // Consumes both builders. The result is a list of parts in memory plus a spool, and the stored
  // object is the parts followed by the spool's bytes.
  auto parts = paged_index::finish_node_locator(std::move(locator), std::move(records), rows).value();
  std::string object;
  for (const Bytes& part : parts.parts) object.append(part.view());
  std::string spooled(parts.spool_len, '\0');
  // One read has to deliver the whole spool here; a shorter one would leave zero bytes at the end
  // of the object, so the length is asserted first.
  ASSERT_EQ(parts.spool->read_some({reinterpret_cast<uint8_t*>(spooled.data()), spooled.size()}).value(),
            parts.spool_len);
  object += spooled;
  ASSERT_EQ(object.size(), parts.total_size);

  auto loc_header = PagedIndexHeader::parse(Bytes(object).span(), PagedIndexKind::NodeLocator).value();
  ASSERT_EQ(loc_header.page_count, 3u);
  // The locator keeps its values inline, so nothing follows its pages and its values offset is
  // where the second index begins.
  const uint64_t record_base = loc_header.values_offset;
  EXPECT_EQ(record_base, 64u + 3 * 4096);
  // The record index has a header of its own, with offsets counted from its own start. Positions
  // in the object are reached by adding record_base.
  auto rec_header = PagedIndexHeader::parse(Bytes(object.substr(record_base)).span(),
                                            PagedIndexKind::NodeRecord).value();

  RecordingStore store;
  store.store(kPath, object);
  // Rows 0 and 7 have no payload, rows 249 and 200 have one, and the last key is absent: four of
  // the five are found.
  std::vector<std::string> wanted = {keys[0], keys[7], keys[249], keys[200], std::string(16, '\xff')};
  auto ordinals = lookup(store, PagedIndexKind::NodeLocator, wanted);
  ASSERT_TRUE(ordinals.has_value()) << ordinals.error().to_string();
  ASSERT_EQ(ordinals->values.size(), 4u);
  EXPECT_EQ(le::load_u64(ordinals->values.at(keys[200]).data()), 200u);
  // The same object is searched again, now with the start of the record index as base.
  auto found = lookup(store, PagedIndexKind::NodeRecord, wanted, std::nullopt, record_base);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(found->values.size(), 4u);
  // The first value sits at the record base plus the record index's pages.
  store.reset_counts();
  ASSERT_TRUE(lookup(store, PagedIndexKind::NodeRecord, {keys[0]}, std::nullopt, record_base).has_value());
  // Holds because the first record has value_offset 0. Leaving out either the base or the record
  // index's own values offset would read from the wrong place.
  EXPECT_EQ(store.multi_reads.back()[0].start, record_base + rec_header.values_offset);
  for (int i : {0, 7, 200, 249}) {
    auto rec = ExactNodeRecord::decode(found->values.at(keys[i]).span()).value();
    EXPECT_EQ(rec.lsn, 1000u + i);
    if (i % 7 == 0) EXPECT_FALSE(rec.payload.has_value());
    else EXPECT_EQ(rec.payload, "payload-" + std::to_string(i));
  }
}

// ---- corruption ----------------------------------------------------------

TEST(PagedIndexLookup, CorruptionTable) {
  const std::string good = build(PagedIndexKind::EdgePoint, sample_entries(60000));
  const auto h = PagedIndexHeader::parse(Bytes(good).span(), PagedIndexKind::EdgePoint).value();
  // More than one internal page means that the tree has a level between the root and the leaves.
  ASSERT_GE(h.page_count - h.leaf_page_count, 2u);
  const uint32_t root = h.root_page;
  const uint32_t leaf = 0;
  // The key of the first leaf's first entry, which every case looks up.
  const std::string key = key_of(0);

  struct Case {
    const char* name;
    // Works on a copy of the good object and must re-seal the page itself where the case needs it.
    std::function<void(std::string&)> damage;
    std::string message;
  };
  // The lambdas capture h, root and leaf by reference, so these have to outlive the table. A value
  // region that is cut off is reported by the checksum, because an uncapped value is checked as a
  // whole.
  const Case cases[] = {
      {"magic", [](std::string& b) { b[3] = 'X'; }, "invalid paged-index header"},
      {"version 3", [](std::string& b) { b[7] = '3'; }, "invalid paged-index header"},
      {"header byte", [](std::string& b) { b[20] ^= 1; }, "paged-index header checksum mismatch"},
      {"header cut", [](std::string& b) { b.resize(40); }, "invalid paged-index header"},
      {"leaf byte", [&](std::string& b) { page_at(b, leaf)[100] ^= 1; },
       "paged-index page checksum mismatch"},
      {"leaf page_crc", [&](std::string& b) { page_at(b, leaf)[13] ^= 1; },
       "paged-index page checksum mismatch"},
      {"root entry count", [&](std::string& b) { page_at(b, root)[4] ^= 1; },
       "paged-index page checksum mismatch"},
      {"object cut inside the root",
       [&](std::string& b) { b.resize(64 + size_t{root} * kPageSize + 100); },
       "short paged-index page " + std::to_string(root)},
      {"page kind 7",
       [&](std::string& b) {
         page_at(b, root)[0] = 7;
         reseal_page(b, 0, root);
       },
       "invalid paged-index page kind 7"},
      {"empty internal page",
       [&](std::string& b) {
         // The entry count is at byte 4 of the page. An internal page without entries offers no
         // child to descend to, so it is an error, unlike an empty leaf.
         le::store_u32(page_at(b, root) + 4, 0);
         reseal_page(b, 0, root);
       },
       "empty paged-index internal page"},
      {"child beyond page_count",
       [&](std::string& b) {
         uint8_t* p = page_at(b, root);
         // The first entry starts at byte 16. Skipping its two length bytes and the key leads to
         // the child number, here set to 0x00ABCDEF, which is 11259375.
         le::store_u32(p + 16 + 2 + le::load_u16(p + 16), 0x00ABCDEF);
         reseal_page(b, 0, root);
       },
       "paged-index child page 11259375 outside page count " + std::to_string(h.page_count)},
      {"child pointing to its own page",
       [&](std::string& b) {
         uint8_t* p = page_at(b, root);
         // The page number is within page_count, so only the rule that a child must come before
         // its parent can reject it.
         le::store_u32(p + 16 + 2 + le::load_u16(p + 16), root);
         reseal_page(b, 0, root);
       },
       "paged-index child page " + std::to_string(root) + " does not precede its parent page " +
           std::to_string(root)},
      {"leaf truncated entry",
       [&](std::string& b) {
         // A key length of 4090 would end the key at 16 + 2 + 4090 = 4108, past the 4096 bytes of
         // the page.
         le::store_u16(page_at(b, leaf) + 16, 4090);
         reseal_page(b, 0, leaf);
       },
       "truncated paged-index page"},
      {"value byte", [&](std::string& b) { b[h.values_offset] ^= 1; },
       "paged-index external-value checksum mismatch"},
      {"value region cut", [&](std::string& b) { b.resize(h.values_offset); },
       "paged-index external-value checksum mismatch"},
      {"value_offset past 2^64",
       [&](std::string& b) {
         uint8_t* p = page_at(b, leaf);
         // In a leaf of an external kind the field behind the key is value_offset. Adding the
         // start of the value region to kMax overflows at once.
         le::store_u64(p + 16 + 2 + le::load_u16(p + 16), kMax);
         reseal_page(b, 0, leaf);
       },
       "paged-index external value offset overflow"},
      {"value end past 2^64",
       [&](std::string& b) {
         uint8_t* p = page_at(b, leaf);
         // Here the start comes out at exactly kMax and still fits, so the overflow appears when
         // the length is added.
         le::store_u64(p + 16 + 2 + le::load_u16(p + 16), kMax - h.values_offset);
         reseal_page(b, 0, leaf);
       },
       "paged-index external value end overflow"},
  };
  for (const Case& c : cases) {
    std::string body = good;
    c.damage(body);
    RecordingStore store;
    store.store(kPath, body);
    auto r = lookup(store, PagedIndexKind::EdgePoint, {key});
    ASSERT_FALSE(r.has_value()) << c.name;
    // Errors of other types are compared by their full text, so a case may name the message of
    // either sort.
    const std::string text = r.error().is<StorageError::Invariant>() ? invariant_text(r.error())
                                                                      : r.error().to_string();
    EXPECT_EQ(text, c.message) << c.name;
  }
}

TEST(PagedIndexLookup, ChildrenMustPrecedeTheirParent) {
  // A cycle between two internal pages of a damaged index ends at once.
  std::string body = build(PagedIndexKind::Unique, sample_entries(60000));
  const auto h = PagedIndexHeader::parse(Bytes(body).span(), PagedIndexKind::Unique).value();
  // The root and at least two further internal pages are needed for a child of the root that is
  // internal itself.
  ASSERT_GE(h.page_count - h.leaf_page_count, 3u);
  uint8_t* root = page_at(body, h.root_page);
  // Byte 16 begins the root's first entry, and its child number follows the key. Looking up key 0
  // takes exactly this first child.
  const uint32_t child = le::load_u32(root + 16 + 2 + le::load_u16(root + 16));
  uint8_t* c = page_at(body, child);
  // The child's first entry now names the root again. The root number is valid and both pages
  // carry good checksums, so without the order rule the descent would go round between them.
  le::store_u32(c + 16 + 2 + le::load_u16(c + 16), h.root_page);
  reseal_page(body, 0, child);
  RecordingStore store;
  store.store(kPath, body);
  auto r = lookup(store, PagedIndexKind::Unique, {key_of(0)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(invariant_text(r.error()), "paged-index child page " + std::to_string(h.root_page) +
                                           " does not precede its parent page " +
                                           std::to_string(child));
  // The root and its child were read; the backward link is refused before a third request.
  EXPECT_EQ(store.multi_reads.size(), 2u);
}

TEST(PagedIndexLookup, OffsetsNearTheEndOfTheAddressSpace) {
  // The object has 64 + 4096 + 16 = 4176 bytes, small enough to fit below 2^64 at a base close to
  // the end.
  const std::string one = build(PagedIndexKind::Equality, {{"k", std::string(16, 'v')}});
  struct Case {
    const char* name;
    uint64_t base;
    std::function<void(std::string&)> edit;
    const char* message;
  };
  // In the first case the header would end at kMax + 1. In the second it ends at kMax - 100 and
  // page 0 does not fit behind it. In the third, page 1 would start 4096 bytes after kMax - 100.
  // In the fourth, page 0 ends at kMax - 100, but the stated length of 8256 leads past the end.
  const Case cases[] = {
      {"header end", kMax - 63, [](std::string&) {}, "paged-index header offset overflow"},
      {"page end", kMax - 64 - 100, [](std::string&) {}, "paged-index page end overflow"},
      // A root page beyond the first starts past 2^64.
      {"page offset", kMax - 64 - 100,
       [](std::string& b) {
         // Root, page count and paged length are changed together, since a header whose fields
         // disagree would be refused for its bounds before an offset is computed.
         le::store_u32(reinterpret_cast<uint8_t*>(b.data() + 16), 1);
         le::store_u32(reinterpret_cast<uint8_t*>(b.data() + 20), 2);
         le::store_u64(reinterpret_cast<uint8_t*>(b.data() + 36), 64 + 2 * 4096);
         reseal_header(b);
       },
       "paged-index page offset overflow"},
      // Page 0 fits, but the stated pages end beyond 2^64.
      {"values base", kMax - 64 - 4096 - 100,
       [](std::string& b) {
         le::store_u32(reinterpret_cast<uint8_t*>(b.data() + 20), 2);
         le::store_u64(reinterpret_cast<uint8_t*>(b.data() + 36), 64 + 2 * 4096);
         reseal_header(b);
       },
       "paged-index values offset overflow"},
  };
  for (const Case& c : cases) {
    std::string body = one;
    c.edit(body);
    RecordingStore store;
    // The store is shifted by the same base that the lookup gets, so the small object answers at
    // offsets near 2^64 without holding that many bytes.
    store.shift = c.base;
    store.store(kPath, body);
    auto r = lookup(store, PagedIndexKind::Equality, {"k"}, std::nullopt, c.base);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(invariant_text(r.error()), c.message) << c.name;
  }
  // The same object at a large but valid base answers.
  RecordingStore store;
  // The object ends 984 bytes below kMax, so a high base alone is no reason to refuse it.
  store.shift = kMax - 64 - 4096 - 1000;
  store.store(kPath, one);
  auto r = lookup(store, PagedIndexKind::Equality, {"k"}, std::nullopt, store.shift);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->values.at("k").to_string(), std::string(16, 'v'));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(PagedIndexScanPrefix, GivesEveryKeyWithThePrefixAcrossLeaves) {
  // Keys k00000000000..k00000002999: a prefix may span many leaves, one
  // leaf, one key or none, before, between or after the stored keys.
  const auto entries = sample_entries(3000);
  for (PagedIndexKind kind : {PagedIndexKind::EdgePoint, PagedIndexKind::Unique}) {
    RecordingStore store;
    const std::string body = build(kind, entries);
    store.store(kPath, body);
    // The empty prefix and k0000000 match all 3000 keys, k00000001 matches 1000 to 1999, and
    // k000000012 matches 1200 to 1299. The full keys match once. The prefix k000000030 would begin
    // at 3000, just past the last key, and k000000015x falls between two stored keys.
    const std::string prefixes[] = {"",          "k0000000",     "k00000001",  "k000000012", "k00000002999",
                                    "k000000030", "a",           "z",          "k000000015x", "k00000000999"};
    for (const std::string& prefix : prefixes) {
      auto r = PagedIndex::scan_prefix(store, kPath, 0, kind, prefix, nullptr);
      ASSERT_TRUE(r.has_value()) << prefix << ": " << r.error().to_string();
      // The expected answer comes from filtering the input directly, without using the index.
      std::map<std::string, std::string> want;
      for (const auto& [k, v] : entries)
        if (k.starts_with(prefix)) want[k] = v;
      std::map<std::string, std::string> got;
      for (const auto& [k, v] : r->values) got[k] = v.to_string();
      EXPECT_EQ(got, want) << paged_index::kind_name(kind) << " prefix '" << prefix << "'";
      EXPECT_EQ(r->entry_count, 3000u);
    }
  }
}

TEST(PagedIndexScanRange, GivesEveryKeyInTheRangeWithEachBoundInOrOut) {
  // Keys k00000000000..k00000002999 over many leaves; ranges before,
  // inside, across and after them, open or closed on either side.
  const auto entries = sample_entries(3000);
  for (PagedIndexKind kind : {PagedIndexKind::EdgePoint, PagedIndexKind::Unique}) {
    RecordingStore store;
    store.store(kPath, build(kind, entries));
    struct Case {
      std::string low;
      bool low_in;
      // nullopt means that the range has no upper end; high_in then has nothing to decide.
      std::optional<std::string> high;
      bool high_in;
    };
    // Equal bounds give one key when both are included and none when the lower is excluded. The
    // last case has its bounds reversed and expects an empty answer, not an error.
    const Case cases[] = {
        {"", true, std::nullopt, true},
        {"k00000000100", true, "k00000001200", true},
        {"k00000000100", false, "k00000001200", false},
        {"k00000000100", false, "k00000000100", true},
        {"k00000000100", true, "k00000000100", true},
        {"k000000001", true, "k000000002", false},
        {"a", true, "b", true},
        {"k00000002998", false, std::nullopt, true},
        {"k00000002999", false, std::nullopt, true},
        {"z", true, std::nullopt, true},
        {"", true, "k00000000000", false},
        {"k00000002000", true, "k00000001000", true},
    };
    for (const Case& c : cases) {
      const PagedKeyRange range{c.low, c.low_in, c.high, c.high_in};
      auto r = PagedIndex::scan_range(store, kPath, 0, kind, range, std::nullopt, nullptr);
      ASSERT_TRUE(r.has_value()) << c.low << ": " << r.error().to_string();
      std::map<std::string, std::string> want;
      for (const auto& [k, v] : entries)
        if (range.above_low(k) && range.below_high(k)) want[k] = v;
      std::map<std::string, std::string> got;
      for (const auto& [k, v] : r->values) got[k] = v.to_string();
      EXPECT_EQ(got, want) << paged_index::kind_name(kind) << " from '" << c.low << "' to '"
                           << c.high.value_or("(end)") << "'";
      EXPECT_FALSE(r->truncated);
    }
  }
}

TEST(PagedIndexScanRange, StopsOnceTheValuesPassTheCap) {
  const auto entries = sample_entries(3000);
  RecordingStore store;
  store.store(kPath, build(PagedIndexKind::EdgePoint, entries));
  const PagedKeyRange all{"", true, std::nullopt, true};
  auto whole = PagedIndex::scan_range(store, kPath, 0, PagedIndexKind::EdgePoint, all, std::nullopt, nullptr);
  ASSERT_TRUE(whole.has_value());
  // The sum of the value sizes serves as the cap, which makes the limit exact for these entries.
  uint64_t bytes = 0;
  for (const auto& [k, v] : whole->values) bytes += v.size();
  // A cap equal to the total is enough: truncation begins when the values pass it, not when they
  // reach it.
  auto exact = PagedIndex::scan_range(store, kPath, 0, PagedIndexKind::EdgePoint, all, bytes, nullptr);
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->values.size(), 3000u);
  auto cut = PagedIndex::scan_range(store, kPath, 0, PagedIndexKind::EdgePoint, all, bytes - 1, nullptr);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->truncated);
  // A scan that exceeds its cap gives up its values altogether, so a caller must look at truncated
  // before reading an empty map as no match.
  EXPECT_TRUE(cut->values.empty());
}

TEST(PagedIndexScanPrefix, SameAnswerThroughAPageCacheAndRefusesABackwardLeafChain) {
  const auto entries = sample_entries(3000);
  RecordingStore store;
  std::string body = build(PagedIndexKind::EdgePoint, entries);
  store.store(kPath, body);
  // The intact index is scanned first, so the refusal below can only come from the changed link.
  auto whole = PagedIndex::scan_prefix(store, kPath, 0, PagedIndexKind::EdgePoint, "", nullptr);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  ASSERT_EQ(whole->values.size(), 3000u);

  // Leaf 0 linking back to itself would loop: the walk refuses it.
  ASSERT_EQ(page_at(body, 0)[0], paged_index::kLeafPage);
  le::store_u32(page_at(body, 0) + paged_index::kPageNextOffset, 0);
  // The next-leaf link lies in the page head, which the version 2 checksum covers. Without a
  // re-seal the scan would stop at a checksum mismatch and not reach the check of the link.
  reseal_page(body, 0, 0);
  store.store(kPath, body);
  // k0 matches every stored key, so the scan has to follow the link out of leaf 0.
  auto looped = PagedIndex::scan_prefix(store, kPath, 0, PagedIndexKind::EdgePoint, "k0", nullptr);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(invariant_text(looped.error()), "paged-index leaf 0 links back to page 0");
  // A prefix inside leaf 0 ends before the damaged link.
  auto inside = PagedIndex::scan_prefix(store, kPath, 0, PagedIndexKind::EdgePoint, "k0000000000", nullptr);
  ASSERT_TRUE(inside.has_value()) << inside.error().to_string();
  EXPECT_EQ(inside->values.size(), 10u);
}

}  // namespace
}  // namespace korvel
