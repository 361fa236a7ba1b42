/*
 * Builds property index sidecars from small hand-made maps and pins down their bytes, object names
 * and descriptors. Each test passes (property, map) pairs to a build function and gets back
 * uploads and descriptors. A property whose paged form can be built has two uploads, the plain
 * body followed by the paged one, and a single descriptor covering both. When the paged form
 * cannot be built, the plain body stands alone and the descriptor records that. Two tests also put
 * the paged upload into an in-memory store and read it back through the paged lookup.
 */
#include "korvel/storage/sst/property_index_sidecars.h"

#include <gtest/gtest.h>

#include "korvel/core/hash.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/sst/paged_index/lookup.h"

namespace korvel {
namespace {

const NamespacePaths kPaths{"", "graph"};

// Holds the bytes 0 to 15 in order, so a swapped or dropped byte would show up in the object names
// compared against kId.
Uuid sst_id() {
  Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(i);
  return u;
}
// Object names carry the SST id in the hyphenated form that every object of
// the SST shares.
const std::string kId = "00010203-0405-0607-0809-0a0b0c0d0e0f";

// Repeating one byte makes an id easy to spot in a hex dump: 0x42 appears as "42" sixteen times.
NodeId id_of(uint8_t b) {
  NodeId id;
  id.bytes.fill(b);
  return id;
}

std::string hex_of(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable has to be unsigned. Where plain char is signed, 0xbb would be negative and c
  // >> 4 would index before the digit table; as unsigned it yields 11 and 11, which prints "bb".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

using UniqueInput = std::vector<std::pair<std::string, sidecars::UniqueMap>>;
using EqualityInput = std::vector<std::pair<std::string, sidecars::EqualityMap>>;

TEST(UniqueIndexSidecar, OneShortKey) {
  auto r = sidecars::build_unique_index(UniqueInput{{"email", {{"a", id_of(0x42)}}}}, kPaths, 1,
                                        sst_id(), "Person");
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->uploads.size(), 2u);
  const Bytes& plain = r->uploads[0].body;
  // 8 bytes of entry count, 8 of key length, 1 of key and 16 of id add up to 33. Both integers are
  // little-endian, hence 01 followed by seven zero bytes.
  EXPECT_EQ(plain.size(), 33u);
  EXPECT_EQ(hex_of(plain.view()),
            "0100000000000000" "0100000000000000" "61" "42424242424242424242424242424242");
  EXPECT_EQ(r->uploads[0].object_path, "graph/sst/level1/" + kId + "-nodes-Person.idx_email.bin");
  EXPECT_EQ(r->uploads[1].object_path, "graph/sst/level1/" + kId + "-nodes-Person.idx_email.pidx");
  // The paged form's one leaf entry: 01 00, "a", 10 00, the id.
  const Bytes& paged = r->uploads[1].body;
  // 64 leading bytes plus a single 4096-byte page.
  EXPECT_EQ(paged.size(), 4160u);
  EXPECT_EQ(hex_of(paged.view().substr(64 + 4, 4)), "01000000");
  // The entry starts 16 bytes into the page, at 64 + 16 = 80. It takes 2 + 1 + 2 + 16 = 21 bytes;
  // the slice is one byte longer to show that a zero follows the id.
  EXPECT_EQ(hex_of(paged.view().substr(80, 22)),
            "0100" "61" "1000" "42424242424242424242424242424242" "00");

  ASSERT_EQ(r->descriptors.size(), 1u);
  UniquePropertyIndexDescriptor expected;
  expected.property = "email";
  // Descriptor paths leave out the "graph/" that the upload's object path begins with, so the two
  // strings are not interchangeable.
  expected.path = "sst/level1/" + kId + "-nodes-Person.idx_email.bin";
  expected.size_bytes = 33;
  expected.entry_count = 1;
  expected.format = PropertyIndexFormat::CompactV0;
  expected.paged =
      PagedPropertyIndexDescriptor{"sst/level1/" + kId + "-nodes-Person.idx_email.pidx", 4160};
  expected.paged_build_unsupported = false;
  // The size, entry count and checksum describe the plain body; the paged form carries its own
  // path and size.
  expected.xxh3 = xxh3_64(r->uploads[0].body.span());
  // Compares the whole descriptor, so any field not set above has to keep its default value.
  EXPECT_EQ(r->descriptors[0], expected);
}

// A page has 4096 - 16 = 4080 bytes for entries, and a unique entry needs 2 + 2 + 16 = 20 besides
// its key. A key of 4060 bytes therefore just fits and one of 4061 does not. Going over the limit
// is not an error: the build succeeds with the plain body alone.
TEST(UniqueIndexSidecar, KeyLengthLimitOfThePagedForm) {
  for (size_t len : {size_t{4060}, size_t{4061}}) {
    auto r = sidecars::build_unique_index(UniqueInput{{"p", {{std::string(len, 'k'), id_of(1)}}}},
                                          kPaths, 0, sst_id(), "");
    ASSERT_TRUE(r.has_value());
    const bool paged = len == 4060;
    EXPECT_EQ(r->uploads.size(), paged ? 2u : 1u) << len;
    EXPECT_EQ(r->descriptors[0].paged.has_value(), paged) << len;
    EXPECT_EQ(r->descriptors[0].paged_build_unsupported, !paged) << len;
  }
}

// The empty map of "x" produces neither an upload nor a descriptor. "y" stays ahead of "w", so
// properties follow the order of the input and are not sorted by name.
TEST(UniqueIndexSidecar, EmptyMapsAreSkippedAndOrderIsKept) {
  sidecars::UniqueMap m;
  m["b"] = id_of(2);
  m["a"] = id_of(1);
  m["Z"] = id_of(3);
  auto r = sidecars::build_unique_index(UniqueInput{{"x", {}}, {"y", m}, {"w", {{"k", id_of(4)}}}},
                                        kPaths, 0, sst_id(), "");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->descriptors.size(), 2u);
  EXPECT_EQ(r->descriptors[0].property, "y");
  EXPECT_EQ(r->descriptors[1].property, "w");
  // Two non-empty properties with two forms each. Positions 0 and 2 hold plain bodies, and each
  // paged form directly follows its plain one.
  ASSERT_EQ(r->uploads.size(), 4u);
  EXPECT_EQ(r->uploads[0].object_path, "graph/sst/level0/" + kId + "-nodes-.idx_y.bin");
  EXPECT_EQ(r->uploads[1].object_path, "graph/sst/level0/" + kId + "-nodes-.idx_y.pidx");
  EXPECT_EQ(r->uploads[2].object_path, "graph/sst/level0/" + kId + "-nodes-.idx_w.bin");
  // Keys in byte order: Z, a, b.
  std::string_view plain = r->uploads[0].body.view();
  // The first key comes after the entry count and its own length, 8 + 8 = 16 bytes. Every further
  // key lies 1 + 16 + 8 = 25 bytes on, past the previous key, its id and the next length, giving
  // offsets 16, 41 and 66.
  EXPECT_EQ(plain.substr(16, 1), "Z");
  EXPECT_EQ(plain.substr(16 + 1 + 16 + 8, 1), "a");
  EXPECT_EQ(plain.substr(16 + 2 * (1 + 16 + 8), 1), "b");
}

// Each key is well under the single-key limit, but together the entries need 2 * (2100 + 20) =
// 4240 bytes, more than one page offers. Key length alone therefore does not decide whether the
// paged form can be built.
TEST(UniqueIndexSidecar, UnbuildablePagedFormFallsBackToPlain) {
  sidecars::UniqueMap m;
  m[std::string(2100, 'a')] = id_of(1);
  m[std::string(2100, 'b')] = id_of(2);
  auto r = sidecars::build_unique_index(UniqueInput{{"p", m}}, kPaths, 0, sst_id(), "");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->uploads.size(), 1u);
  EXPECT_TRUE(r->descriptors[0].paged_build_unsupported);
  EXPECT_FALSE(r->descriptors[0].paged.has_value());
}

