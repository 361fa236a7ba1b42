/*
 * Pins the JSON form of the descriptors for files that sit beside an SST: bloom filter, unique and
 * equality property indexes, label index and node locator. Two templates reach the codec of
 * whichever descriptor type a test names, so the same checks serve them all. The tests cover the
 * full written text, defaults for keys that are absent, optional facts about how an index was
 * built, and the messages of refused input. Written texts come from the shared sample descriptor,
 * so changing its values means changing the strings here.
 */
#include "korvel/storage/manifest/sidecar_descriptors.h"

#include <gtest/gtest.h>

#include "catalog_samples.h"

namespace korvel {
namespace {

using testing::read_text;

// T is deduced from the argument and selects the codec, so passing a descriptor is enough to pick
// its format.
template <class T>
std::string encode(const T& v) {
  std::string out;
  json::Codec<T>::write(out, v);
  return out;
}

// T cannot be deduced from the text, so callers name it. The value starts as T{}, so a member the
// codec leaves alone keeps its default.
template <class T>
Result<T, JsonError> decode(std::string_view text) {
  return read_text(text, [](json::JsonReader& r) -> Result<T, JsonError> {
    T v{};
    KORVEL_TRY(json::Codec<T>::read(r, v));
    return v;
  });
}

TEST(SidecarDescriptorsJson, WriteEveryKey) {
  const SstDescriptor d = testing::sample_node_sst();
  EXPECT_EQ(encode(*d.bloom),
            R"({"path":"sst/level0/x-nodes-.bloom","size_bytes":164,"key_count":10,"bits_per_key":10,"block_count":4,"xxhash3_64":18369614221190020847})");
  // The first unique index has a paged companion and the second has none, so both the nested
  // object and the null form of paged are pinned.
  EXPECT_EQ(encode(d.unique_property_indices[0]),
            R"({"property":"email","path":"sst/level0/x-nodes-.idx_email.bin","size_bytes":100,"entry_count":9,"format":"compact_v0","paged":{"path":"sst/level0/x-nodes-.idx_email.pidx","size_bytes":8192},"paged_build_unsupported":false})");
  EXPECT_EQ(encode(d.unique_property_indices[1]),
            R"({"property":"code","path":"sst/level0/x-nodes-.idx_code.bin","size_bytes":50,"entry_count":4,"format":"paged_v1","paged":null,"paged_build_unsupported":true})");
  // No keys_every_value appears in this text: the key is left out while the field is unset, unlike
  // paged and sole_label, which are written as null.
  EXPECT_EQ(encode(d.equality_property_indices[0]),
            R"({"property":"title","path":"sst/level0/x-nodes-.eqidx_title.bin","size_bytes":70,"distinct_values":6,"key_encoding":"scalar_v1","mixed_type_complete":true,"format":"compact_v0","paged":null,"paged_build_unsupported":true,"scalar_keys_complete":false,"sole_label":null,"typed_keys_exact":false})");
  // The numbers in the sample agree with each other: two pairs for a label_count of 2, and 120 + 7
  // = 127 for posting_count.
  EXPECT_EQ(encode(*d.label_index),
            R"({"path":"sst/level0/x-nodes.labelidx.bin","size_bytes":64,"label_count":2,"posting_count":127,"per_label_counts":[[0,120],[3,7]]})");
  EXPECT_EQ(encode(*d.node_locator),
            R"({"path":"sst/level0/x-nodes.nloc2","size_bytes":10,"entry_count":2})");

  // The whole result is compared with the original, so no separate check for a failed decode is
  // needed before it.
  EXPECT_EQ(decode<BloomDescriptor>(encode(*d.bloom)), *d.bloom);
  EXPECT_EQ(decode<UniquePropertyIndexDescriptor>(encode(d.unique_property_indices[0])),
            d.unique_property_indices[0]);
  EXPECT_EQ(decode<EqualityIndexDescriptor>(encode(d.equality_property_indices[0])),
            d.equality_property_indices[0]);
  EXPECT_EQ(decode<LabelIndexDescriptor>(encode(*d.label_index)), *d.label_index);
  EXPECT_EQ(decode<NodeLocatorDescriptor>(encode(*d.node_locator)), *d.node_locator);
}

TEST(SidecarDescriptorsJson, OlderRecordsTakeDefaults) {
  // Only the four required keys are given. The checks that follow fix the meaning of an absent
  // key, which must stay the same for stored records to keep theirs.
  auto eq = decode<EqualityIndexDescriptor>(R"({"property":"p","path":"x","size_bytes":1,"distinct_values":2})");
  ASSERT_TRUE(eq) << eq.error().to_string();
  EXPECT_EQ(eq->key_encoding, EqualityKeyEncoding::StringV0);
  EXPECT_FALSE(eq->mixed_type_complete);
  EXPECT_EQ(eq->format, PropertyIndexFormat::CompactV0);
  EXPECT_FALSE(eq->paged.has_value());
  EXPECT_FALSE(eq->paged_build_unsupported);
  EXPECT_FALSE(eq->sole_label.has_value());
  EXPECT_FALSE(eq->typed_keys_exact);

  auto unique = decode<UniquePropertyIndexDescriptor>(R"({"property":"p","path":"x","size_bytes":1,"entry_count":2})");
  ASSERT_TRUE(unique);
  // Writing the value back shows the defaults spelled out, so a short record grows to the full set
  // of keys once it is rewritten.
  EXPECT_EQ(encode(*unique),
            R"({"property":"p","path":"x","size_bytes":1,"entry_count":2,"format":"compact_v0","paged":null,"paged_build_unsupported":false})");

  // An absent per_label_counts reads as empty, but an explicit null is refused further down.
  auto label = decode<LabelIndexDescriptor>(R"({"path":"x","size_bytes":1,"label_count":0,"posting_count":0})");
  ASSERT_TRUE(label);
  EXPECT_TRUE(label->per_label_counts.empty());

  // A variant without data may also come as an object with a null value, and the unknown key extra
  // is skipped along with its nested arrays.
  auto paged = decode<UniquePropertyIndexDescriptor>(R"({"property":"p","path":"x","size_bytes":1,"entry_count":2,"format":{"paged_v1":null},"extra":{"nested":[1,[2]]}})");
  ASSERT_TRUE(paged) << paged.error().to_string();
  EXPECT_EQ(paged->format, PropertyIndexFormat::PagedV1);

  auto locator = decode<NodeLocatorDescriptor>(R"(["p",10,2])");
  ASSERT_TRUE(locator);
  EXPECT_EQ(*locator, (NodeLocatorDescriptor{"p", 10, 2}));

  // A positional record may end after its required values: four are enough here, and the fields
  // after distinct_values take their defaults.
  auto positional = decode<EqualityIndexDescriptor>(R"(["p","x",1,2])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->distinct_values, 2u);
}

TEST(SidecarDescriptorsJson, BuildFactsRoundTrip) {
  EqualityIndexDescriptor d;
  d.property = "i";
  d.path = "x";
  d.sole_label = 7;
  d.typed_keys_exact = true;
  const std::string text = encode(d);
  // The closing brace is part of the search text, so this also proves that nothing follows
  // typed_keys_exact while keys_every_value is unset.
  EXPECT_NE(text.find(R"("sole_label":7,"typed_keys_exact":true})"), std::string::npos) << text;
  auto back = decode<EqualityIndexDescriptor>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);
  // Whether every value is keyed is written only where the build said.
  for (const bool keyed : {false, true}) {
    // Setting false is not the same as leaving the field unset: false is written out, and it has
    // to come back equal. Once set, the key is the last one in the object.
    d.keys_every_value = keyed;
    const std::string with = encode(d);
    EXPECT_NE(with.find(keyed ? R"("keys_every_value":true})" : R"("keys_every_value":false})"), std::string::npos)
        << with;
    auto again = decode<EqualityIndexDescriptor>(with);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, d);
  }
}

TEST(SidecarDescriptorsJson, Refusals) {
  // Holds only success or error, so that results for different descriptor types fit into one
  // array.
  struct Case {
    std::string message;
    Result<void, JsonError> result;
  };
  // Drops the decoded value and keeps the error. An input that is wrongly accepted becomes an
  // empty success, which the ASSERT_FALSE below reports.
  auto fails = [](auto r) -> Result<void, JsonError> {
    if (r) return {};
    return unexpected(r.error());
  };
  // The decodes run while this array is built. Field widths differ by type: a bloom size_bytes of
  // 4294967296 is over its u32 limit, and bits_per_key ends at 255. Too few array elements give an
  // invalid length, while an extra one, as in ["p",10,2,3] or the pair [3,1,2], gives trailing
  // characters. In the last case the outer size_bytes is present, so the missing one belongs to
  // the nested paged object.
  const Case cases[] = {
      {"missing field `xxhash3_64`",
       fails(decode<BloomDescriptor>(R"({"path":"p","size_bytes":1,"key_count":1,"bits_per_key":1,"block_count":1})"))},
      {"invalid value: integer `4294967296`, expected u32",
       fails(decode<BloomDescriptor>(R"({"path":"p","size_bytes":4294967296,"key_count":1,"bits_per_key":1,"block_count":1,"xxhash3_64":1})"))},
      {"invalid value: integer `256`, expected u8",
       fails(decode<BloomDescriptor>(R"({"path":"p","size_bytes":1,"key_count":1,"bits_per_key":256,"block_count":1,"xxhash3_64":1})"))},
      {"invalid type: floating point `1.5`, expected u64",
       fails(decode<NodeLocatorDescriptor>(R"({"path":"p","size_bytes":1.5,"entry_count":1})"))},
      {"invalid type: integer `5`, expected a string",
       fails(decode<NodeLocatorDescriptor>(R"({"path":5,"size_bytes":1,"entry_count":1})"))},
      {"duplicate field `path`",
       fails(decode<NodeLocatorDescriptor>(R"({"path":"a","path":"b","size_bytes":1,"entry_count":1})"))},
      {"invalid length 2, expected struct NodeLocatorDescriptor with 3 elements",
       fails(decode<NodeLocatorDescriptor>(R"(["p",10])"))},
      {"trailing characters", fails(decode<NodeLocatorDescriptor>(R"(["p",10,2,3])"))},
      {"invalid type: string \"p\", expected struct NodeLocatorDescriptor",
       fails(decode<NodeLocatorDescriptor>(R"("p")"))},
      {"unknown variant `binary_v0`, expected `compact_v0` or `paged_v1`",
       fails(decode<UniquePropertyIndexDescriptor>(R"({"property":"p","path":"x","size_bytes":1,"entry_count":2,"format":"binary_v0"})"))},
      {"unknown variant `scalar_v2`, expected `string_v0` or `scalar_v1`",
       fails(decode<EqualityIndexDescriptor>(R"({"property":"p","path":"x","size_bytes":1,"distinct_values":2,"key_encoding":"scalar_v2"})"))},
      {"invalid type: null, expected a sequence",
       fails(decode<LabelIndexDescriptor>(R"({"path":"x","size_bytes":1,"label_count":0,"posting_count":0,"per_label_counts":null})"))},
      {"invalid type: integer `3`, expected a tuple of size 2",
       fails(decode<LabelIndexDescriptor>(R"({"path":"x","size_bytes":1,"label_count":0,"posting_count":0,"per_label_counts":[3]})"))},
      {"invalid length 1, expected a tuple of size 2",
       fails(decode<LabelIndexDescriptor>(R"({"path":"x","size_bytes":1,"label_count":0,"posting_count":0,"per_label_counts":[[3]]})"))},
      {"trailing characters",
       fails(decode<LabelIndexDescriptor>(R"({"path":"x","size_bytes":1,"label_count":0,"posting_count":0,"per_label_counts":[[3,1,2]]})"))},
      {"missing field `size_bytes`",
       fails(decode<UniquePropertyIndexDescriptor>(R"({"property":"p","path":"x","size_bytes":1,"entry_count":2,"paged":{"path":"y"}})"))},
  };
  for (const auto& c : cases) {
    // Must come before the calls to error(), which need a failed result.
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().message, c.message);
    EXPECT_NE(c.result.error().line, 0u) << c.message;
  }
}

}  // namespace
}  // namespace korvel
