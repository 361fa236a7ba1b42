/*
 * Checks the JSON form of the index and WAL records kept in a manifest. encode and decode wrap the
 * codec of a record type, and the tests compare exact text in one direction and whole records or
 * error messages in the other. Reading is wider than writing: a record may also arrive as an array
 * in field order, and some fields may be missing or null, while writing always gives one object
 * form. The exact strings pin key order and number format, so a change there alters stored
 * manifests.
 */
#include "korvel/storage/manifest/index_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "catalog_samples.h"

namespace korvel {
namespace {

using testing::read_text;

// The codec appends to its output, so each call starts from an empty string.
template <class T>
std::string encode(const T& v) {
  std::string out;
  json::Codec<T>::write(out, v);
  return out;
}

// Starts from a value-initialized record that the codec fills in place. KORVEL_TRY returns the
// first error, so a partly filled record never reaches the caller.
template <class T>
Result<T, JsonError> decode(std::string_view text) {
  return read_text(text, [](json::JsonReader& r) -> Result<T, JsonError> {
    T v{};
    KORVEL_TRY(json::Codec<T>::read(r, v));
    return v;
  });
}

// The checksum used here is 2^64 - 1, which a detour through double or a signed integer would
// damage. A null is read as absent and then written without the key, so such a document does not
// come back byte for byte.
TEST(WalSegmentDescriptorJson, ChecksumKeyOnlyWhenPresent) {
  WalSegmentDescriptor w{12, "docs/wal/000000000000000c.wal", 340, std::nullopt};
  EXPECT_EQ(encode(w), R"({"seq":12,"path":"docs/wal/000000000000000c.wal","last_lsn":340})");
  w.xxh3 = 18446744073709551615ULL;
  EXPECT_EQ(encode(w),
            R"({"seq":12,"path":"docs/wal/000000000000000c.wal","last_lsn":340,"xxh3":18446744073709551615})");
  EXPECT_EQ(decode<WalSegmentDescriptor>(encode(w)), w);

  auto null_sum = decode<WalSegmentDescriptor>(R"({"seq":1,"path":"p","last_lsn":2,"xxh3":null})");
  ASSERT_TRUE(null_sum);
  EXPECT_FALSE(null_sum->xxh3.has_value());
  EXPECT_EQ(encode(*null_sum), R"({"seq":1,"path":"p","last_lsn":2})");
  // Three elements are enough, since the checksum is last and optional. With two, the required
  // last_lsn would be missing, which the refusals below cover.
  auto positional = decode<WalSegmentDescriptor>(R"([1,"p",2])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (WalSegmentDescriptor{1, "p", 2, std::nullopt}));
}

TEST(VectorIndexDescriptorJson, FormAndDefaults) {
  // 1.2f has to be written as 1.2. Widened to double first it would come out as
  // 1.2000000476837158.
  VectorIndexDescriptor v{"doc_embedding", "Doc", "embedding", 384, VectorMetric::Cosine, 32, 64, 1.2f,
                          VectorQuantization::None};
  EXPECT_EQ(encode(v),
            R"({"name":"doc_embedding","label":"Doc","property":"embedding","dim":384,"metric":"cosine","r":32,"l_build":64,"alpha":1.2,"quantization":"none"})");
  // Three lenient forms at once: the metric as an object with a null value, alpha as an integer,
  // and no quantization, which defaults to none. Encoding again gives the strict form, with alpha
  // as 1.0.
  auto no_q = decode<VectorIndexDescriptor>(
      R"({"name":"n","label":"L","property":"p","dim":3,"metric":{"dot":null},"r":1,"l_build":2,"alpha":1})");
  ASSERT_TRUE(no_q) << no_q.error().to_string();
  EXPECT_EQ(no_q->metric, VectorMetric::Dot);
  EXPECT_EQ(no_q->alpha, 1.0f);
  EXPECT_EQ(encode(*no_q),
            R"({"name":"n","label":"L","property":"p","dim":3,"metric":"dot","r":1,"l_build":2,"alpha":1.0,"quantization":"none"})");
  auto positional = decode<VectorIndexDescriptor>(R"(["n","L","p",3,"euclidean",1,2,0.5,"int8"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->quantization, VectorQuantization::Int8);
  EXPECT_EQ(positional->metric, VectorMetric::Euclidean);
}

// JSON has no notation for infinity or NaN. encode_vector_index_descriptor can report that, unlike
// the plain codec write used by encode, and it must refuse before it appends anything, so that the
// output stays untouched.
TEST(VectorIndexDescriptorJson, NonFiniteAlphaNeverReachesAManifest) {
  for (float a : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::nanf("")}) {
    VectorIndexDescriptor v{"v", "L", "p", 3, VectorMetric::Cosine, 1, 2, a, VectorQuantization::None};
    std::string out;
    auto r = manifest::encode_vector_index_descriptor(out, v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "vector index 'v' has an alpha that is not finite; it cannot be stored");
    EXPECT_TRUE(out.empty());
  }
}

TEST(TextIndexDescriptor, MakeAndSameTarget) {
  // make() sorts and removes duplicates: title, body, title becomes body, title.
  auto t = TextIndexDescriptor::make("t", "Note", {"title", "body", "title"});
  EXPECT_EQ(t.properties, (std::vector<std::string>{"body", "title"}));
  // same_target compares the properties as a set, so order and repeats in the argument do not
  // matter. The label has to match in case, and a subset of the properties is not enough.
  EXPECT_TRUE(t.same_target("Note", {"title", "body", "body"}));
  EXPECT_FALSE(t.same_target("note", {"body", "title"}));
  EXPECT_FALSE(t.same_target("Note", {"body"}));
  auto empty = TextIndexDescriptor::make("e", "Note", {});
  EXPECT_TRUE(empty.same_target("Note", {}));
  EXPECT_FALSE(t.same_target("Note", {}));

  // Built without make(), so the order stays title, body. The codec must keep it as it is; sorting
  // while reading or writing would make the record differ after a round trip.
  TextIndexDescriptor unsorted{"doc_text", "Doc", {"title", "body"}};
  EXPECT_EQ(encode(unsorted), R"({"name":"doc_text","label":"Doc","properties":["title","body"]})");
  EXPECT_EQ(decode<TextIndexDescriptor>(encode(unsorted)), unsorted);
}

TEST(SearchIndexBuildStateJson, Form) {
  // The signature looks like JSON but travels as an ordinary string, and the codec does not look
  // inside it.
  SearchIndexBuildState b{SstKind::VectorGraph, "doc_embedding", "[{}]", 5120};
  EXPECT_EQ(encode(b),
            R"({"kind":"VectorGraph","name":"doc_embedding","catalog_signature":"[{}]","max_node_lsn":5120})");
  EXPECT_EQ(decode<SearchIndexBuildState>(encode(b)), b);
  // The codec accepts SST kinds that have no search index, so a caller that cares about the kind
  // has to check it.
  auto nodes = decode<SearchIndexBuildState>(R"({"kind":"Nodes","name":"x","catalog_signature":"","max_node_lsn":0})");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->kind, SstKind::Nodes);
}

TEST(IndexRecordsJson, Refusals) {
  // A document that is accepted by mistake gives "<ok>", which matches none of the expected
  // messages and so appears as a plain mismatch.
  auto message = [](auto r) { return r ? std::string("<ok>") : r.error().message; };
  // Each document differs from a readable one in a single point, so the message can be tied to it.
  // 4294967296 is 2^32, one more than a u32 holds, and "Cosine" shows that variant names are
  // matched by case. A missing quantization is fine, as seen above, but an unknown one is refused.
  const std::pair<std::string, std::string> cases[] = {
      {message(decode<WalSegmentDescriptor>(R"({"seq":1,"path":"p"})")), "missing field `last_lsn`"},
      {message(decode<WalSegmentDescriptor>(R"({"seq":1,"seq":1,"path":"p","last_lsn":1})")),
       "duplicate field `seq`"},
      {message(decode<WalSegmentDescriptor>(R"([1,"p"])")),
       "invalid length 2, expected struct WalSegmentDescriptor with 4 elements"},
      {message(decode<VectorIndexDescriptor>(R"({"name":"n","label":"L","property":"p","metric":"cosine","r":1,"l_build":2})")),
       "missing field `dim`"},
      {message(decode<VectorIndexDescriptor>(R"({"name":"n","label":"L","property":"p","dim":4294967296,"metric":"cosine","r":1,"l_build":2,"alpha":1})")),
       "invalid value: integer `4294967296`, expected u32"},
      {message(decode<VectorIndexDescriptor>(R"({"name":"n","label":"L","property":"p","dim":1,"metric":"cosine","r":-1,"l_build":2,"alpha":1})")),
       "invalid value: integer `-1`, expected u64"},
      {message(decode<VectorIndexDescriptor>(R"({"name":"n","label":"L","property":"p","dim":1,"metric":"cosine","r":1,"l_build":2,"alpha":null})")),
       "invalid type: null, expected f32"},
      {message(decode<VectorIndexDescriptor>(R"({"name":"n","label":"L","property":"p","dim":1,"metric":"Cosine","r":1,"l_build":2,"alpha":1})")),
       "unknown variant `Cosine`, expected one of `cosine`, `dot`, `euclidean`"},
      {message(decode<VectorIndexDescriptor>(R"({"name":"n","label":"L","property":"p","dim":1,"metric":"cosine","r":1,"l_build":2,"alpha":1,"quantization":"int4"})")),
       "unknown variant `int4`, expected `none` or `int8`"},
      {message(decode<VectorIndexDescriptor>(R"({"name":"n","label":"L","property":"p","dim":1,"metric":3,"r":1,"l_build":2,"alpha":1})")),
       "invalid type: integer `3`, expected enum VectorMetric"},
      {message(decode<TextIndexDescriptor>(R"({"name":"n","label":"L","properties":"p"})")),
       "invalid type: string \"p\", expected a sequence"},
      {message(decode<SearchIndexBuildState>(R"({"kind":"Graph","name":"x","catalog_signature":"","max_node_lsn":0})")),
       "unknown variant `Graph`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, `VectorGraph`, "
       "`TextIndex`"},
  };
  // EXPECT lets the loop go on, so one wrong message does not hide the others.
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace korvel
