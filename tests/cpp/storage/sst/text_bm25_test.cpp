#include "korvel/storage/sst/text/bm25.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace korvel::bm25 {
namespace {

NodeId id_of(uint8_t first) {
  NodeId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

TextIndex index_of(const std::vector<TextDocument>& docs) {
  auto built = TextIndex::build(docs);
  EXPECT_TRUE(built.has_value() && built->has_value());
  auto index = TextIndex::decode((*built)->object.span());
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

// d0 'a a b' (X) and d1 'b c' (Y): N = 2, total_len = 5, avgdl = 2.5.
const NodeId X = id_of(0x10), Y = id_of(0x20);
TextIndex example() { return index_of({{X, "a a b"}, {Y, "b c"}}); }

// Contributions worked out to 30 digits: 5 ln 2 / 3.725, 2.5 ln 1.2 / 2.725,
// 2.5 ln 1.2 / 2.275 and 2.5 ln 2 / 2.275.
constexpr double kAinX = 0.930398900080463502573465934843;
constexpr double kBinX = 0.167267483297206079093319289133;
constexpr double kBinY = 0.200353359114235852979909917752;
constexpr double kCinY = 0.761700198417522318040914419185;
constexpr double kTolerance = 1e-15;

std::vector<TextHit> search(const TextIndex& index, std::string_view query,
                            std::optional<uint64_t> limit = std::nullopt) {
  auto hits = rank(index, text::query_terms(query), limit);
  EXPECT_TRUE(hits.has_value());
  return hits ? std::move(*hits) : std::vector<TextHit>();
}

void expect_hits(const std::vector<TextHit>& got, const std::vector<TextHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].node_id, want[i].node_id) << i;
    EXPECT_NEAR(got[i].score, want[i].score, kTolerance) << i;
  }
}

TEST(Bm25, Formula) {
  EXPECT_DOUBLE_EQ(idf(2, 1), std::log(2.0));
  EXPECT_DOUBLE_EQ(idf(2, 2), std::log(1.2));
  EXPECT_NEAR(term_score(2, std::log(2.0), 3, 2.5), kAinX, kTolerance);
  EXPECT_EQ(term_score(0, 1.0, 3, 2.5), 0.0);
}

TEST(Bm25, AverageLength) {
  EXPECT_EQ(average_length(example()), 2.5);
  // 1 token over 4 documents: the average is floored at 1.
  EXPECT_EQ(average_length(index_of({{X, "a"}, {Y, ""}, {id_of(3), ""}, {id_of(4), "!"}})), 1.0);
}

TEST(Bm25, SingleTerm) {
  expect_hits(search(example(), "a"), {{X, kAinX}});
  // The shorter document scores higher.
  expect_hits(search(example(), "b"), {{Y, kBinY}, {X, kBinX}});
}

TEST(Bm25, TermsAddUp) {
  expect_hits(search(example(), "a b"), {{X, 1.09766638337766958166678522398}, {Y, kBinY}});
  expect_hits(search(example(), "B A"), {{X, kAinX + kBinX}, {Y, kBinY}});
}

TEST(Bm25, AverageLengthFloorInScore) {
  // N = 4, df = 1: idf = ln(10/3); dl = avgdl = 1 makes the rest 1.
  const auto index = index_of({{X, "a"}, {Y, ""}, {id_of(3), ""}, {id_of(4), "!"}});
  expect_hits(search(index, "a"), {{X, 1.20397280432593599262274621776}});
}

TEST(Bm25, Phrases) {
  const TextIndex index = example();
  expect_hits(search(index, "\"a b\""), {{X, 1.09766638337766958166678522398}});
  expect_hits(search(index, "\"b a\""), {});
  expect_hits(search(index, "\"a\""), {{X, kAinX}});
  expect_hits(search(index, "\"a a\""), {{X, kAinX}});
  expect_hits(search(index, "\"a a a\""), {});
  expect_hits(search(index, "\"a zzz\""), {});
  // The term a with the phrase (b, c): only d1 is scored, for b and c.
  expect_hits(search(index, "a \"b c\""), {{Y, 0.962053557531758171020824336937}});
  // Every phrase must match.
  expect_hits(search(index, "\"a\" \"c\""), {});
  expect_hits(search(index, "\"b\" \"b c\""), {{Y, kBinY + kCinY}});
}

