/*
 * Pins the JSON form of the manifest and its pointer, then the behaviour of Manifest and
 * ManifestState built on it: successor, lookup copy, equality and clone. Exact strings fix the
 * written form, and separate tests list which looser inputs read back to the same value. Most
 * manifest tests begin with the shared sample, change one thing and check its effect, so they
 * depend on positions and values inside that sample.
 */
#include "korvel/storage/manifest/manifest_doc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "catalog_samples.h"
#include "korvel/storage/manifest/manifest_state.h"

namespace korvel {
namespace {

// Returns an empty string after a failed encode rather than dereferencing an error, so the test
// goes on and reports its own mismatch as well.
std::string encode(const Manifest& m) {
  auto out = manifest::encode_manifest(m);
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? *out : std::string();
}

const std::string kEmptySchema = R"({"version":0,"labels":{},"edge_types":{},"constraints":[]})";
// Holds the five required fields without the enclosing braces, so a test can append optional
// fields before closing the object. It copies kEmptySchema while being initialised and must
// therefore stay below it in this file.
const std::string kHead =
    R"("version":3,"epoch":1,"writer_id":"0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b","created_at":"2025-01-02T03:04:05.678Z","schema":)" +
    kEmptySchema;

TEST(ManifestPointerJson, FormAndReads) {
  ManifestPointer p{7, 1, "docs/manifest/v0000000000000007.json"};
  const std::string text = manifest::encode_pointer(p);
  EXPECT_EQ(text, R"({"version":7,"epoch":1,"manifest_path":"docs/manifest/v0000000000000007.json"})");
  EXPECT_EQ(manifest::decode_pointer(text), p);
  // Whitespace around the document is accepted, whereas other text after it is refused in the test
  // below.
  EXPECT_EQ(manifest::decode_pointer(" \n" + text + " \r\n\t"), p);
  EXPECT_EQ(manifest::decode_pointer(R"([7,1,"docs/manifest/v0000000000000007.json"])"), p);
  EXPECT_EQ(manifest::decode_pointer(
                R"({"extra":{"a":[1,{"b":[]}]},"manifest_path":"docs/manifest/v0000000000000007.json","epoch":1,"version":7})"),
            p);
}

TEST(ManifestPointerJson, Refusals) {
  // Positions are part of the contract here. A missing field is reported at the closing brace
  // (column 23 in the fourth case), a duplicate at the end of the second key (column 22), and a
  // surplus array element at its first character (column 10).
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"([7,1])", "invalid length 2, expected struct ManifestPointer with 3 elements at line 1 column 5"},
      {R"({"version":7,"epoch":1})", "missing field `manifest_path` at line 1 column 23"},
      {R"({"version":7,"version":7,"epoch":1,"manifest_path":"p"})",
       "duplicate field `version` at line 1 column 22"},
      {R"({"version":7,"epoch":1,"manifest_path":"p"}x)", "trailing characters at line 1 column 44"},
      {R"([7,1,"p",4])", "trailing characters at line 1 column 10"},
      {R"("p")", "invalid type: string \"p\", expected struct ManifestPointer at line 1 column 3"},
  };
  for (const auto& [text, message] : cases) {
    auto p = manifest::decode_pointer(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().to_string(), message) << text;
  }
}

TEST(ManifestJson, WritesElevenKeysCompactly) {
  Manifest m;
  m.version = 3;
  m.epoch = 1;
  m.writer_id = testing::uuid_of("0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b");
  // 1735787045 seconds is 2025-01-02T03:04:05Z, and 678,000,000 nanoseconds print as .678,
  // matching the created_at text in kHead.
  m.created_at = testing::instant(1735787045, 678'000'000);
  m.label_dict = LabelDict::from_names({"Person"});
  // Empty collections are written as [] rather than left out, although the reader does not require
  // them.
  EXPECT_EQ(encode(m), "{" + kHead +
                           R"(,"ssts":[],"wal_segments":[],"label_dict":["Person"],"vector_indexes":[],"text_indexes":[],"search_index_builds":[]})");
}

TEST(ManifestJson, FullManifestRoundTripsExactly) {
  const Manifest m = testing::sample_manifest();
  const std::string text = encode(m);
  // The first whitespace in the whole text must be the space before an escaped quote inside one of
  // the sample's strings.
  EXPECT_EQ(text.find_first_of(" \n\t\r"), text.find(" \\\"q"));  // whitespace only inside strings
  auto back = manifest::decode_manifest(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->eq(m));
  EXPECT_EQ(encode(*back), text);
  EXPECT_EQ(encode(m), text);  // deterministic
}

