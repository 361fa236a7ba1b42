/*
 * Pins the JSON form of a whole SST descriptor, from a minimal node descriptor to the samples for
 * node, edge and vector graph files. Most inputs are built as text from two shared fragments,
 * which the tests join, cut or edit before decoding. A descriptor always writes 22 keys; the
 * digests and the term directory follow them only when set, so texts without them do not change.
 * The remaining tests cover looser input forms, exact refusal messages and the small writers for
 * kinds and keys.
 */
#include "korvel/storage/manifest/sst_descriptor.h"

#include <gtest/gtest.h>

#include "catalog_samples.h"

namespace korvel {
namespace {

using testing::read_text;

Result<SstDescriptor, JsonError> decode(std::string_view text) {
  return read_text(text, [](json::JsonReader& r) { return manifest::decode_sst_descriptor(r); });
}

// Encoding reports failure through its return value. EXPECT_TRUE records that in the running test
// and still returns the text, so the caller's comparison runs as well.
std::string encode(const SstDescriptor& d) {
  std::string out;
  EXPECT_TRUE(manifest::encode_sst_descriptor(out, d));
  return out;
}

// The required values of a minimal node descriptor, as object members.
const std::string kHead =
    R"("id":"0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b","kind":"Nodes","scope":"","level":0,"path":"sst/level0/a-nodes.parquet","size_bytes":1,"row_count":2,"created_at":"2025-01-02T03:04:05Z","min_key":"AZClsnwefTqfABwtPk9aaw==","max_key":"AAAAAAAAAAAAAAAAAAAAAA==","min_lsn":1,"max_lsn":2,"schema_version_min":0,"schema_version_max":0)";
// Kept apart from kHead because property_stats is written between the two, and so that a test can
// leave it out or replace it.
const std::string kKindSpecific = R"("kind_specific":{"kind":"Nodes","tombstone_count":0})";

// Adds only the braces; the caller supplies the commas between members.
std::string with(const std::string& members) { return "{" + members + "}"; }

// Changes the first match only, in a copy of the text. The search text must be present: otherwise
// find returns npos and std::string::replace throws out_of_range.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(SstDescriptorJson, MinimalDescriptorWritesAll22Keys) {
  auto d = decode(with(kHead + "," + kKindSpecific));
  ASSERT_TRUE(d) << d.error().to_string();
  // A key is stored as base64 of its 16 raw bytes, and here min_key holds the same bytes as the
  // id.
  EXPECT_EQ(d->min_key, testing::uuid_of("0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b").bytes);
  EXPECT_EQ(d->max_key, SstKey{});
  EXPECT_TRUE(d->property_stats.empty());
  EXPECT_FALSE(d->bloom.has_value());
  // The 14 members of kHead, property_stats, kind_specific and six more make the 22 keys. Absent
  // lists come back as [] and absent single sidecars as null.
  EXPECT_EQ(encode(*d), with(kHead + R"(,"property_stats":[],)" + kKindSpecific +
                             R"(,"bloom":null,"unique_property_indices":[],"equality_property_indices":[],"label_index":null,"node_locator":null,"per_label_property_stats":[])"));
}

TEST(SstDescriptorJson, FullDescriptorsRoundTrip) {
  for (const auto& d : {testing::sample_node_sst(), testing::sample_edge_sst(),
                        testing::sample_vector_graph_sst()}) {
    const std::string text = encode(d);
    auto back = decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, d);
    // Equal values alone would not show a change in how they are written, so the second text is
    // compared with the first.
    EXPECT_EQ(encode(*back), text);
  }
}

// The digest of an object read whole: written last and only when known, so
// descriptors without one keep their text; the positional form stays at the
// 22 values it always had.
TEST(SstDescriptorJson, IndexObjectDigest) {
  SstDescriptor d = testing::sample_vector_graph_sst();
  const std::string without = encode(d);
  EXPECT_EQ(without.find("xxh3"), std::string::npos);
  // The largest u64, which a double cannot hold exactly, so a digest that passed through floating
  // point would come back changed.
  d.xxh3 = 18446744073709551615u;
  const std::string text = encode(d);
  // Dropping the last character removes the closing brace, so the new member can be appended and
  // the object closed again. This proves that the rest of the text is untouched.
  EXPECT_EQ(text, without.substr(0, without.size() - 1) + R"(,"xxh3":18446744073709551615})");
  auto back = decode(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);

  // An explicit null reads the same as an absent key, though the writer leaves the key out.
  auto null = decode(with(kHead + "," + kKindSpecific + R"(,"xxh3":null)"));
  ASSERT_TRUE(null) << null.error().to_string();
  EXPECT_FALSE(null->xxh3);
  auto bad = decode(with(kHead + "," + kKindSpecific + R"(,"xxh3":"7")"));
  ASSERT_FALSE(bad);
  // This array has 23 values, the 22 positional ones and a 7 where a digest would follow. It is
  // refused, so a digest can only be given by name.
  auto positional = decode(
      R"(["0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b","Nodes","",0,"p",1,2,"2025-01-02T03:04:05Z","AZClsnwefTqfABwtPk9aaw==","AAAAAAAAAAAAAAAAAAAAAA==",1,2,0,0,[],{"kind":"Nodes","tombstone_count":0},null,[],[],null,null,[],7])");
  ASSERT_FALSE(positional);
}

