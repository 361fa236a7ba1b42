/*
 * Checks the index build on random documents against results reached by simpler means. One test
 * decodes a built object, looks up the tokens the tokeniser gives and encodes the decoded fields
 * again. Another compares the build, cut into various numbers of ranges, with an object put
 * together from ordered maps. The last compares the two forms of the tokeniser, which the other
 * tests rely on. Small helpers unwrap library results and record a failure before the value is
 * used.
 */
#include "korvel/storage/sst/text/index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/sst/text/tokenize.h"

namespace korvel {
namespace {

// Sixteen consecutive byte values, wrapping after 255. Ids with different first bytes differ and
// sort by that byte.
NodeId id_of(uint8_t first) {
  NodeId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Needs at least one document, since an empty list succeeds without giving an object. The checks
// are EXPECTs because the function returns a value.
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

std::string encode(const TextIndexBody& body) {
  auto object = encode_text_index_object(body);
  EXPECT_TRUE(object.has_value());
  return *object;
}

// Random documents: the decoded index holds exactly the tokens of each
// document at their positions, and re-encoding the decoded fields gives the
// built bytes back.
TEST(TextIndexBuild, RoundTripOfRandomCorpora) {
  const std::vector<std::string> words = {"alpha", "Beta", "γάμμα", "ΣΟΦΟΣ", "東京都", "x1", "İ", "42"};
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<TextDocument> docs(1 + rng() % 12);
    for (auto& d : docs) {
      // Eight possible ids for up to twelve documents make repeats common, so the checks below go
      // by a document's place in the list and not by its id.
      d.node_id = id_of(static_cast<uint8_t>(rng() % 8));
      // Zero words is possible, and such a document still has to take its place with length 0.
      const size_t n = rng() % 10;
      for (size_t i = 0; i < n; ++i) d.text += words[rng() % words.size()] + (rng() % 3 ? " " : ", ");
    }
    const BuiltTextIndex built = build(docs);
    const TextIndex index = decode(built.object.view());
    ASSERT_EQ(index.doc_count(), docs.size());
    uint64_t positions = 0;
    for (size_t d = 0; d < docs.size(); ++d) {
      const auto tokens = text::tokenize(docs[d].text);
      EXPECT_EQ(index.node_ids()[d], docs[d].node_id);
      EXPECT_EQ(index.doc_lengths()[d], tokens.size());
      for (uint32_t i = 0; i < tokens.size(); ++i) {
        const auto list = index.find(tokens[i]);
        ASSERT_TRUE(list.has_value());
        // A posting names its document by index in the input, so d is compared directly.
        auto it = std::find_if(list->begin(), list->end(), [&](const auto& p) { return p.doc == d; });
        ASSERT_NE(it, list->end());
        // The binary search relies on the positions being ascending.
        EXPECT_TRUE(std::binary_search(it->positions.begin(), it->positions.end(), i));
      }
    }
    for (const auto& e : index.postings())
      for (const auto& p : e.list) positions += p.positions.size();
    // The loop above shows that no token is missing; equal totals show that the lists hold nothing
    // beyond those tokens.
    EXPECT_EQ(positions, index.total_len());
    EXPECT_EQ(built.term_count, index.postings().size());

    const TextIndexBody body{index.doc_count(), index.total_len(), index.node_ids(),
                             index.doc_lengths(), index.postings()};
    EXPECT_EQ(encode(body), built.object.to_string());
    // The 36 fixed bytes are the 4-byte document count, the 8-byte total length and three 8-byte
    // list counts. A document adds a 16-byte id and a 4-byte length.
    uint64_t size = 36 + 20 * docs.size();
    for (const auto& e : index.postings()) {
      // 8 bytes for the term's length and 8 for the number of its postings.
      size += 16 + e.term.size();
      // A posting is document index (4), tf (4) and position count (8), then 4 bytes per position:
      // two positions make 24 bytes.
      for (const auto& p : e.list) size += 16 + 4 * p.positions.size();
    }
    EXPECT_EQ(text_index_body_size(body), size);
    // The body size leaves out the eight magic bytes.
    EXPECT_EQ(built.object.size(), 8 + size);
  }
}

// The object as the format describes it, built the plain way: each
// document tokenised into a list, one ordered map of term lists.
std::string reference_object(const std::vector<TextDocument>& docs) {
  TextIndexBody body;
  // The map walks its keys in byte order, which is the order the object's terms must have.
  std::map<std::string, std::vector<TextPosting>> terms;
  for (size_t d = 0; d < docs.size(); ++d) {
    const std::vector<std::string> tokens = text::tokenize(docs[d].text);
    body.node_ids.push_back(docs[d].node_id);
    body.doc_lengths.push_back(static_cast<uint32_t>(tokens.size()));
    body.total_len += tokens.size();
    // Positions are gathered per document first. Both loops count upwards, so position lists and
    // posting lists come out ascending without a sort: 'a a b' gives a at 0 and 1, b at 2.
    std::map<std::string, std::vector<uint32_t>> positions;
    for (uint32_t i = 0; i < tokens.size(); ++i) positions[tokens[i]].push_back(i);
    for (auto& [term, at] : positions) {
      // Read before the list is moved into the posting, as a moved-from vector no longer has a
      // dependable size.
      const auto tf = static_cast<uint32_t>(at.size());
      terms[term].push_back(TextPosting{static_cast<uint32_t>(d), tf, std::move(at)});
    }
  }
  body.doc_count = static_cast<uint32_t>(docs.size());
  for (auto& [term, list] : terms) body.postings.push_back({term, std::move(list)});
  return encode(body);
}

// Text from a small vocabulary (so ranges share terms) mixed with Unicode
// words, CJK runs, stray bytes and empty or wordless texts.
std::string random_document(std::mt19937_64& rng) {
  static const char* const kWords[] = {"alpha", "Beta", "BETA", "γάμμα", "ΣΟΦΟΣ", "東京都", "x1", "İstanbul",
                                       "42", "naïve", "e\xCC\x81", "한국어", "ｶﾀｶﾅ", "a_b", "\xFF\xFE", "🙂"};
  static const char* const kGaps[] = {" ", ", ", "\t", "--", "\"", "*", " . "};
  std::string text;
  // At least a quarter of the texts are empty; the others have up to 23 pieces.
  const size_t n = rng() % 4 == 0 ? 0 : rng() % 24;
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 5 == 0) {
      // A single arbitrary byte, often not valid UTF-8 on its own.
      text += static_cast<char>(rng());
    } else {
      text += kWords[rng() % std::size(kWords)];
    }
    text += kGaps[rng() % std::size(kGaps)];
  }
  return text;
}