TEST(ManifestJson, LenientReads) {
  // The fields after schema default to empty when absent, and encoding writes them back out.
  auto m = manifest::decode_manifest("{" + kHead + "}");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->ssts.empty());
  EXPECT_TRUE(m->label_dict.names().empty());
  EXPECT_EQ(encode(*m), "{" + kHead +
                            R"(,"ssts":[],"wal_segments":[],"label_dict":[],"vector_indexes":[],"text_indexes":[],"search_index_builds":[]})");

  // A label's id is its position in the list. The repeated A keeps its first id, 0, yet stays in
  // the list when written, since dropping it would shift the ids of later labels.
  auto dict = manifest::decode_manifest("{" + kHead + R"(,"label_dict":["A","B","A"],"x":{"y":[{}]}})");
  ASSERT_TRUE(dict) << dict.error().to_string();
  EXPECT_EQ(dict->label_dict.id_of("A"), 0u);
  EXPECT_EQ(dict->label_dict.id_of("B"), 1u);
  EXPECT_NE(encode(*dict).find(R"("label_dict":["A","B","A"])"), std::string::npos);

  // The writer id uses the URN form in upper case, and the time has a space for the T and an
  // offset: 05:04:05 at +02:00 is 03:04:05 UTC, so the result equals the plain form.
  auto upper = manifest::decode_manifest(
      R"({"version":3,"epoch":1,"writer_id":"urn:uuid:0190A5B2-7C1E-7D3A-9F00-1C2D3E4F5A6B","created_at":"2025-01-02 05:04:05.678+02:00","schema":)" +
      kEmptySchema + "}");
  ASSERT_TRUE(upper) << upper.error().to_string();
  EXPECT_TRUE(upper->eq(*m));
  for (const char* id : {"0190a5b27c1e7d3a9f001c2d3e4f5a6b", "{0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b}"}) {
    std::string text = "{" + kHead + "}";
    // 36 is the length of the hyphenated UUID, so the replacement swaps the id and leaves its
    // quotes in place.
    text.replace(text.find("0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b"), 36, id);
    auto other = manifest::decode_manifest(text);
    ASSERT_TRUE(other) << id;
    EXPECT_EQ(other->writer_id, m->writer_id);
  }

  // A positional manifest may stop after the five required elements; the remaining ones take their
  // defaults.
  auto positional = manifest::decode_manifest(
      R"([3,1,"0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b","2025-01-02T03:04:05.678Z",)" + kEmptySchema + "]");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_TRUE(positional->eq(*m));
}

TEST(ManifestJson, Refusals) {
  // In the last case the 127 arrays sit inside the document object, which makes 128 levels, one
  // more than the reader allows. This holds even though x is an unknown key whose value is thrown
  // away.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":3,"epoch":1,"writer_id":"0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b","created_at":"2025-01-02T03:04:05Z"})",
       "missing field `schema`"},
      {R"({"epoch":1})", "missing field `version`"},
      {"{" + kHead + R"(,"ssts":[],"ssts":[]})", "duplicate field `ssts`"},
      {"{" + kHead + R"(,"search_index_builds":[],"search_index_builds":[]})",
       "duplicate field `search_index_builds`"},
      {"{" + kHead + R"(,"label_dict":[1]})", "invalid type: integer `1`, expected a string"},
      {"{" + kHead + R"(,"wal_segments":{}})", "invalid type: map, expected a sequence"},
      {"[3,1]", "invalid length 2, expected struct Manifest with 11 elements"},
      {"{" + kHead + R"(,"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded"},
  };
  // 127 levels in all are fine: the document and 126 arrays.
  EXPECT_TRUE(manifest::decode_manifest("{" + kHead + R"(,"x":)" + std::string(126, '[') +
                                        std::string(126, ']') + "}"));
  for (const auto& [text, message] : cases) {
    auto m = manifest::decode_manifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().message, message) << text;
    EXPECT_NE(m.error().line, 0u) << text;
  }
  // A nested record that fails fails the whole document.
  std::string text = encode(testing::sample_manifest());
  // 19 is the length of the matched text, key and digit together. The sample must contain this
  // exact text, or find returns npos and replace throws.
  text.replace(text.find("\"tombstone_count\":3"), 19, "\"tombstone_count\":-3");
  auto bad = manifest::decode_manifest(text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid value: integer `-3`, expected u64");
}