// Part digests follow the whole digest, also only when known.
TEST(SstDescriptorJson, IndexObjectPartDigests) {
  SstDescriptor d = testing::sample_vector_graph_sst();
  const std::string without = encode(d);
  d.xxh3 = 7;
  // Small and largest values together show that each part is written as a full u64 integer and
  // that their order is kept.
  d.xxh3_parts = std::vector<uint64_t>{1, 18446744073709551615u};
  const std::string text = encode(d);
  EXPECT_EQ(text, without.substr(0, without.size() - 1) + R"(,"xxh3":7,"xxh3_parts":[1,18446744073709551615]})");
  auto back = decode(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);
  auto null = decode(with(kHead + "," + kKindSpecific + R"(,"xxh3_parts":null)"));
  ASSERT_TRUE(null) << null.error().to_string();
  EXPECT_FALSE(null->xxh3_parts);
  // One element of the wrong type refuses the whole descriptor; the list is not cut short or
  // treated as unset.
  EXPECT_FALSE(decode(with(kHead + "," + kKindSpecific + R"(,"xxh3_parts":[1,"2"])")));
  EXPECT_FALSE(decode(with(kHead + "," + kKindSpecific + R"(,"xxh3_parts":7)")));
}

// A full-text object's term directory comes last, also only when known; an
// older reader skips it as an unknown key.
TEST(SstDescriptorJson, TextIndexTermDirectory) {
  SstDescriptor d = testing::sample_vector_graph_sst();
  const std::string without = encode(d);
  // The whole digest stays unset here, and the expected text has xxh3_parts without xxh3: each
  // optional key depends on its own field alone.
  d.xxh3_parts = std::vector<uint64_t>{1, 2};
  d.term_directory = std::vector<uint64_t>{44, 0, 4194304, 913};
  const std::string text = encode(d);
  EXPECT_EQ(text, without.substr(0, without.size() - 1) +
                      R"(,"xxh3_parts":[1,2],"term_directory":[44,0,4194304,913]})");
  auto back = decode(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);
  auto null = decode(with(kHead + "," + kKindSpecific + R"(,"term_directory":null)"));
  ASSERT_TRUE(null) << null.error().to_string();
  EXPECT_FALSE(null->term_directory);
  // Entries are unsigned, so -2 is refused, and the next line shows that an object does not pass
  // for a list.
  EXPECT_FALSE(decode(with(kHead + "," + kKindSpecific + R"(,"term_directory":[1,-2])")));
  EXPECT_FALSE(decode(with(kHead + "," + kKindSpecific + R"(,"term_directory":{})")));
}

TEST(SstDescriptorJson, LenientReads) {
  const std::string members = kHead + "," + kKindSpecific;
  // Every text here must decode to the same value as the plain minimal one: unknown members before
  // or after the known ones, sidecars given as null, and an array that ends after kind_specific,
  // its last required value.
  const std::string cases[] = {
      with(R"("comment":{"a":[1,{"b":2}]},)" + members),
      with(members + R"(,"bloom":null,"label_index":null,"node_locator":null)"),
      with(kHead + R"(,"kind_specific":{"kind":"Nodes","tombstone_count":0},"comment":"x")"),
      // The first fifteen values and kind_specific, positional.
      R"(["0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b","Nodes","",0,"sst/level0/a-nodes.parquet",1,2,"2025-01-02T03:04:05Z","AZClsnwefTqfABwtPk9aaw==","AAAAAAAAAAAAAAAAAAAAAA==",1,2,0,0,[],{"kind":"Nodes","tombstone_count":0}])",
  };
  auto reference = decode(with(members));
  ASSERT_TRUE(reference);
  for (const auto& text : cases) {
    auto d = decode(text);
    ASSERT_TRUE(d) << text << ": " << d.error().to_string();
    EXPECT_EQ(*d, *reference) << text;
  }
  // Cuts the kind member out of kHead and puts the object form in its place. kind_specific still
  // says Nodes, so the decoder accepts a TextIndex descriptor with Nodes statistics and does not
  // compare the two.
  auto kind = decode(with(kHead.substr(0, kHead.find("\"kind\"")) + R"("kind":{"TextIndex":null},)" +
                          kHead.substr(kHead.find("\"scope\"")) + "," + kKindSpecific));
  ASSERT_TRUE(kind) << kind.error().to_string();
  EXPECT_EQ(kind->kind, SstKind::TextIndex);
  // The largest u32 is accepted as a level; one more is refused in the next test.
  auto level = decode(replace(with(members), R"("level":0)", R"("level":4294967295)"));
  ASSERT_TRUE(level) << level.error().to_string();
  EXPECT_EQ(level->level, 4294967295u);
}