TEST(EqualityIndexSidecar, PlainLayoutAndPagedForm) {
  sidecars::EqualityMap m;
  // The ids are listed in descending order, and the plain body below keeps them that way: a
  // posting is written as given, not sorted.
  m["s:x"] = {id_of(0xbb), id_of(0xaa)};
  m["i:1"] = {id_of(0xcc)};
  auto r = sidecars::build_equality_index(EqualityInput{{"tag", m}}, kPaths, 3, sst_id(), "L");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->uploads.size(), 2u);
  // After the count of distinct values, each value has its key length, key, number of ids and the
  // ids. "i:1" comes first because the map orders keys by byte, 0x69 before 0x73, whatever the
  // insertion order.
  EXPECT_EQ(hex_of(r->uploads[0].body.view()),
            "0200000000000000"
            "0300000000000000" "693a31" "0100000000000000" "cccccccccccccccccccccccccccccccc"
            "0300000000000000" "733a78" "0200000000000000" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(r->uploads[0].object_path, "graph/sst/level3/" + kId + "-nodes-L.eqidx_tag.bin");
  EXPECT_EQ(r->uploads[1].object_path, "graph/sst/level3/" + kId + "-nodes-L.eqidx_tag.pidx");
  EqualityIndexDescriptor expected;
  expected.property = "tag";
  expected.path = "sst/level3/" + kId + "-nodes-L.eqidx_tag.bin";
  // 8 + 35 + 51 = 94 bytes; the second value is 16 longer because it lists two ids.
  expected.size_bytes = 8 + (8 + 3 + 8 + 16) + (8 + 3 + 8 + 32);
  expected.distinct_values = 2;
  expected.key_encoding = EqualityKeyEncoding::ScalarV1;
  expected.mixed_type_complete = true;
  expected.scalar_keys_complete = true;
  expected.format = PropertyIndexFormat::CompactV0;
  expected.paged = PagedPropertyIndexDescriptor{"sst/level3/" + kId + "-nodes-L.eqidx_tag.pidx",
                                                r->uploads[1].body.size()};
  expected.xxh3 = xxh3_64(r->uploads[0].body.span());
  EXPECT_EQ(r->descriptors[0], expected);

  // The paged form answers through the lookup.
  InMemoryObjectStore store;
  // Under its own key: the index is marked with that name.
  const std::string key = r->uploads[1].object_path;
  ASSERT_TRUE(store.put(key, r->uploads[1].body, PutMode::create()).has_value());
  // "i:2" is not in the index. Comparing the result with m shows that a missing key is left out
  // instead of being returned with an empty posting.
  auto found = paged_index::decode_equality_posting(std::nullopt, key, store,
                                                    std::vector<std::string>{"s:x", "i:1", "i:2"},
                                                    nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(found->values, m);
}

// Which build facts each set of listed nodes gives, one property per row.
TEST(EqualityIndexSidecar, BuildFactsOfTheListedNodes) {
  struct Node {
    std::vector<uint32_t> labels;
    PropertyValue value;
  };
  struct Case {
    std::vector<Node> nodes;
    // Set only when every listed node carries exactly this one label. Differing labels, a node
    // with two labels, a node with none, or no listed nodes at all leave it empty.
    std::optional<uint32_t> sole_label;
    // Turns false when a string value itself begins like a typed key, as "i:", "b:" and "t:" do in
    // the rows below. "I:1" and a bare "i" do not count.
    bool typed_keys_exact;
    bool keys_every_value = true;
  };
  const PropertyValue nan{std::numeric_limits<double>::quiet_NaN()};
  const PropertyValue list{PropertyList{PropertyValue{int64_t{1}}}};
  const std::vector<Case> cases = {
      {{}, std::nullopt, true},
      {{{{2}, PropertyValue{int64_t{1}}}, {{2}, PropertyValue{std::string("a")}}}, 2, true},
      {{{{2}, PropertyValue{int64_t{1}}}, {{3}, PropertyValue{int64_t{2}}}}, std::nullopt, true},
      {{{{2, 3}, PropertyValue{int64_t{1}}}}, std::nullopt, true},
      {{{{}, PropertyValue{int64_t{1}}}}, std::nullopt, true},
      {{{{2}, PropertyValue{std::string("i:8000000000000001")}}}, 2, false},
      {{{{2}, PropertyValue{std::string("b:1")}}}, 2, false},
      {{{{2}, PropertyValue{std::string("x")}}, {{2}, PropertyValue{std::string("t:")}}}, 2, false},
      {{{{2}, PropertyValue{std::string("I:1")}}, {{2}, PropertyValue{std::string("i")}}}, 2, true},
      // Values without a key are not listed: a NaN or a list leaves the
      // sidecar short of the property's values, a null does not.
      {{{{2}, PropertyValue{std::string("a")}}, {{2}, nan}}, 2, true, false},
      {{{{2}, list}}, std::nullopt, true, false},
      {{{{2}, PropertyValue{}}, {{2}, PropertyValue{double{1.5}}}}, 2, true, true},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    sidecars::EqualityFacts facts;
    sidecars::EqualityMap m;
    for (const Node& node : cases[n].nodes) {
      const std::optional<std::string> key = property_index_key(node.value);
      // A value without a key goes to note_unkeyed and skips note(), so its node's labels are not
      // counted. That is why the row with only a list expects no sole label although its node
      // carries label 2.
      if (!key) {
        facts.note_unkeyed(node.value);
        continue;
      }
      facts.note(node.labels, node.value);
      m[*key].push_back(id_of(static_cast<uint8_t>(n)));
    }
    // One facts element for the one property in the input.
    const sidecars::EqualityFacts all[] = {facts};
    auto r = sidecars::build_equality_index(EqualityInput{{"p", m}}, kPaths, 0, sst_id(), "", all);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->descriptors[0].sole_label, cases[n].sole_label) << "case " << n;
    EXPECT_EQ(r->descriptors[0].typed_keys_exact, cases[n].typed_keys_exact) << "case " << n;
    // The field is an optional, so this also fails when it is empty: unknown does not pass for a
    // known false.
    EXPECT_EQ(r->descriptors[0].keys_every_value, cases[n].keys_every_value) << "case " << n;
  }
  // Without facts nothing is vouched for.
  auto r = sidecars::build_equality_index(EqualityInput{{"p", {}}}, kPaths, 0, sst_id(), "");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->descriptors[0].sole_label.has_value());
  // Contrast with the first row above, where facts were supplied but no nodes were noted, and the
  // answer is true.
  EXPECT_FALSE(r->descriptors[0].typed_keys_exact);
  EXPECT_FALSE(r->descriptors[0].keys_every_value.has_value());
}