TEST(ManifestJson, NonFiniteValuesNeverReachTheDocument) {
  Manifest m = testing::sample_manifest();
  m.vector_indexes[0].alpha = INFINITY;
  auto r = manifest::encode_manifest(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "vector index 'doc_embedding' has an alpha that is not finite; it cannot be stored");

  m = testing::sample_manifest();
  // std::get throws unless the third SST of the sample holds vector graph statistics, so
  // reordering the sample breaks this step.
  std::get<VectorGraphStats>(m.ssts[2].kind_specific.v).alpha = NAN;
  EXPECT_FALSE(manifest::encode_manifest(m));

  m = testing::sample_manifest();
  // A property bound is treated differently from alpha: the manifest still encodes, and the
  // infinite max reads back as no bound at all.
  m.ssts[0].property_stats[1].max = StatScalar::float64(INFINITY);
  auto text = manifest::encode_manifest(m);
  ASSERT_TRUE(text);
  auto back = manifest::decode_manifest(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_FALSE(back->ssts[0].property_stats[1].max.has_value());
}

TEST(Manifest, SuccessorCopiesTheCatalog) {
  const Manifest m = testing::sample_manifest();
  const Uuid writer = Uuid::new_v7();
  // Taken before the call, so the successor's own timestamp cannot be earlier.
  const UtcInstant before = UtcInstant::now();
  Manifest next = m.successor(writer);
  EXPECT_EQ(next.version, 4u);
  EXPECT_EQ(next.epoch, 1u);
  EXPECT_EQ(next.writer_id, writer);
  EXPECT_GE(next.created_at, before);
  EXPECT_EQ(next.schema, m.schema);
  EXPECT_EQ(next.ssts, m.ssts);
  EXPECT_EQ(next.label_dict, m.label_dict);
  EXPECT_EQ(next.search_index_builds, m.search_index_builds);
}

TEST(Manifest, ACopyForLookupsIsTheManifestWithoutItsWalSegments) {
  const Manifest m = testing::sample_manifest();
  Manifest lookups = m.for_lookups();
  EXPECT_TRUE(lookups.wal_segments.empty());
  // Putting the WAL segments back must restore full equality, which proves that nothing else was
  // dropped from the copy.
  lookups.wal_segments = m.wal_segments;
  EXPECT_EQ(lookups, m);
}

TEST(ManifestEq, ComparesEveryField) {
  const Manifest m = testing::sample_manifest();
  // Spacing and key order do not matter once decoded.
  std::string spaced = encode(m);
  spaced.insert(1, " \n ");
  // Cuts the 10 characters of the epoch member out of its usual place; the next line adds it
  // again, with spaces, just before the closing brace.
  spaced.replace(spaced.find("\"epoch\":1,"), 10, "");
  spaced.insert(spaced.size() - 1, ", \"epoch\" : 1 ");
  auto decoded = manifest::decode_manifest(spaced);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_TRUE(decoded->eq(m));

  // Each check restarts from a fresh copy of m, so a single difference decides the result. One
  // nanosecond is enough, and so is swapping two SSTs, because their order counts.
  Manifest other = m;
  other.created_at.nanos += 1;
  EXPECT_FALSE(other.eq(m));
  other = m;
  std::swap(other.ssts[0], other.ssts[1]);
  EXPECT_FALSE(other.eq(m));
  other = m;
  other.label_dict = LabelDict::from_names({"Note", "B"});
  EXPECT_FALSE(other.eq(m));
  other = m;
  other.schema.labels["Note"].properties[0].indexed = true;
  EXPECT_FALSE(other.eq(m));
  EXPECT_FALSE(other.schema.eq(m.schema));
  other = m;
  other.vector_indexes[0].alpha = NAN;
  EXPECT_FALSE(other.eq(other));  // NaN is unequal to itself
  other = m;
  // Floats compare by value and not by bit pattern, so -0.0 equals 0.0.
  other.ssts[0].property_stats[1].min = StatScalar::float64(-0.0);
  Manifest zero = m;
  zero.ssts[0].property_stats[1].min = StatScalar::float64(0.0);
  EXPECT_TRUE(other.eq(zero));
}

TEST(ManifestState, CloneSharesOnlyTheIndex) {
  ManifestState s = ManifestState::make({3, 1, "p"}, "etag", std::nullopt, testing::sample_manifest());
  ManifestState copy = s.clone();
  copy.manifest.ssts.clear();
  copy.manifest.schema.version = 9;
  EXPECT_EQ(s.manifest.ssts.size(), 3u);
  EXPECT_EQ(s.index.get(), copy.index.get());
  // The index still answers with position 0 although this copy's SST list was cleared. Its
  // positions refer to the list it was built from, so changing a manifest's SSTs does not update
  // the index.
  EXPECT_EQ(copy.index->node_ssts_for_key(testing::key_of(0x02)), std::vector<size_t>{0});
  EXPECT_EQ(copy.pointer_e_tag, "etag");
}

}  // namespace
}  // namespace korvel
