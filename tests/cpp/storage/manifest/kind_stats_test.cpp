/*
 * Pins the JSON text of the per-kind SST statistics and the bucketing of the degree histogram
 * inside the edge variant. The local encode and decode helpers wrap the library calls, so a test
 * compares plain strings and values. Expected text is spelled out byte for byte, which makes key
 * order, number format and error wording part of what is checked. Reading is looser than writing:
 * the tests accept reordered keys, unknown keys and positional arrays, while the writer has a
 * single form.
 */
#include "korvel/storage/manifest/kind_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "catalog_samples.h"

namespace korvel {
namespace {

using testing::read_text;

// Runs the decoder through the shared read_text helper, which supplies the JsonReader the decoder
// needs. Failures come back in the Result, so refusal tests can look at the message and line.
Result<KindSpecificStats, JsonError> decode(std::string_view text) {
  return read_text(text, [](json::JsonReader& r) { return manifest::decode_kind_specific_stats(r); });
}

// A failed encode is recorded as a test failure but does not stop the test, and whatever was
// written so far is returned. Tests that expect a refusal call the encoder directly instead.
std::string encode(const KindSpecificStats& s) {
  std::string out;
  auto r = manifest::encode_kind_specific_stats(out, s);
  EXPECT_TRUE(r);
  return out;
}

// Builds an array of n copies of value, with a comma before each but the first: n = 3 gives
// [0,0,0] and n = 0 gives []. Tests use it to hit or miss the required 64 histogram entries.
std::string counts_text(size_t n, const char* value = "0") {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(value);
  return s + "]";
}

TEST(KindSpecificStatsJson, WritesAndReadsEachVariant) {
  EXPECT_EQ(encode(KindSpecificStats{NodesStats{3}}), R"({"kind":"Nodes","tombstone_count":3})");
  EXPECT_EQ(encode(KindSpecificStats{TextIndexStats{10, 250, 1800}}),
            R"({"kind":"TextIndex","doc_count":10,"term_count":250,"total_len":1800})");
  EXPECT_EQ(encode(KindSpecificStats{VectorGraphStats{384, "cosine", 1000, 32, 64, 1.0f, 7}}),
            R"({"kind":"VectorGraph","dim":384,"metric":"cosine","point_count":1000,"r":32,"l_build":64,"alpha":1.0,"entry_medoid":7})");

  EdgesStats e;
  // key_count and tombstone_count are set by hand, because record_key belongs to the histogram and
  // updates just that. Degree 1 falls in bucket 0 and degree 5 in bucket 2, giving max_degree 5
  // and sum_degree 6.
  e.key_count = 2;
  e.tombstone_count = 1;
  e.degree_histogram.record_key(1);
  e.degree_histogram.record_key(5);
  // Buckets 0 to 2 are written out and the loop adds 61 zeros for buckets 3 to 63, so the text
  // holds all 64 entries, empty ones included.
  std::string counts = "[1,0,1";
  for (int i = 3; i < 64; ++i) counts += ",0";
  counts += "]";
  EXPECT_EQ(encode(KindSpecificStats{e}),
            R"({"kind":"Edges","key_count":2,"tombstone_count":1,"degree_histogram":{"counts":)" +
                counts + R"(,"max_degree":5,"sum_degree":6}})");

  // An alpha of 1.2f has no exact binary value, so this round trip also shows that the printed
  // digits are enough to restore the same float.
  for (const auto& s : {KindSpecificStats{NodesStats{3}}, KindSpecificStats{e},
                        KindSpecificStats{VectorGraphStats{384, "dot", 1, 2, 3, 1.2f, 0}},
                        KindSpecificStats{TextIndexStats{1, 2, 3}}}) {
    const std::string text = encode(s);
    auto back = decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, s) << text;
    // Encoding the decoded value again must give identical text, which catches a difference that
    // operator== might not see.
    EXPECT_EQ(encode(*back), text);
  }
}

TEST(KindSpecificStatsJson, LenientReads) {
  // Covers the accepted variations: kind after the other fields, unknown keys with nested values,
  // a positional array led by the variant name, the largest u64, an integer where alpha is a
  // float, and a histogram given as an array of counts, max_degree and sum_degree.
  const std::pair<std::string, KindSpecificStats> cases[] = {
      {R"({"tombstone_count":3,"kind":"Nodes"})", KindSpecificStats{NodesStats{3}}},
      {R"({"kind":"Nodes","tombstone_count":3,"key_count":5})", KindSpecificStats{NodesStats{3}}},
      {R"({"kind":"Nodes","tombstone_count":3,"extra":{"a":[1,2,{"b":null}]}})",
       KindSpecificStats{NodesStats{3}}},
      {R"(["TextIndex",10,250,1800])", KindSpecificStats{TextIndexStats{10, 250, 1800}}},
      {R"({"kind":"VectorGraph","dim":4,"metric":"x","point_count":18446744073709551615,"r":1,"l_build":2,"alpha":1,"entry_medoid":0})",
       KindSpecificStats{VectorGraphStats{4, "x", 18446744073709551615ULL, 1, 2, 1.0f, 0}}},
      {R"({"kind":"Edges","key_count":0,"tombstone_count":0,"degree_histogram":[)" + counts_text(64) +
           R"(,0,0]})",
       KindSpecificStats{EdgesStats{}}},
  };
  for (const auto& [text, expected] : cases) {
    auto s = decode(text);
    ASSERT_TRUE(s) << text << ": " << s.error().to_string();
    EXPECT_EQ(*s, expected) << text;
  }
  auto alpha = decode(R"({"kind":"VectorGraph","dim":4,"metric":"x","point_count":1,"r":1,"l_build":2,"alpha":1.2,"entry_medoid":0})");
  ASSERT_TRUE(alpha);
  // Alpha must print with the shortest digits for a float. Widened to double, 1.2f would show a
  // tail of extra digits; the comma in the search string rules that out.
  EXPECT_NE(encode(*alpha).find("\"alpha\":1.2,"), std::string::npos);
}

TEST(KindSpecificStatsJson, Refusals) {
  // Leaves the histogram object and the outer object open after the counts key, so a case appends
  // its array and remaining fields and then closes both with }}.
  const std::string histogram_head =
      R"({"kind":"Edges","key_count":0,"tombstone_count":0,"degree_histogram":{"counts":)";
  // Variant names are case sensitive, and a repeated key is refused even when both values agree.
  // The one-element count arrays show that a bad element is reported before the wrong length is.
  // In the positional cases the reported length leaves out the variant name, so
  // ["TextIndex",10,250] has length 2.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"Edge"})",
       "unknown variant `Edge`, expected one of `Nodes`, `Edges`, `VectorGraph`, `TextIndex`"},
      {R"({"kind":"nodes"})",
       "unknown variant `nodes`, expected one of `Nodes`, `Edges`, `VectorGraph`, `TextIndex`"},
      {R"({"kind":"EDGES"})",
       "unknown variant `EDGES`, expected one of `Nodes`, `Edges`, `VectorGraph`, `TextIndex`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"Nodes","kind":"Nodes","tombstone_count":1})", "duplicate field `kind`"},
      {R"({"kind":"Nodes","tombstone_count":1,"tombstone_count":2})",
       "duplicate field `tombstone_count`"},
      {R"("Nodes")",
       "invalid type: string \"Nodes\", expected internally tagged enum KindSpecificStats"},
      {R"(null)", "invalid type: null, expected internally tagged enum KindSpecificStats"},
      {R"({"kind":"Edges","key_count":1,"tombstone_count":0})", "missing field `degree_histogram`"},
      {R"({"kind":"Edges","tombstone_count":0})", "missing field `key_count`"},
      {histogram_head + counts_text(63) + R"(,"max_degree":0,"sum_degree":0}})",
       "DegreeHistogram counts must have 64 entries, got 63"},
      {histogram_head + counts_text(65) + R"(,"max_degree":0,"sum_degree":0}})",
       "DegreeHistogram counts must have 64 entries, got 65"},
      {histogram_head + "[4294967296]" + R"(,"max_degree":0,"sum_degree":0}})",
       "invalid value: integer `4294967296`, expected u32"},
      {histogram_head + "[-1]" + R"(,"max_degree":0,"sum_degree":0}})",
       "invalid value: integer `-1`, expected u32"},
      {histogram_head + "[1.5]" + R"(,"max_degree":0,"sum_degree":0}})",
       "invalid type: floating point `1.5`, expected u32"},
      {histogram_head + counts_text(64) + R"(,"max_degree":0}})", "missing field `sum_degree`"},
      {R"({"kind":"Edges","key_count":0,"tombstone_count":0,"degree_histogram":[)" + counts_text(64) +
           ",0]}",
       "invalid length 2, expected struct DegreeHistogram with 3 elements"},
      {R"({"kind":"Edges","key_count":0,"tombstone_count":0,"degree_histogram":[)" + counts_text(64) +
           ",0,0,0]}",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"VectorGraph","dim":4294967296,"metric":"x","point_count":1,"r":1,"l_build":2,"alpha":1,"entry_medoid":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"VectorGraph","dim":4,"metric":"x","point_count":1,"r":1,"l_build":2,"alpha":null,"entry_medoid":0})",
       "invalid type: null, expected f32"},
      {R"({"kind":"TextIndex","doc_count":1.5,"term_count":1,"total_len":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(["TextIndex",10,250])",
       "invalid length 2, expected struct variant KindSpecificStats::TextIndex with 3 elements"},
      {R"(["Nodes"])",
       "invalid length 0, expected struct variant KindSpecificStats::Nodes with 1 element"},
      {R"(["Nodes",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["TextIndex",1,2,3,4])", "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& [text, message] : cases) {
    auto s = decode(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message, message) << text;
    // The message field carries no position, so the check that the line was filled in is separate;
    // zero would mean no position was set.
    EXPECT_NE(s.error().line, 0u) << text;
  }
}