// Unlike the unique index, an empty equality map is not skipped. The plain body is just the 8-byte
// count of zero, and the paged form still takes one full page.
TEST(EqualityIndexSidecar, EmptyMapStillGivesBothForms) {
  auto r = sidecars::build_equality_index(EqualityInput{{"tag", {}}}, kPaths, 0, sst_id(), "");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->uploads.size(), 2u);
  EXPECT_EQ(r->uploads[0].body.size(), 8u);
  EXPECT_EQ(r->uploads[1].body.size(), 4160u);
  EXPECT_EQ(r->descriptors[0].distinct_values, 0u);
  EXPECT_EQ(r->descriptors[0].size_bytes, 8u);
  EXPECT_FALSE(r->descriptors[0].paged_build_unsupported);
}

TEST(EqualityIndexSidecar, KeyLengthLimitOfThePagedForm) {
  for (size_t len : {size_t{4062}, size_t{4063}}) {
    auto r = sidecars::build_equality_index(
        EqualityInput{{"p", {{std::string(len, 'k'), {id_of(1)}}}}}, kPaths, 0, sst_id(), "");
    ASSERT_TRUE(r.has_value());
    // The limit is two bytes higher than for unique indexes: 4062 still fits, 4063 does not.
    EXPECT_EQ(r->descriptors[0].paged_build_unsupported, len == 4063) << len;
    EXPECT_EQ(r->uploads.size(), len == 4062 ? 2u : 1u) << len;
  }
}