TEST(SstDescriptorJson, Refusals) {
  // The valid base text. Most cases below change one thing in it, so the error can be traced to
  // that change.
  const std::string ok = with(kHead + "," + kKindSpecific);
  // A key has 22 base64 symbols, 132 bits for 128 bits of data, so the last four bits must be
  // zero; ending in B (byte 66, offset 21) sets one of them. 20 symbols give 15 bytes and 32 give
  // 24. In the positional cases, 13 values fail at length 13, but 14 report length 15: the absent
  // property_stats takes its default, and the decoder stops at the required kind_specific after
  // it.
  const std::pair<std::string, std::string> cases[] = {
      {with(kHead), "missing field `kind_specific`"},
      {replace(with(kHead), R"("scope":"",)", ""), "missing field `scope`"},
      {replace(ok, R"("kind":"Nodes","scope")", R"("kind":"edgesfwd","scope")"),
       "unknown variant `edgesfwd`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, "
       "`VectorGraph`, `TextIndex`"},
      {replace(ok, R"("level":0)", R"("level":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {replace(ok, R"("size_bytes":1)", R"("size_bytes":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {replace(ok, R"("min_lsn":1)", R"("min_lsn":-1)"), "invalid value: integer `-1`, expected u64"},
      {replace(ok, R"("scope":"")", R"("scope":null)"), "invalid type: null, expected a string"},
      {with(kHead + R"(,"property_stats":null,)" + kKindSpecific),
       "invalid type: null, expected a sequence"},
      {with(kHead + R"(,"unique_property_indices":null,)" + kKindSpecific),
       "invalid type: null, expected a sequence"},
      {with(kHead + R"(,"kind_specific":null)"),
       "invalid type: null, expected internally tagged enum KindSpecificStats"},
      {replace(ok, "AZClsnwefTqfABwtPk9aaw==", "AZClsnwefTqfABwtPk9aaw"), "Invalid padding"},
      {replace(ok, "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAB=="),
       "Invalid last symbol 66, offset 21."},
      {replace(ok, "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAA"), "expected 16 bytes, got 15"},
      {replace(ok, "AAAAAAAAAAAAAAAAAAAAAA==", ""), "expected 16 bytes, got 0"},
      {replace(ok, "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
       "expected 16 bytes, got 24"},
      {replace(ok, "AAAAAAAAAAAAAAAAAAAAAA==", "AAAA*AAAAAAAAAAAAAAAAA=="), "Invalid symbol 42, offset 4."},
      {replace(ok, R"("max_key":"AAAAAAAAAAAAAAAAAAAAAA==")", R"("max_key":7)"),
       "invalid type: integer `7`, expected a base64 string"},
      {replace(ok, "0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b", "0190a5b2-7c1e"),
       "UUID parsing failed: invalid group count: expected 5, found 2"},
      {replace(ok, R"("id":"0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b")", R"("id":5)"),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {replace(ok, "2025-01-02T03:04:05Z", "2025-01-02"), "premature end of input"},
      {R"(["0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b","Nodes","",0,"p",1,2,"2025-01-02T03:04:05Z","AZClsnwefTqfABwtPk9aaw==","AAAAAAAAAAAAAAAAAAAAAA==",1,2,0,0])",
       "invalid length 15, expected struct SstDescriptor with 22 elements"},
      {R"(["0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b","Nodes","",0,"p",1,2,"2025-01-02T03:04:05Z","AZClsnwefTqfABwtPk9aaw==","AAAAAAAAAAAAAAAAAAAAAA==",1,2,0])",
       "invalid length 13, expected struct SstDescriptor with 22 elements"},
  };
  for (const auto& [text, message] : cases) {
    auto d = decode(text);
    ASSERT_FALSE(d) << text;
    // Only the message is compared, so the position can move when kHead changes; the next line
    // just asks for a recorded line.
    EXPECT_EQ(d.error().message, message) << text;
    EXPECT_NE(d.error().line, 0u) << text;
  }
}

TEST(SstDescriptorJson, KindsAndKeys) {
  for (auto k : {SstKind::Nodes, SstKind::EdgesFwd, SstKind::EdgesInv, SstKind::VectorGraph,
                 SstKind::TextIndex}) {
    // The writer appends, so each kind needs an empty string. It writes the bare member, with no
    // brace or comma, and leaves those to the caller.
    std::string out;
    json::write_sst_kind_field(out, k);
    EXPECT_EQ(out, std::string("\"kind\":\"") + sst_kind_name(k) + "\"");
  }
  std::string key;
  // The reverse of the min_key check in the minimal test: the same 16 bytes give the same base64
  // text, with the quotes written by the encoder.
  manifest::encode_sst_key(key, testing::uuid_of("0190a5b2-7c1e-7d3a-9f00-1c2d3e4f5a6b").bytes);
  EXPECT_EQ(key, "\"AZClsnwefTqfABwtPk9aaw==\"");
}

}  // namespace
}  // namespace korvel
