// Random and mutated input for the tokeniser and the full-text index
// decoder: nothing may crash, and what decodes can be searched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/utf8.h"
#include "korvel/storage/sst/text/bm25.h"
#include "korvel/storage/sst/text/index.h"
#include "korvel/storage/sst/text/tokenize.h"

namespace korvel {
namespace {

// Picks the sequence length from the value alone and does not reject surrogates, so 0xD800 becomes
// ED A0 80, which is not valid UTF-8. An ordinary case is 0x03A3, which gives CE A3. The caller
// keeps values below 0x110000, the end of the Unicode range.
void append_utf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Text that mixes ASCII, query syntax, Greek, combining marks, CJK,
// emoji, arbitrary code points (surrogates included) and stray bytes.
std::string random_text(std::mt19937_64& rng, size_t max_chars) {
  static const char32_t kPicks[] = {'a', 'Z', '7', ' ', '"', '*', '_', '\'', 0x03A3, 0x03C3,
                                    0x0130, 0x0301, 0x0307, 0x093F, 0x094D, 0x0660, 0x2160,
                                    0x3005, 0x30FC, 0x4E00, 0x4EAC, 0xAC00, 0x20000, 0x1F44D,
                                    0xFE0F, 0x200D, 0x00AA, 0x00B2, 0x02B0};
  std::string s;
  // The limit counts steps, not bytes. A step adds one to four bytes, so 40 steps give at most 160
  // bytes, and zero steps give an empty text.
  const size_t n = rng() % (max_chars + 1);
  for (size_t i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0:
        append_utf8(s, kPicks[rng() % std::size(kPicks)]);
        break;
      case 1:
        append_utf8(s, static_cast<char32_t>(rng() % 0x110000));
        break;
      case 2:
        // A lone byte can be a lead byte with nothing behind it, a continuation byte with nothing
        // before it, or by chance complete a neighbour's sequence.
        s += static_cast<char>(rng());
        break;
      default:
        s += static_cast<char>('a' + rng() % 26);
    }
  }
  return s;
}

bool valid_token(const std::string& t) { return !t.empty() && utf8::is_valid(t); }

// Searches for a neighbour pair whose left side is greater than or equal to its right side.
// Equality counts as a failure, so a pass means sorted and free of duplicates; an empty list
// passes.
bool strictly_ascending(const std::vector<std::string>& v) {
  return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
}

TEST(TextTokenizeFuzz, RandomText) {
  // The seed is fixed so that a failing round can be reproduced.
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random_text(rng, 40);
    for (const auto& t : text::tokenize(text)) ASSERT_TRUE(valid_token(t));

    const TextQuery q = text::query_terms(text);
    ASSERT_TRUE(strictly_ascending(q.terms));
    ASSERT_TRUE(strictly_ascending(q.prefixes));
    for (const auto& t : q.terms) ASSERT_TRUE(valid_token(t));
    for (const auto& t : q.prefixes) ASSERT_TRUE(valid_token(t));
    for (const auto& phrase : q.phrases) {
      // Quotes around nothing, or around text without words, must not leave an empty phrase
      // behind.
      ASSERT_FALSE(phrase.empty());
      for (const auto& t : phrase) ASSERT_TRUE(valid_token(t));
    }

    // Without quotes and asterisks, the query's terms are the text's tokens.
    std::string plain = text;
    // Removing a character joins its neighbours: a"b becomes ab, one word instead of two. The
    // tokens are therefore taken again from the stripped text rather than from the original.
    std::erase_if(plain, [](char c) { return c == '"' || c == '*'; });
    auto tokens = text::tokenize(plain);
    // Tokens come in text order with repeats, while query terms are ascending and distinct, so the
    // list is brought to that form before comparing.
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    const TextQuery pq = text::query_terms(plain);
    ASSERT_EQ(pq.terms, tokens);
    ASSERT_TRUE(pq.phrases.empty() && pq.prefixes.empty());
  }
}

// Bytes are limited to 0 to 3, so ids often agree in their first bytes and a comparison has to
// look further along.
NodeId random_id(std::mt19937_64& rng) {
  NodeId id;
  for (auto& b : id.bytes) b = static_cast<uint8_t>(rng() % 4);
  return id;
}

std::string random_object(std::mt19937_64& rng) {
  // At least one document, because an empty list builds no object and there would be nothing to
  // dereference below.
  std::vector<TextDocument> docs(1 + rng() % 6);
  for (auto& d : docs) d = {random_id(rng), random_text(rng, 24)};
  auto built = TextIndex::build(docs);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(built.has_value() && built->has_value());
  return (*built)->object.to_string();
}

