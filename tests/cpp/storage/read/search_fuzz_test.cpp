// Randomised searches over random namespaces: flushed nodes, an index built
// over them, then random unflushed writes (committed or staged, puts and
// tombstones, of the index label or not). BM25 answers must equal a
// reference BM25 written here from the definition, and the search must
// decline exactly when an unflushed write could change its answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "korvel/storage/read/search_sidecar.h"
#include "korvel/storage/sst/text/tokenize.h"
#include "storage/read/search_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SearchStore;

// Words with common beginnings, such as banana, band and bandit, let one prefix query expand to
// several terms. Capitals, digits and non-ASCII letters bring the tokenizer's handling of them
// into play.
const std::vector<std::string> kWords = {"apple", "apricot", "banana", "band", "bandit", "cherry",
                                         "date",  "fig",     "grape",  "kiwi", "lemon",  "lime",
                                         "Mango", "ÄPFEL",   "東京都",   "x1",   "x2"};

struct Doc {
  NodeId id;
  std::string text;
};

// BM25 from its definition over the documents the index holds.
std::vector<TextHit> reference_bm25(const std::vector<Doc>& docs, const TextQuery& q,
                                    std::optional<uint64_t> k) {
  // Runs parallel to docs: tokens[d] belongs to docs[d]. The filter and the score map below hold
  // these positions, and node ids come back only when hits are built.
  std::vector<std::vector<std::string>> tokens;
  std::set<std::string> vocabulary;
  double total = 0;
  for (const Doc& d : docs) {
    tokens.push_back(text::tokenize(d.text));
    total += static_cast<double>(tokens.back().size());
    vocabulary.insert(tokens.back().begin(), tokens.back().end());
  }
  const double n = static_cast<double>(docs.size());
  // Texts may be empty, so the average can fall below one token; it is then raised to 1. Three
  // documents with one token in total average 1/3, and the floor makes dl / avgdl for the
  // one-token document 1 instead of 3.
  const double avgdl = n > 0 ? std::max(total / n, 1.0) : 1.0;

  // A set, so a term that the query repeats, or names both as a word and inside a phrase, adds to
  // the score once.
  std::set<std::string> terms(q.terms.begin(), q.terms.end());
  for (const auto& phrase : q.phrases) terms.insert(phrase.begin(), phrase.end());
  for (const std::string& prefix : q.prefixes) {
    size_t taken = 0;
    // The vocabulary is sorted, so terms sharing the prefix lie side by side from lower_bound on
    // and the first mismatch ends the walk. At most 64 terms are taken in that order, and one that
    // is already in the set still uses up a place.
    for (auto it = vocabulary.lower_bound(prefix); it != vocabulary.end() && taken < 64; ++it) {
      if (it->compare(0, prefix.size(), prefix) != 0) break;
      terms.insert(*it);
      ++taken;
    }
  }

  // No value means the query has no phrase and every document may score; an empty set means that
  // phrases were given and no document holds them all.
  std::optional<std::set<size_t>> filter;
  for (const auto& phrase : q.phrases) {
    std::set<size_t> match;
    for (size_t d = 0; d < docs.size(); ++d) {
      const auto& t = tokens[d];
      // Adding on the left side keeps the unsigned comparison right for a document shorter than
      // the phrase, where t.size() - phrase.size() would wrap around.
      for (size_t p = 0; p + phrase.size() <= t.size() && !match.contains(d); ++p) {
        if (std::equal(phrase.begin(), phrase.end(), t.begin() + static_cast<ptrdiff_t>(p))) match.insert(d);
      }
    }
    if (!filter) {
      filter = match;
    } else {
      std::set<size_t> both;
      std::set_intersection(filter->begin(), filter->end(), match.begin(), match.end(),
                            std::inserter(both, both.end()));
      filter = both;
    }
    if (filter->empty()) break;
  }
  if (filter && filter->empty()) return {};

  std::map<size_t, double> score;
  for (const std::string& term : terms) {
    // Counts documents, not occurrences, and includes those the phrase filter rejects: a phrase
    // narrows the hits but leaves the weight of a term alone.
    double df = 0;
    for (const auto& t : tokens) df += std::count(t.begin(), t.end(), term) > 0 ? 1 : 0;
    if (df == 0) continue;
    // The 1.0 inside the logarithm keeps the weight positive even for a term found in every
    // document: with n = 4 and df = 4 it is ln(0.5 / 4.5 + 1), about 0.105.
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    for (size_t d = 0; d < docs.size(); ++d) {
      const double tf = static_cast<double>(std::count(tokens[d].begin(), tokens[d].end(), term));
      if (tf == 0 || (filter && !filter->contains(d))) continue;
      const double dl = static_cast<double>(tokens[d].size());
      score.try_emplace(d, 0.0);
      // BM25 with k1 = 1.5 and b = 0.75, where 2.5 is k1 + 1. For tf = 1 and a document of average
      // length the divisor is (0.75 + 0.25) * 1.5 + 1 = 2.5, so the term adds exactly its idf. The
      // test compares scores with ==, so regrouping this expression or adding terms in another
      // order may break it through rounding alone.
      score[d] += ((tf * 2.5) * idf) / ((((dl / avgdl) * 0.75) + 0.25) * 1.5 + tf);
    }
  }
  std::vector<TextHit> hits;
  for (const auto& [d, s] : score) hits.push_back({docs[d].id, s});
  // Equal scores are ordered by ascending node id, which leaves just one valid order and so one
  // valid cut at k.
  std::sort(hits.begin(), hits.end(), [](const TextHit& a, const TextHit& b) {
    return a.score != b.score ? a.score > b.score : a.node_id < b.node_id;
  });
  if (k && hits.size() > *k) hits.resize(*k);
  return hits;
}

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> len(0, 8), word(0, kWords.size() - 1);
  std::string text;
  // Zero to eight words, so a text can be empty; about one word in four is followed by a comma.
  for (size_t i = len(rng); i > 0; --i) text += kWords[word(rng)] + (rng() % 4 == 0 ? ", " : " ");
  return text;
}

