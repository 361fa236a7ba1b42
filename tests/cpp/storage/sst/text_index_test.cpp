/*
 * Pins down the bytes of the index object and the decoder's answer to malformed ones. Small
 * helpers write numbers, strings and ids by hand, so the expected layout does not depend on the
 * encoder. Build tests compare an object with such bytes, or decode it and look at order,
 * duplicates and documents without words. Error tests start from handwritten bytes or from a valid
 * body changed in one place and encoded again, then compare the decoder's full message. That works
 * because the encoder writes the fields it is given even where they contradict each other.
 */
#include "korvel/storage/sst/text/index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvel/storage/sst/text/tokenize.h"

namespace korvel {
namespace {

// Lowest byte first: 0x0102 becomes 02 01 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// The low half goes first, which keeps the whole number little-endian: 1 << 32 becomes four zero
// bytes, then 01 00 00 00.
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }
// The 8-byte length counts bytes, not characters, and no terminator follows.
std::string str(std::string_view s) { return le64(s.size()) + std::string(s); }

// id_of(0x10) holds the bytes 10 to 1F in hex, so a shifted or reversed id shows up in a
// comparison.
NodeId id_of(uint8_t first) {
  NodeId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}
// Ids have a fixed size and are written without a length in front.
std::string raw(const NodeId& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Callers pass at least one document; an empty list yields no object to move out.
BuiltTextIndex build(const std::vector<TextDocument>& docs) {
  auto built = TextIndex::build(docs);
  EXPECT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_TRUE(built->has_value());
  return std::move(**built);
}

TextIndex decode(std::string_view object) {
  auto index = TextIndex::decode(span_of(object));
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  return std::move(*index);
}

// Turns the outcome into text, with "ok" for success, so that one comparison covers both whether
// decoding failed and why.
std::string error_of(std::string_view object) {
  auto index = TextIndex::decode(span_of(object));
  return index ? "ok" : index.error().to_string();
}

// Also used for bodies the decoder must refuse, so it expects encoding to succeed whatever the
// fields say.
std::string encode(const TextIndexBody& body) {
  auto object = encode_text_index_object(body);
  EXPECT_TRUE(object.has_value());
  return *object;
}

// The body of one document 'a a b' with node id id_of(0x10).
std::string one_document_body() {
  // Positions count words from 0. Term a has one posting: document 0, tf 2, two positions, 0 and
  // 1. Term b has one with tf 1 at position 2. Each list has its own 8-byte count in front, even
  // where tf gives the same number.
  return le32(1) + le64(3) +                                   // doc_count, total_len
         le64(1) + raw(id_of(0x10)) +                          // node_ids
         le64(1) + le32(3) +                                   // doc_lengths
         le64(2) +                                             // two terms
         str("a") + le64(1) + le32(0) + le32(2) + le64(2) + le32(0) + le32(1) +
         str("b") + le64(1) + le32(0) + le32(1) + le64(1) + le32(2);
}

TEST(TextIndexBuild, NoDocumentsNoObject) {
  // Two layers: the result succeeds, and the optional inside it is empty. Having nothing to index
  // is not an error.
  auto built = TextIndex::build({});
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->has_value());
}

TEST(TextIndexBuild, ObjectLayoutOfOneDocument) {
  const BuiltTextIndex built = build({{id_of(0x10), "a a b"}});
  const std::string expected = "VIRUZE02" + one_document_body();
  // 8 + 36 + 20 × 1 document + (16 + 1) × 2 terms + (16 + 4 × 2) + (16 + 4 × 1).
  ASSERT_EQ(expected.size(), 142u);
  EXPECT_EQ(built.object.to_string(), expected);
  EXPECT_EQ(built.min_key, id_of(0x10));
  EXPECT_EQ(built.max_key, id_of(0x10));
  EXPECT_EQ(built.doc_count, 1u);
  EXPECT_EQ(built.term_count, 2u);
  EXPECT_EQ(built.total_len, 3u);
}

TEST(TextIndexBuild, DecodedOneDocument) {
  // The built object is a temporary that ends with this statement, so the checks below rely on the
  // decoded index not pointing into its bytes.
  const TextIndex index = decode(build({{id_of(0x10), "a a b"}}).object.view());
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_EQ(index.total_len(), 3u);
  EXPECT_EQ(index.doc_lengths(), std::vector<uint32_t>{3});
  ASSERT_EQ(index.postings().size(), 2u);
  // The braces read document index, tf, positions.
  EXPECT_EQ(index.postings()[0], (TermPostings{"a", {{0, 2, {0, 1}}}}));
  EXPECT_EQ(index.postings()[1], (TermPostings{"b", {{0, 1, {2}}}}));
}

TEST(TextIndexBuild, DocumentWithoutWordsCountsWithLengthZero) {
  const BuiltTextIndex built = build({{id_of(0x30), "x"}, {id_of(0x20), " -- !! "}});
  EXPECT_EQ(built.doc_count, 2u);
  EXPECT_EQ(built.total_len, 1u);
  const TextIndex index = decode(built.object.view());
  // The second text gives no token but keeps its slot, so ids and lengths still pair up by index.
  // The order is that of the input, although the second id is the smaller one.
  EXPECT_EQ(index.doc_lengths(), (std::vector<uint32_t>{1, 0}));
  ASSERT_EQ(index.postings().size(), 1u);
  EXPECT_EQ(index.postings()[0], (TermPostings{"x", {{0, 1, {0}}}}));
}

TEST(TextIndexBuild, NodeIdsKeepDocumentOrderAndDuplicates) {
  const BuiltTextIndex built =
      build({{id_of(0x50), "b"}, {id_of(0x10), "a"}, {id_of(0x50), "a b"}, {id_of(0x30), ""}});
  EXPECT_EQ(built.min_key, id_of(0x10));
  EXPECT_EQ(built.max_key, id_of(0x50));
  EXPECT_EQ(built.doc_count, 4u);
  const TextIndex index = decode(built.object.view());
  // Postings refer to documents by index, so the ids must stay in input order with repeats. Id
  // 0x50 stands at 0 and 2, and the lists for a and b tell those two apart.
  EXPECT_EQ(index.node_ids(),
            (std::vector<NodeId>{id_of(0x50), id_of(0x10), id_of(0x50), id_of(0x30)}));
  EXPECT_EQ(index.sorted_node_ids(),
            (std::vector<NodeId>{id_of(0x10), id_of(0x30), id_of(0x50), id_of(0x50)}));
  EXPECT_EQ(*index.find("a"), (std::vector<TextPosting>{{1, 1, {0}}, {2, 1, {0}}}));
  EXPECT_EQ(*index.find("b"), (std::vector<TextPosting>{{0, 1, {0}}, {2, 1, {1}}}));
  // An unknown term gives no value at all, as opposed to an empty list.
  EXPECT_EQ(index.find("c"), std::nullopt);
  // Document 3 has an empty text and appears in no posting, yet its id is still found.
  EXPECT_TRUE(index.contains_node(id_of(0x30)));
  EXPECT_FALSE(index.contains_node(id_of(0x40)));
}

TEST(TextIndexBuild, TermsInByteOrder) {
  const TextIndex index = decode(build({{id_of(1), "é z a ab 東京 Z"}}).object.view());
  std::vector<std::string> terms;
  for (const auto& e : index.postings()) terms.push_back(e.term);
  // Terms compare as bytes, so z (7A) comes before é (C3 A9) and 東京 (starting with E6).
  EXPECT_EQ(terms, (std::vector<std::string>{"a", "ab", "z", "é", "東京"}));
  // Z is folded to z, so the words numbered 1 and 5 share one term.
  EXPECT_EQ(index.find("z")->front().positions, (std::vector<uint32_t>{1, 5}));
  std::vector<std::string> from;
  // The term "b" itself is absent; the search stops at the first term not below it, which is z at
  // index 2.
  for (size_t i = index.lower_bound("b"); i < index.term_count(); ++i) from.emplace_back(index.term(i));
  EXPECT_EQ(from, (std::vector<std::string>{"z", "é", "東京"}));
}

TEST(TextIndexDecode, BytesAfterTheBodyAreIgnored) {
  const std::string object = build({{id_of(0x10), "a a b"}}).object.to_string();
  // The counts inside the body tell the decoder where it ends, so it never needs the length of the
  // input to match.
  const TextIndex index = decode(object + "trailing bytes");
  EXPECT_EQ(index.postings().size(), 2u);
  EXPECT_EQ(index.total_len(), 3u);
}

TEST(TextIndexDecode, EveryTruncationFails) {
  // Two documents and a multi-byte term, so that cuts also fall inside a character and between
  // postings.
  const std::string object = build({{id_of(0x10), "a a b"}, {id_of(0x20), "東京 c"}}).object.to_string();
  for (size_t n = 0; n < object.size(); ++n) {
    const std::string error = error_of(object.substr(0, n));
    // From 8 bytes on the magic is complete and reading the body is what fails. Just the start of
    // the message is compared there, since its ending depends on where the cut falls.
    if (n < 8)
      EXPECT_EQ(error, "invariant violation: text index body too short for magic");
    else
      EXPECT_TRUE(error.starts_with("invariant violation: text index decode failed: io error: "))
          << n << ": " << error;
  }
}

TEST(TextIndexDecode, LaterDuplicateTermWinsAndOrderIsRestored) {
  TextIndexBody body{2, 2, {id_of(1), id_of(2)}, {1, 1}, {}};
  // The second b replaces the first and the two lists are not merged: document 0 is gone from the
  // term afterwards.
  body.postings = {{"b", {{0, 1, {0}}}}, {"a", {{1, 1, {0}}}}, {"b", {{1, 1, {0}}}}};
  const TextIndex index = decode(encode(body));
  ASSERT_EQ(index.postings().size(), 2u);
  EXPECT_EQ(index.postings()[0], (TermPostings{"a", {{1, 1, {0}}}}));
  EXPECT_EQ(index.postings()[1], (TermPostings{"b", {{1, 1, {0}}}}));
}

// The message is stored without the "invariant violation: " prefix, which the test adds.
struct ErrorCase {
  const char* name;
  std::string object;
  std::string message;
};

// Lengths 3 and 1 add up to the total of 4. Term a fills three of those four positions; the
// decoder does not ask for lists that cover all of them.
TextIndexBody valid_body() {
  return {2, 4, {id_of(1), id_of(2)}, {3, 1}, {{"a", {{0, 2, {0, 2}}, {1, 1, {0}}}}}};
}

template <class F>
std::string altered(F&& change) {
  // A fresh body for each call, so that one case's change cannot leak into the next.
  TextIndexBody body = valid_body();
  change(body);
  return encode(body);
}

std::vector<ErrorCase> error_cases() {
  const std::string magic = "VIRUZE02";
  // A correct start for one document of length 1, ending just before the term count, so that a
  // case can go on with a forged count or term.
  const std::string head = magic + le32(1) + le64(1) + le64(1) + raw(id_of(0)) + le64(1) + le32(1);
  const std::string eof = "text index decode failed: io error: unexpected end of file";
  // Forged counts must end as a plain end of file, not as a huge allocation or a wrapped size:
  // 2^60 ids of 16 bytes are 2^64 bytes, which is 0 in 64 bits. The altered bodies break one rule
  // at a time. An added length of 0, for example, leaves the total at 4, so just the count is
  // wrong, and position 1 in a document of length 1 is the first one past its end.
  return {
      {"Empty", "", "text index body too short for magic"},
      {"SevenBytes", "VIRUZE0", "text index body too short for magic"},
      {"OtherMagic", "VIRUZE01" + one_document_body(),
       "text index magic mismatch: [86, 73, 82, 85, 90, 69, 48, 49]"},
      {"BinaryMagic", std::string("\xFF\x00\x01KORV\x7F", 8), "text index magic mismatch: [255, 0, 1, 75, 79, 82, 86, 127]"},
      {"MagicOnly", magic, eof},
      {"CutInsideTotalLen", magic + le32(1) + "\x03", eof},
      {"CutOneByteShort", magic + one_document_body().substr(0, one_document_body().size() - 1), eof},
      {"ForgedNodeIdCount", magic + le32(1) + le64(1) + le64(uint64_t{1} << 60) + raw(id_of(0)), eof},
      {"ForgedLengthCount", magic + le32(1) + le64(1) + le64(0) + le64(~uint64_t{0}), eof},
      {"ForgedTermCount", head + le64(uint64_t{1} << 62), eof},
      {"TermLongerThanInput", head + le64(1) + le64(100) + "abc", "text index decode failed: io error: "},
      {"TermNotUtf8", head + le64(1) + str("a\xFF"),
       "text index decode failed: string is not valid utf8: invalid utf-8 sequence of 1 bytes from "
       "index 1"},
      {"ForgedPostingCount", head + le64(1) + str("a") + le64(uint64_t{1} << 62) + le32(0), eof},
      {"ForgedPositionCount", head + le64(1) + str("a") + le64(1) + le32(0) + le32(1) + le64(~uint64_t{0} / 2), eof},
      {"DocCountDisagrees", altered([](auto& b) { b.doc_count = 3; }),
       "text index decode failed: doc_count 3 does not match 2 node ids and 2 document lengths"},
      {"LengthsDisagree", altered([](auto& b) { b.doc_lengths.push_back(0); }),
       "text index decode failed: doc_count 2 does not match 2 node ids and 3 document lengths"},
      {"TotalLenDisagrees", altered([](auto& b) { b.total_len = 5; }),
       "text index decode failed: total_len 5 is not the sum of document lengths 4"},
      {"DocOutOfRange", altered([](auto& b) { b.postings[0].list[1].doc = 2; }),
       "text index decode failed: posting of term \"a\" for document 2 is beyond 2 documents"},
      {"DocsOutOfOrder", altered([](auto& b) { std::swap(b.postings[0].list[0], b.postings[0].list[1]); }),
       "text index decode failed: posting of term \"a\" for document 0 is out of document order"},
      {"DocTwice", altered([](auto& b) { b.postings[0].list[1].doc = 0; }),
       "text index decode failed: posting of term \"a\" for document 0 is out of document order"},
      {"TfDisagrees", altered([](auto& b) { b.postings[0].list[0].tf = 3; }),
       "text index decode failed: posting of term \"a\" for document 0 has tf 3 and 2 positions"},
      {"TfZero", altered([](auto& b) { b.postings[0].list[1] = {1, 0, {}}; }),
       "text index decode failed: posting of term \"a\" for document 1 has tf 0 and 0 positions"},
      {"PositionsOutOfOrder", altered([](auto& b) { b.postings[0].list[0].positions = {2, 0}; }),
       "text index decode failed: posting of term \"a\" for document 0 has positions out of order"},
      {"PositionRepeated", altered([](auto& b) { b.postings[0].list[0].positions = {2, 2}; }),
       "text index decode failed: posting of term \"a\" for document 0 has positions out of order"},
      {"PositionBeyondLength", altered([](auto& b) { b.postings[0].list[1].positions = {1}; }),
       "text index decode failed: posting of term \"a\" for document 1 has position 1 beyond its "
       "length 1"},
  };
}

TEST(TextIndexDecode, Errors) {
  // The unchanged body must decode, otherwise the altered cases could fail for a reason other than
  // their change.
  EXPECT_EQ(error_of(altered([](auto&) {})), "ok");
  for (const ErrorCase& c : error_cases())
    EXPECT_EQ(error_of(c.object), "invariant violation: " + c.message) << c.name;
}

TEST(TextIndexDecode, ErrorsAreInvariants) {
  auto r = TextIndex::decode(span_of("VIRUZE0"));
  ASSERT_FALSE(r.has_value());
  // Checks the kind of error and not just its text. The message held inside has no prefix; that
  // appears when the error is turned into a string.
  const auto* e = r.error().get_if<StorageError::Invariant>();
  // Fatal, because the next line dereferences the pointer, which is null for another kind of
  // error.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "text index body too short for magic");
}

}  // namespace
}  // namespace korvel