// Runs a few queries over whatever decoded; hits name documents of the index.
void search_all(const TextIndex& index, std::mt19937_64& rng) {
  for (int i = 0; i < 3; ++i) {
    std::string query = random_text(rng, 12);
    // A remainder by zero is undefined, so an index without terms gets just the random text as its
    // query.
    if (index.term_count() > 0) {
      // Random text alone would seldom hit, so a term of the index is added as phrase, prefix and
      // plain word: "cat" ca* cat. The prefix is cut by bytes and may end inside a multi-byte
      // character.
      const std::string term(index.term(rng() % index.term_count()));
      query += " \"" + term + "\" " + term.substr(0, 1 + rng() % term.size()) + "* " + term;
    }
    // One query in four is limited to two hits. An error from the ranking makes value() throw and
    // so fails the test, because an index that decoded fully has to answer.
    const auto hits = bm25::rank(index, text::query_terms(query), rng() % 4 ? std::nullopt : std::optional<uint64_t>(2)).value();
    ASSERT_LE(hits.size(), index.doc_count());
    for (const auto& h : hits) {
      ASSERT_TRUE(index.contains_node(h.node_id));
      ASSERT_TRUE(std::isfinite(h.score));
    }
  }
}

// The span borrows the string's memory, so the string has to outlive it.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every object the build writes decodes, whatever the text.
TEST(TextIndexFuzz, BuiltObjectsDecode) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 300; ++round) {
    const std::string object = random_object(rng);
    auto index = TextIndex::decode(span_of(object));
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    search_all(*index, rng);
  }
}

// The document order figures come out alike whatever the number of bands
// the pass is cut into: ids ascending or not (equal neighbours, one step
// down anywhere, a band's edge included), lengths from 0 up.
TEST(TextIndexFuzz, DocumentOrderFiguresAlikeInAnyNumberOfBands) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::vector<TextDocument> docs(1 + rng() % 600);
    uint64_t next = rng() % 1000;
    const size_t n = docs.size();
    // These are places where a band may start when the pass is cut in two, three or seven: for 7
    // documents 3, 2, 4 and 3. A step down exactly there is seen only by comparing across two
    // bands.
    const size_t edges[] = {n / 2, n / 3, 2 * n / 3, 3 * n / 7, rng() % n};  // band starts, or anywhere
    // Two rounds in three have no step down: n is past the last index, so the loop never reaches
    // it and the ids do not fall.
    const size_t down = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : n;
    for (size_t d = 0; d < docs.size(); ++d) {
      // The step is capped at the current value so that the unsigned number cannot wrap. From 10
      // it goes to 9, 8 or 7, and from 0 it stays, which yields an equal neighbour instead.
      if (d == down && d > 0) next -= std::min<uint64_t>(next, 1 + rng() % 3);
      else if (d > 0 && rng() % 6 != 0) next += 1 + rng() % 2;
      // The number goes into the last eight bytes, highest byte first, so byte order agrees with
      // numeric order: 0x0102 puts 1 in byte 14 and 2 in byte 15.
      for (int b = 0; b < 8; ++b) docs[d].node_id.bytes[15 - b] = static_cast<uint8_t>(next >> (8 * b));
      // A document normally has 1 to 6 words. One in fifty draws from 0 to 5 instead, so length 0
      // turns up about once in 300 documents and the shortest length varies between rounds.
      for (size_t i = rng() % 6 + (rng() % 50 == 0 ? 0 : 1); i > 0; --i) docs[d].text += "w ";
    }
    auto built = TextIndex::build(docs);
    ASSERT_TRUE(built.has_value() && built->has_value());
    const std::string object = (*built)->object.to_string();
    const TextIndex plain = TextIndex::decode(span_of(object)).value();
    const std::vector<NodeId> ids = plain.node_ids();
    const std::vector<uint32_t> lengths = plain.doc_lengths();
    // The expected figures come from one pass over the whole lists with standard algorithms,
    // independent of any cutting.
    const bool ascending = std::is_sorted(ids.begin(), ids.end());
    const uint32_t shortest = *std::min_element(lengths.begin(), lengths.end());
    // One part is the uncut pass, and 700 is more than the 600 documents a round can have.
    for (size_t parts : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{700}}) {
      // The setting outlives this round, so it has to be put back to 0 below. The checks between
      // are EXPECTs, which carry on after a failure and still reach that line.
      set_parts_for_testing(parts);
      const TextIndex index = TextIndex::decode(span_of(object)).value();
      EXPECT_EQ(index.ids_ascending(), ascending) << parts;
      EXPECT_EQ(index.shortest_doc_length(), shortest) << parts;
      set_parts_for_testing(0);
    }
  }
}