TEST(KindSpecificStatsJson, NonFiniteAlphaIsRefused) {
  // JSON has no way to write infinity or NaN, so the encoder has to refuse. The output string must
  // stay empty, with no half-written object left for a caller to store.
  for (float a : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
    std::string out;
    auto r = manifest::encode_kind_specific_stats(out, KindSpecificStats{VectorGraphStats{4, "x", 1, 1, 1, a, 0}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "vector graph alpha is not finite; its statistics cannot be stored");
    EXPECT_TRUE(out.empty());
  }
}

TEST(DegreeHistogram, BucketsBySaturatingLog2) {
  DegreeHistogram h;
  // The bucket is the floor of log2 of the degree: 2 and 3 share bucket 1, 4 opens bucket 2, and
  // 1000 lies between 512 and 1023, hence bucket 9.
  for (uint64_t d : {1, 2, 3, 4, 1000}) h.record_key(d);
  h.record_key(uint64_t{1} << 40);
  h.record_key(0);  // not a key
  EXPECT_EQ(h.counts[0], 1u);
  EXPECT_EQ(h.counts[1], 2u);
  EXPECT_EQ(h.counts[2], 1u);
  EXPECT_EQ(h.counts[9], 1u);
  EXPECT_EQ(h.counts[40], 1u);
  EXPECT_EQ(h.max_degree, uint64_t{1} << 40);
  EXPECT_EQ(h.sum_degree, 1010 + (uint64_t{1} << 40));

  // Both degrees land in bucket 63, whose counter is already at its limit and must stay there. The
  // sum must saturate too: adding 2^63 to 2^64 - 1 would otherwise wrap to 2^63 - 1.
  DegreeHistogram full;
  full.counts[63] = std::numeric_limits<uint32_t>::max();
  full.record_key(std::numeric_limits<uint64_t>::max());
  full.record_key(uint64_t{1} << 63);
  EXPECT_EQ(full.counts[63], std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(full.sum_degree, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(full.max_degree, std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace korvel