// However the documents are cut into ranges, the build gives the bytes of
// the plain build, and the figures its descriptor records.
TEST(TextIndexBuild, RandomCorporaGiveTheReferenceBytesForEveryRangeCount) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Every third round may have up to 400 documents, so that ranges hold many; the others stay at
    // 20 or fewer, where a range may hold one or none.
    std::vector<TextDocument> docs(1 + rng() % (round % 3 == 0 ? 400 : 20));
    for (auto& d : docs) {
      d.node_id = id_of(static_cast<uint8_t>(rng() % 200));  // duplicates too
      d.text = random_document(rng);
    }
    const std::string expected = reference_object(docs);
    const TextIndex reference = decode(expected);
    // The last count exceeds the number of documents, so there are not enough to give each range
    // one.
    for (size_t parts : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{16}, docs.size() + 3}) {
      SCOPED_TRACE(parts);
      auto built = TextIndex::build(docs, parts);
      ASSERT_TRUE(built.has_value()) << built.error().to_string();
      ASSERT_TRUE(built->has_value());
      EXPECT_EQ((*built)->object.to_string(), expected);
      EXPECT_EQ((*built)->doc_count, docs.size());
      EXPECT_EQ((*built)->term_count, reference.term_count());
      EXPECT_EQ((*built)->total_len, reference.total_len());
      // Ids are in random order, so the smallest and largest can lie in any range and have to be
      // combined over all of them. Ties do not matter, as just the id is compared.
      const auto [min_it, max_it] = std::minmax_element(
          docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
      EXPECT_EQ((*built)->min_key, min_it->node_id);
      EXPECT_EQ((*built)->max_key, max_it->node_id);
    }
    // The build must give the same bytes when the caller names no range count.
    EXPECT_EQ(build(docs).object.to_string(), expected);
  }
}

// Tokens appended to a buffer that already holds some are the list's tokens.
TEST(TextTokenize, RandomTextsInABufferAreTheListTokens) {
  std::mt19937_64 rng(5);
  // The buffer lives across rounds and keeps growing, with the plain list growing beside it.
  text::TokenBuffer buffer;
  std::vector<std::string> all;
  for (int i = 0; i < 200; ++i) {
    const std::string text = random_document(rng);
    for (std::string& t : text::tokenize(text)) all.push_back(std::move(t));
    text::tokenize(text, buffer);
    // Both are emptied together now and then, so later rounds also show that nothing stays behind
    // after a clear.
    if (rng() % 10 == 0) {
      buffer.clear();
      all.clear();
    }
    // Fatal on a mismatch, because the loop below indexes the buffer by the list's size.
    ASSERT_EQ(buffer.size(), all.size());
    for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(buffer[k], all[k]);
  }
}

}  // namespace
}  // namespace korvel