TEST(Bm25, PhraseMatchesAndFilter) {
  const TextIndex index = index_of({{X, "a b a b"}, {Y, "b a"}, {id_of(3), "a c b"}});
  EXPECT_EQ(phrase_matches(index, {"a", "b"}), (std::vector<uint32_t>{0}));
  EXPECT_EQ(phrase_matches(index, {"b", "a"}), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(phrase_matches(index, {"b"}), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(phrase_matches(index, {"a", "x"}), (std::vector<uint32_t>{}));
  EXPECT_EQ(phrase_filter(index, {}), std::nullopt);
  EXPECT_EQ(phrase_filter(index, {{"b", "a"}, {"a", "b"}}), (std::vector<uint32_t>{0}));
  EXPECT_EQ(phrase_filter(index, {{"c"}, {"b", "a"}}), (std::vector<uint32_t>{}));
}

TEST(Bm25, PrefixExpansion) {
  const TextIndex index = index_of({{X, "a ab abc b abd"}, {Y, "ac"}});
  const TextQuery query = text::query_terms("a* ab* abcd* zz");
  EXPECT_EQ(term_set(index, query),
            (std::vector<std::string_view>{"a", "ab", "abc", "abd", "ac", "zz"}));
  // Prefix terms score like any other term.
  expect_hits(search(index, "ac*"), search(index, "ac"));
}

TEST(Bm25, PrefixExpandsToAtMost64Terms) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "p" + std::to_string(100 + i) + " ";
  const TextIndex index = index_of({{X, text + "q"}});
  const TextQuery query = text::query_terms("p* p170 q*");
  const auto terms = term_set(index, query);
  std::vector<std::string_view> want;
  for (int i = 0; i < 64; ++i) want.push_back(index.term(i));
  want.push_back("p170");
  want.push_back("q");
  EXPECT_EQ(terms, want);
  EXPECT_EQ(want.front(), "p100");
  EXPECT_EQ(want[63], "p163");
}

TEST(Bm25, TermSetIsSortedAndDistinct) {
  const TextIndex index = example();
  const TextQuery query = text::query_terms("c \"b c\" a* b");
  EXPECT_EQ(term_set(index, query),
            (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(Bm25, NoMatchesAndZeroLimit) {
  expect_hits(search(example(), "zzz"), {});
  expect_hits(search(example(), "a b", 0), {});
  expect_hits(search(example(), "a b", 1), {{X, kAinX + kBinX}});
  expect_hits(search(example(), "b", 5), {{Y, kBinY}, {X, kBinX}});
}

TEST(Bm25, EqualScoresByNodeId) {
  const auto index = index_of({{id_of(0x30), "z"}, {id_of(0x10), "z"}, {id_of(0x20), "z y"}, {id_of(0x05), "z"}});
  const auto hits = search(index, "z");
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].node_id, id_of(0x05));
  EXPECT_EQ(hits[1].node_id, id_of(0x10));
  EXPECT_EQ(hits[2].node_id, id_of(0x30));
  EXPECT_EQ(hits[3].node_id, id_of(0x20));
  EXPECT_EQ(hits[0].score, hits[2].score);
  EXPECT_GT(hits[2].score, hits[3].score);
}

TEST(Bm25, DocumentsSharingANodeIdCollapse) {
  const auto index = index_of({{X, "a b"}, {Y, "b"}, {X, "a a b"}});
  const auto hits = search(index, "a");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node_id, X);
  const auto both = search(index, "b");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].node_id, Y);
}

