#include "korvel/storage/sst/text/index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvel/storage/sst/text/tokenize.h"

namespace korvel {
namespace {

NodeId id_of(uint8_t first) {
  NodeId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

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
      d.node_id = id_of(static_cast<uint8_t>(rng() % 8));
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
        auto it = std::find_if(list->begin(), list->end(), [&](const auto& p) { return p.doc == d; });
        ASSERT_NE(it, list->end());
        EXPECT_TRUE(std::binary_search(it->positions.begin(), it->positions.end(), i));
      }
    }
    for (const auto& e : index.postings())
      for (const auto& p : e.list) positions += p.positions.size();
    EXPECT_EQ(positions, index.total_len());
    EXPECT_EQ(built.term_count, index.postings().size());

    const TextIndexBody body{index.doc_count(), index.total_len(), index.node_ids(),
                             index.doc_lengths(), index.postings()};
    EXPECT_EQ(encode(body), built.object.to_string());
    uint64_t size = 36 + 20 * docs.size();
    for (const auto& e : index.postings()) {
      size += 16 + e.term.size();
      for (const auto& p : e.list) size += 16 + 4 * p.positions.size();
    }
    EXPECT_EQ(text_index_body_size(body), size);
    EXPECT_EQ(built.object.size(), 8 + size);
  }
}

}  // namespace
}  // namespace korvel