TEST(UniqueIndexSidecar, PagedFormAnswersThroughTheLookup) {
  sidecars::UniqueMap m;
  // The cast wraps every 256 keys, so ids repeat, but the three looked up stay distinct: 0, 1234 %
  // 256 = 210 and 2999 % 256 = 183. At 23 or more bytes per entry, 3000 entries need over 69,000
  // bytes, so the lookup has to work across many pages.
  for (int i = 0; i < 3000; ++i) m["s:" + std::to_string(i)] = id_of(static_cast<uint8_t>(i));
  auto r = sidecars::build_unique_index(UniqueInput{{"p", m}}, kPaths, 0, sst_id(), "");
  ASSERT_TRUE(r.has_value());
  InMemoryObjectStore store;
  const std::string key = r->uploads[1].object_path;
  ASSERT_TRUE(store.put(key, r->uploads[1].body, PutMode::create()).has_value());
  auto found = paged_index::decode_unique_value(
      key, store, std::vector<std::string>{"s:0", "s:1234", "s:2999", "s:3000"}, nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(found->values, (std::map<std::string, NodeId>{{"s:0", m["s:0"]},
                                                          {"s:1234", m["s:1234"]},
                                                          {"s:2999", m["s:2999"]}}));
  // Counts the entries of the whole index, not the three keys found.
  EXPECT_EQ(found->entry_count, 3000u);
}

}  // namespace
}  // namespace korvel