TEST(Bm25, SortHits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<TextHit> hits = {{id_of(9), 1.0}, {id_of(8), -0.0}, {id_of(7), 0.0}, {id_of(6), inf},
                               {id_of(5), nan}, {id_of(4), 1.0}, {id_of(3), -1.0}};
  sort_hits(hits);
  std::vector<NodeId> order;
  for (const auto& h : hits) order.push_back(h.node_id);
  // NaN sorts by the total order (above +inf); -0 and +0 tie and go by id.
  EXPECT_EQ(order, (std::vector<NodeId>{id_of(5), id_of(6), id_of(4), id_of(9), id_of(7),
                                        id_of(8), id_of(3)}));
}

TEST(Bm25, MergeKeepsTheGreatestScorePerNode) {
  const auto merged = merge_hits({{X, 1.0}, {Y, 3.0}, {X, 2.0}, {X, 0.5}, {id_of(1), 2.0}}, 2);
  expect_hits(merged, {{Y, 3.0}, {id_of(1), 2.0}});
  expect_hits(merge_hits({{X, 1.0}, {Y, 3.0}, {X, 2.0}}, std::nullopt), {{Y, 3.0}, {X, 2.0}});
}

// Scores are sums in ascending term order starting from 0, so the score of
// "s t" is exactly score(s) + score(t) for s < t, whichever accumulator the
// number of postings selects (rare terms and common terms).
TEST(Bm25, ScoresAreExactSumsOfTermScores) {
  std::mt19937_64 rng(11);
  std::vector<TextDocument> docs(400);
  for (size_t d = 0; d < docs.size(); ++d) {
    docs[d].node_id = id_of(static_cast<uint8_t>(d));
    docs[d].node_id.bytes[0] = static_cast<uint8_t>(d >> 8);
    const size_t n = 1 + rng() % 30;
    for (size_t i = 0; i < n; ++i) {
      // Word w occurs with a probability falling as 1 / (w + 1).
      const uint64_t w = (rng() % 200) * (rng() % 200) / 200;
      docs[d].text += "w" + std::to_string(w) + " ";
    }
  }
  const TextIndex index = index_of(docs);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"w0", "w1"}, {"w0", "w150"}, {"w120", "w199"}, {"w17", "w3"}, {"w2", "w77"}};
  for (const auto& [s, t] : pairs) {
    std::map<NodeId, double> one, two;
    for (const auto& h : search(index, s)) one[h.node_id] += h.score;
    for (const auto& h : search(index, t)) one[h.node_id] += h.score;
    for (const auto& h : search(index, s + " " + t)) two[h.node_id] = h.score;
    ASSERT_FALSE(two.empty()) << s << " " << t;
    EXPECT_EQ(one, two) << s << " " << t;
  }
}


// A plain reading of the ranking's steps: every document scored into a map
// in ascending term order, all hits sorted, cut to k, merged by node id,
// sorted and cut again.
std::vector<TextHit> reference_rank(const TextIndex& index, const TextQuery& parsed,
                                    std::optional<uint64_t> limit) {
  const double n = static_cast<double>(index.doc_count());
  std::map<uint32_t, double> scores;
  for (std::string_view t : term_set(index, parsed)) {
    const auto list = index.find(t);
    if (!list) continue;
    const double term_idf = idf(n, static_cast<double>(list->size()));
    for (const TextPosting& p : *list) {
      scores[p.doc] += term_score(p.tf, term_idf, index.doc_length(p.doc), average_length(index));
    }
  }
  std::vector<TextHit> want;
  for (const auto& [d, score] : scores) want.push_back({index.node_id(d), score});
  sort_hits(want);
  if (limit && want.size() > *limit) want.resize(*limit);
  return merge_hits(want, limit);
}