TEST(TextIndexFuzz, RandomBodies) {
  std::mt19937_64 rng(6);
  for (int round = 0; round < 5000; ++round) {
    // With the right magic in front, the random bytes get past the first check and reach the body
    // decoder.
    std::string object = "VIRUZE02";
    const size_t n = rng() % 160;
    for (size_t i = 0; i < n; ++i) {
      // Mostly small bytes, so counts are sometimes plausible.
      object += static_cast<char>(rng() % 3 ? rng() % 4 : rng());
    }
    auto index = TextIndex::decode(span_of(object));
    // Failing to decode is a fine outcome here; whatever does decode has to answer queries.
    if (index) search_all(*index, rng);
  }
}

TEST(TextIndexFuzz, MutatedObjects) {
  std::mt19937_64 rng(8);
  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string object = random_object(rng);
    switch (rng() % 5) {
      case 0:  // flip bits
        // The bound is drawn again at each test of the condition, but stays between 1 and 3, so
        // one to three bits are flipped. They may land in the magic too.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k)
          object[rng() % object.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1: {  // a forged 64-bit count somewhere in the body
        // Starts behind the eight magic bytes. Near the end of the object the loop writes just the
        // bytes that still fit.
        const size_t at = 8 + rng() % (object.size() - 8);
        // Half the values are arbitrary and mostly huge; the others are below 64 and may pass for
        // a real count.
        const uint64_t v = rng() % 2 ? rng() : rng() % 64;
        for (size_t i = 0; i < 8 && at + i < object.size(); ++i)
          object[at + i] = static_cast<char>(v >> (8 * i));
        break;
      }
      case 2:  // small change of one byte, e.g. a doc index or a position
        object[8 + rng() % (object.size() - 8)] += static_cast<char>(rng() % 2 ? 1 : -1);
        break;
      case 3:
        // The new size is below the old one, so at least one byte is lost.
        object.resize(rng() % object.size());
        break;
      default:
        // Inserts one to four copies of one byte, which shifts all fields behind them.
        object.insert(rng() % object.size(), 1 + rng() % 4, static_cast<char>(rng()));
    }
    // Opened in place, the lists are checked only as queries read them: a
    // query fails or gives what the fully checked index gives.
    auto opened = TextIndex::open(Bytes(object));
    auto index = TextIndex::decode(span_of(object));
    // Holds in one direction only: what decodes must open, but an object may open and still fail
    // to decode because of a damaged list.
    if (index) ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    if (opened) {
      for (int q = 0; q < 3; ++q) {
        std::string query = random_text(rng, 8);
        if (opened->term_count() > 0) {
          const std::string term(opened->term(rng() % opened->term_count()));
          query += " \"" + term + "\" " + term.substr(0, 1 + rng() % term.size()) + "* " + term;
        }
        // Parsed query and limit are fixed once, so both indexes answer the same question.
        const TextQuery parsed = text::query_terms(query);
        const std::optional<uint64_t> limit = rng() % 4 ? std::nullopt : std::optional<uint64_t>(3);
        const auto lazy = bm25::rank(*opened, parsed, limit);
        // If the full decode accepted the object, the opened index may not report an error, and
        // its hits must be equal in content and order. Otherwise an error is allowed.
        if (index) {
          ASSERT_TRUE(lazy.has_value()) << lazy.error().to_string();
          ASSERT_EQ(*lazy, bm25::rank(*index, parsed, limit).value());
        }
        if (lazy) {
          for (const auto& h : *lazy) ASSERT_TRUE(opened->contains_node(h.node_id));
        }
      }
      // One term with a limit: the path that reads the document order figures.
      if (opened->term_count() > 0) {
        const TextQuery one = text::query_terms(std::string(opened->term(rng() % opened->term_count())));
        const uint64_t limit = 1 + rng() % 4;
        const auto lazy = bm25::rank(*opened, one, limit);
        if (index) ASSERT_EQ(lazy.value(), bm25::rank(*index, one, limit).value());
      }
    }
    if (!index) continue;
    ++decoded;
    search_all(*index, rng);
  }
  // Without this the test would also pass if the decoder refused all mutated objects.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace korvel