std::string random_query(std::mt19937& rng, const std::vector<Doc>& docs) {
  std::uniform_int_distribution<size_t> word(0, kWords.size() - 1);
  std::string q;
  for (int i = rng() % 3; i > 0; --i) q += kWords[word(rng)] + " ";
  if (rng() % 3 == 0 && !docs.empty()) {
    // A phrase cut from a document, so that phrases do match.
    const auto tokens = text::tokenize(docs[rng() % docs.size()].text);
    if (!tokens.empty()) {
      const size_t at = rng() % tokens.size();
      // Two neighbouring tokens, or a single one when the cut starts at the last token of the
      // text.
      q += "\"" + tokens[at] + (at + 1 < tokens.size() ? " " + tokens[at + 1] : "") + "\" ";
    }
  }
  // The cut counts bytes, not characters, so it can end inside a multi-byte letter and hand the
  // query parser an incomplete sequence.
  if (rng() % 3 == 0) q += kWords[word(rng)].substr(0, 1 + rng() % 3) + "* ";
  return q;
}

TEST(SearchRandom, Bm25ByIndexEqualsTheDefinitionOrDeclines) {
  std::mt19937 rng(20261213);
  // How many answers were compared, and how many held hits: a run that
  // compares nothing proves nothing.
  size_t compared = 0, with_hits = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    SearchStore db(Backend::Memory);
    const TextIndexDescriptor def = TextIndexDescriptor::make("t", "Doc", {"body", "title"});
    std::vector<Doc> docs;
    const uint64_t count = 1 + rng() % 40;
    for (uint64_t i = 1; i <= count; ++i) {
      // About one node in five gets the other label. It stays out of docs, yet later writes may
      // hit it without touching the index.
      const bool is_doc = rng() % 5 != 0;
      const std::string body = random_text(rng);
      PropertyMap props = {{"body", body}};
      if (rng() % 2 == 0) props.emplace("title", random_text(rng));
      if (rng() % 7 == 0) props["body"] = int64_t{5};  // not a string: no text
      ASSERT_TRUE(db.session().upsert_node(is_doc ? "Doc" : "Other", node_n(i), node_record(props)));
      if (!is_doc) continue;
      std::string doc_text;
      for (const char* p : {"body", "title"}) {
        auto it = props.find(p);
        if (it == props.end() || !std::holds_alternative<std::string>(it->second.v)) continue;
        if (!doc_text.empty()) doc_text += " ";
        doc_text += std::get<std::string>(it->second.v);
      }
      // One string property is enough to make a document, even if its text is empty: such a
      // document still counts in n and lowers the average length.
      if (props.contains("title") || std::holds_alternative<std::string>(props["body"].v)) {
        docs.push_back({node_n(i), doc_text});
      }
    }
    ASSERT_TRUE(db.session().commit_batch());
    db.flush_nodes("");
    if (docs.empty()) continue;
    std::vector<TextDocument> build;
    for (const Doc& d : docs) build.push_back({d.id, d.text});
    db.add_text_index(def, build);
    std::set<NodeId> indexed;
    for (const Doc& d : docs) indexed.insert(d.id);

    // Unflushed writes; a labelled put or any write to an indexed node makes
    // the index untrustworthy.
    bool trusted = true;
    const int writes = rng() % 4;
    for (int w = 0; w < writes; ++w) {
      // Up to five ids lie past the flushed nodes, so some writes concern nodes that the index
      // cannot know.
      const NodeId id = node_n(1 + rng() % (count + 5));
      switch (rng() % 3) {
        case 0:
          ASSERT_TRUE(db.session().tombstone_node(id));
          if (indexed.contains(id)) trusted = false;
          break;
        case 1:
          ASSERT_TRUE(db.session().upsert_node("Doc", id, node_record({{"body", "new"}})));
          trusted = false;
          break;
        // A put replaces the labels, so an indexed node drops out of Doc here; for any other node
        // nothing the index covers has changed.
        default:
          ASSERT_TRUE(db.session().upsert_node("Other", id, node_record({{"body", "new"}})));
          if (indexed.contains(id)) trusted = false;
      }
      if (rng() % 2 == 0) {
        ASSERT_TRUE(db.session().commit_batch());
      }
    }

    for (int qi = 0; qi < 8; ++qi) {
      const std::string text = random_query(rng, docs);
      SCOPED_TRACE(text);
      const TextQuery q = text::query_terms(text);
      const std::optional<uint64_t> k = rng() % 2 ? std::optional<uint64_t>(rng() % 6) : std::nullopt;
      auto hits = TextIndex::search(db.session().snapshot_with_staged(), "t", "Doc", q, k);
      ASSERT_TRUE(hits) << hits.error().to_string();
      // The outer result reports failure, the inner optional a declined search. Equality checks
      // both directions: no answer from an outdated index, and no needless refusal while the index
      // still holds.
      ASSERT_EQ(hits->has_value(), trusted);
      if (!trusted) continue;
      const std::vector<TextHit> want = reference_bm25(docs, q, k);
      ++compared;
      with_hits += want.empty() ? 0 : 1;
      ASSERT_EQ((*hits)->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((**hits)[i].node_id, want[i].node_id);
        EXPECT_EQ((**hits)[i].score, want[i].score);
      }
    }
  }
  EXPECT_GT(compared, 40u) << with_hits;
  EXPECT_GT(with_hits, 20u);
}

}  // namespace
}  // namespace korvel