// The ranking against the reference. Random corpora with rare and common words
// (both accumulators), some documents sharing a node id, and random limits.
TEST(Bm25, RandomCorporaMatchTheReferenceRanking) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<TextDocument> docs(1 + rng() % 300);
    for (size_t d = 0; d < docs.size(); ++d) {
      const size_t id = rng() % 5 == 0 ? rng() % (d + 1) : d;  // some ids repeat
      docs[d].node_id = id_of(static_cast<uint8_t>(id));
      docs[d].node_id.bytes[0] = static_cast<uint8_t>(id >> 8);
      const size_t n = 1 + rng() % 12;
      for (size_t i = 0; i < n; ++i) docs[d].text += "w" + std::to_string((rng() % 60) * (rng() % 60) / 60) + " ";
    }
    const TextIndex index = index_of(docs);
    for (int q = 0; q < 8; ++q) {
      std::string query;
      for (size_t i = 0; i < 1 + rng() % 3; ++i) query += "w" + std::to_string(rng() % 70) + " ";
      const std::optional<uint64_t> limit =
          rng() % 4 == 0 ? std::nullopt : std::optional<uint64_t>(rng() % 15);
      const TextQuery parsed = text::query_terms(query);

      ASSERT_EQ(rank(index, parsed, limit).value(), reference_rank(index, parsed, limit)) << query;
    }
  }
}

TEST(Bm25, DocumentOrderFigures) {
  struct Case {
    std::vector<TextDocument> docs;
    bool ascending;
    uint32_t shortest;
  };
  const std::vector<Case> cases = {
      {{{X, "a b c"}}, true, 3},
      {{{X, "a b c"}, {Y, "a"}, {id_of(0x30), "b b"}}, true, 1},
      {{{X, "a"}, {X, "a b"}, {Y, "c d e"}}, true, 1},  // a shared id
      {{{Y, "a b"}, {X, "a b c"}}, false, 2},
      {{{X, "a b"}, {id_of(0x30), "a b"}, {Y, "a b"}}, false, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const TextIndex index = index_of(cases[i].docs);
    EXPECT_EQ(index.ids_ascending(), cases[i].ascending) << i;
    EXPECT_EQ(index.shortest_doc_length(), cases[i].shortest) << i;
  }
}

// One-term queries, where postings that cannot enter the top k are passed
// without their lengths and, with ids in document order, ties at the cut
// without their ids: short documents of few lengths (scores tie often),
// repeated words (tf above 1), lists long enough for the score table, ids
// ascending (some shared by neighbours) or not, against the reference.
TEST(Bm25, OneTermTopKMatchesTheReferenceRanking) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const bool ascending = round % 4 != 3;
    std::vector<TextDocument> docs(1 + rng() % (round % 5 == 0 ? 3000 : 200));
    uint64_t next = rng() % 1000;
    for (size_t d = 0; d < docs.size(); ++d) {
      if (!ascending) next = rng() % 100000;
      else if (d > 0 && rng() % 8 != 0) next += 1 + rng() % 3;  // else the id of the one before
      for (int b = 0; b < 8; ++b) docs[d].node_id.bytes[15 - b] = static_cast<uint8_t>(next >> (8 * b));
      const size_t n = 2 + rng() % 4;
      for (size_t i = 0; i < n; ++i) docs[d].text += "w" + std::to_string((rng() % 12) * (rng() % 12) / 12) + " ";
    }
    const TextIndex index = index_of(docs);
    if (docs.size() > 20) EXPECT_EQ(index.ids_ascending(), ascending);
    for (int q = 0; q < 12; ++q) {
      const std::string query = "w" + std::to_string(rng() % 13);
      const std::optional<uint64_t> limit =
          rng() % 6 == 0 ? std::nullopt : std::optional<uint64_t>(rng() % 25);
      const TextQuery parsed = text::query_terms(query);
      ASSERT_EQ(rank(index, parsed, limit).value(), reference_rank(index, parsed, limit)) << query;
    }
  }
}

}  // namespace
}  // namespace korvel::bm25
