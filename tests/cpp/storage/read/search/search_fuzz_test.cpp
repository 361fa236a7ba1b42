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

#include "korvel/core/quantize.h"
#include "korvel/query/exec/vector_index_search.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/storage/read/search/search_sidecar.h"
#include "korvel/storage/sst/text/tokenize.h"
#include "storage/read/search/search_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SearchStore;

// Shared beginnings such as "banana", "band" and "bandit" give prefix queries several matches,
// while capitals and non-ASCII words exercise the tokenizer.
const std::vector<std::string> kWords = {"apple", "apricot", "banana", "band", "bandit", "cherry",
                                         "date",  "fig",     "grape",  "kiwi", "lemon",  "lime",
                                         "Mango", "ÄPFEL",   "東京都",   "x1",   "x2"};

// A predicate parsed from `RETURN <text>`, kept with its query.
struct Predicate {
  cypher::Query query;
  explicit Predicate(const std::string& text) : query(*cypher::parse_query("RETURN " + text)) {}
  // The pointer leads into `query`, so the Predicate must outlive each request that holds it.
  const cypher::Expr* expr() const {
    return &std::get<cypher::ReturnClause>(query.statement.clauses.at(0).value).items.at(0).expr;
  }
};

struct Doc {
  NodeId id;
  std::string text;
};

// BM25 from its definition over the documents the index holds.
std::vector<TextHit> reference_bm25(const std::vector<Doc>& docs, const TextQuery& q,
                                    std::optional<uint64_t> k) {
  // Documents are split by the library's own tokenizer, so this reference checks matching, scoring
  // and order, but not tokenization.
  std::vector<std::vector<std::string>> tokens;
  std::set<std::string> vocabulary;
  double total = 0;
  for (const Doc& d : docs) {
    tokens.push_back(text::tokenize(d.text));
    total += static_cast<double>(tokens.back().size());
    vocabulary.insert(tokens.back().begin(), tokens.back().end());
  }
  const double n = static_cast<double>(docs.size());
  // The floor of 1 keeps the later division by avgdl defined when all documents are empty. Three
  // tokens over six documents give 0.5, which is raised to 1.
  const double avgdl = n > 0 ? std::max(total / n, 1.0) : 1.0;

  // A set, so a word repeated in the query scores once. Phrase words are scored as ordinary terms
  // too, besides filtering the documents below.
  std::set<std::string> terms(q.terms.begin(), q.terms.end());
  for (const auto& phrase : q.phrases) terms.insert(phrase.begin(), phrase.end());
  for (const std::string& prefix : q.prefixes) {
    size_t taken = 0;
    // The vocabulary is sorted, so words with the same prefix are neighbours: "ban" starts at
    // "banana" and goes on through "band" and "bandit" until the first word that does not match.
    // Each prefix adds at most the first 64 words in that order.
    for (auto it = vocabulary.lower_bound(prefix); it != vocabulary.end() && taken < 64; ++it) {
      if (it->compare(0, prefix.size(), prefix) != 0) break;
      terms.insert(*it);
      ++taken;
    }
  }

  // Unset means no phrase was given and all documents qualify; an empty set means that no document
  // holds all the phrases.
  std::optional<std::set<size_t>> filter;
  for (const auto& phrase : q.phrases) {
    std::set<size_t> match;
    for (size_t d = 0; d < docs.size(); ++d) {
      const auto& t = tokens[d];
      // Adding on the left avoids unsigned wrap-around when the phrase is longer than the
      // document. With three tokens and a phrase of two, p takes 0 and 1.
      for (size_t p = 0; p + phrase.size() <= t.size() && !match.contains(d); ++p) {
        if (std::equal(phrase.begin(), phrase.end(), t.begin() + static_cast<ptrdiff_t>(p))) match.insert(d);
      }
    }
    if (!filter) {
      filter = match;
    } else {
      // The intersection goes into a separate set because set_intersection must not write into its
      // own inputs.
      std::set<size_t> both;
      std::set_intersection(filter->begin(), filter->end(), match.begin(), match.end(),
                            std::inserter(both, both.end()));
      filter = both;
    }
    if (filter->empty()) break;
  }
  if (filter && filter->empty()) return {};

  std::map<size_t, double> score;
  // Terms are added in sorted order. The test compares scores exactly, and a floating-point sum
  // can change with the order of its additions.
  for (const std::string& term : terms) {
    double df = 0;
    // Counts documents over the whole index, also those a phrase filters out, so a phrase does not
    // change the weight of a term.
    for (const auto& t : tokens) df += std::count(t.begin(), t.end(), term) > 0 ? 1 : 0;
    if (df == 0) continue;
    // Adding 1 inside the logarithm keeps the weight positive even for a term in each document:
    // with n = 4 and df = 4 it is log(0.5 / 4.5 + 1), about 0.105.
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    for (size_t d = 0; d < docs.size(); ++d) {
      const double tf = static_cast<double>(std::count(tokens[d].begin(), tokens[d].end(), term));
      // A document without the term gets no entry, so the result lists only documents that hold at
      // least one term.
      if (tf == 0 || (filter && !filter->contains(d))) continue;
      const double dl = static_cast<double>(tokens[d].size());
      score.try_emplace(d, 0.0);
      // BM25 with k1 = 1.5 and b = 0.75. For tf = 2 in a document of average length this is 2 *
      // 2.5 / (1.5 + 2), about 1.43 times idf. Regrouping the operations may change the last bits
      // and break the exact comparison.
      score[d] += ((tf * 2.5) * idf) / ((((dl / avgdl) * 0.75) + 0.25) * 1.5 + tf);
    }
  }
  std::vector<TextHit> hits;
  for (const auto& [d, s] : score) hits.push_back({docs[d].id, s});
  std::sort(hits.begin(), hits.end(), [](const TextHit& a, const TextHit& b) {
    // Equal scores are ordered by the smaller node id, so there is one right order to compare
    // position by position.
    return a.score != b.score ? a.score > b.score : a.node_id < b.node_id;
  });
  // A k of 0 leaves no hits, while an unset k keeps them all.
  if (k && hits.size() > *k) hits.resize(*k);
  return hits;
}

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<size_t> len(0, 8), word(0, kWords.size() - 1);
  std::string text;
  // Zero words are possible, so empty documents occur as well.
  for (size_t i = len(rng); i > 0; --i) text += kWords[word(rng)] + (rng() % 4 == 0 ? ", " : " ");
  return text;
}

std::string random_query(std::mt19937& rng, const std::vector<Doc>& docs) {
  std::uniform_int_distribution<size_t> word(0, kWords.size() - 1);
  std::string q;
  // Words, phrase and prefix are each optional, so the query may also be an empty string.
  for (int i = rng() % 3; i > 0; --i) q += kWords[word(rng)] + " ";
  if (rng() % 3 == 0 && !docs.empty()) {
    // A phrase cut from a document, so that phrases do match.
    const auto tokens = text::tokenize(docs[rng() % docs.size()].text);
    if (!tokens.empty()) {
      const size_t at = rng() % tokens.size();
      // Takes two neighbouring tokens, or one if the pick is the last token of the document.
      q += "\"" + tokens[at] + (at + 1 < tokens.size() ? " " + tokens[at + 1] : "") + "\" ";
    }
  }
  // Keeps one to three bytes of the word; "grape" cut to two becomes "gr*".
  if (rng() % 3 == 0) q += kWords[word(rng)].substr(0, 1 + rng() % 3) + "* ";
  return q;
}

TEST(SearchRandom, Bm25ByIndexEqualsTheDefinitionOrDeclines) {
  // One generator drives all rounds, so an added or removed draw changes all the data after it.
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
      const bool is_doc = rng() % 5 != 0;
      const std::string body = random_text(rng);
      PropertyMap props = {{"body", body}};
      if (rng() % 2 == 0) props.emplace("title", random_text(rng));
      if (rng() % 7 == 0) props["body"] = int64_t{5};  // not a string: no text
      ASSERT_TRUE(db.session().upsert_node(is_doc ? "Doc" : "Other", node_n(i), node_record(props)));
      if (!is_doc) continue;
      std::string doc_text;
      // Joins the string properties in the order the index definition names them. A body of 5 with
      // title "fig" gives just "fig", and an empty body adds no leading space.
      for (const char* p : {"body", "title"}) {
        auto it = props.find(p);
        if (it == props.end() || !std::holds_alternative<std::string>(it->second.v)) continue;
        if (!doc_text.empty()) doc_text += " ";
        doc_text += std::get<std::string>(it->second.v);
      }
      // A node belongs to the index if at least one property is a string, even an empty one; such
      // a document still counts in n and in the average length.
      if (props.contains("title") || std::holds_alternative<std::string>(props["body"].v)) {
        docs.push_back({node_n(i), doc_text});
      }
    }
    ASSERT_TRUE(db.session().commit_batch());
    // Must come before add_text_index, which takes the LSN the index covers from the node SSTs
    // listed by then.
    db.flush_nodes("");
    // The fixture expects the build to yield an index, so a round without documents is skipped.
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
      // Reaches up to five ids past the flushed ones, so some writes hit nodes the index has never
      // seen.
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
        default:
          ASSERT_TRUE(db.session().upsert_node("Other", id, node_record({{"body", "new"}})));
          // Moving an indexed node to another label makes the index return a node that no longer
          // belongs to it; for a node that was not indexed nothing changes.
          if (indexed.contains(id)) trusted = false;
      }
      // Writes after the last commit stay staged, and the snapshot below sees them together with
      // the committed ones.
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
      // Checks both directions: answering from an outdated index fails, and so does declining when
      // the index is still right.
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

// The current state of one node, as the test wrote it.
struct Model {
  // A default Model stands for a node that is deleted or was never written.
  bool live = false;
  bool labelled = false;
  std::optional<PropertyValue> v;
  int64_t i = 0;
};

std::vector<float> floats_of(const PropertyValue& v) {
  if (const auto* f = std::get_if<std::vector<float>>(&v.v)) return *f;
  const auto& q = std::get<VecI8>(v.v);
  std::vector<float> out;
  // Int8 values are scored as they decode, not as the floats they came from: code -3 with scale
  // 0.5 is -1.5.
  for (int8_t c : q.codes) out.push_back(static_cast<float>(c) * q.scale);
  return out;
}

// The score by definition, in double precision; none when not comparable.
std::optional<double> score_of(VectorMetric m, const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0, d2 = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
    d2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  }
  if (m == VectorMetric::Dot) return dot;
  if (m == VectorMetric::Euclidean) return std::sqrt(d2);
  // Cosine has no value for a zero vector; the caller leaves such a node out of the expected rows.
  if (na == 0 || nb == 0) return std::nullopt;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

TEST(SearchRandom, VectorRowsScoreCurrentVectorsBestFirst) {
  constexpr uint32_t kDim = 4;
  std::mt19937 rng(777);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  auto random_vector = [&] {
    std::vector<float> v(kDim);
    for (float& x : v) x = u(rng);
    return v;
  };
  auto random_value = [&](bool int8) {
    const std::vector<float> v = random_vector();
    // An int8 index gets only quantized values. In a float index about one value in four is
    // quantized as well, so both forms meet in one search.
    return int8 || rng() % 4 == 0 ? PropertyValue(quantize_int8(v)) : PropertyValue(v);
  };
  // Lives outside the loops because requests keep a pointer into it.
  const Predicate every_third("n.i % 3 = 0");
  size_t answered = 0, rows_seen = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const VectorMetric metric = static_cast<VectorMetric>(rng() % 3);
    // Quantized indexes are tried with cosine only.
    const bool int8 = metric == VectorMetric::Cosine && rng() % 2 == 0;
    SearchStore db(Backend::Memory);
    const uint64_t n = 8 + rng() % 50;
    std::map<uint64_t, Model> model;
    std::vector<VectorEntry> entries;
    for (uint64_t id = 1; id <= n; ++id) {
      Model m{true, rng() % 8 != 0, random_value(int8), int64_t(id)};
      // Some nodes have no vector: they are flushed as rows but must not appear in the index
      // entries or the results.
      if (rng() % 10 == 0) m.v.reset();
      PropertyMap props = {{"i", m.i}};
      if (m.v) props.emplace("v", *m.v);
      ASSERT_TRUE(db.session().upsert_node(m.labelled ? "Doc" : "Other", node_n(id), node_record(props)));
      if (m.labelled && m.v) entries.push_back({node_n(id), floats_of(*m.v)});
      model[id] = m;
    }
    ASSERT_TRUE(db.session().commit_batch());
    db.flush_nodes("");
    if (entries.size() < 2) continue;
    db.add_vector_index(VectorIndexDescriptor{"emb", "Doc", "v", kDim, metric, 8, 16, 1.2f,
                                              int8 ? VectorQuantization::Int8 : VectorQuantization::None},
                        entries);

    // Unflushed writes, some committed, the rest staged.
    for (int w = rng() % 12; w > 0; --w) {
      const uint64_t id = 1 + rng() % (n + 4);
      // Creates a dead entry if the id is new. Each case below then changes the model together
      // with the session, so the model holds the newest state.
      Model& m = model[id];
      switch (rng() % 4) {
        case 0:
          ASSERT_TRUE(db.session().tombstone_node(node_n(id)));
          m = Model{};
          break;
        case 1:
          m = Model{true, false, random_value(int8), int64_t(id)};
          ASSERT_TRUE(db.session().upsert_node("Other", node_n(id), node_record({{"i", m.i}, {"v", *m.v}})));
          break;
        default:
          m = Model{true, true, random_value(int8), int64_t(id)};
          ASSERT_TRUE(db.session().upsert_node("Doc", node_n(id), node_record({{"i", m.i}, {"v", *m.v}})));
      }
      if (rng() % 3 == 0) {
        ASSERT_TRUE(db.session().commit_batch());
      }
    }
    const Snapshot snap = db.session().snapshot_with_staged();

    const QueryParams params;
    for (int qi = 0; qi < 6; ++qi) {
      const RuntimeValue query(random_vector());
      const std::vector<float> q = *query.get_if<std::vector<float>>();
      const bool filtered = rng() % 2 == 0;
      VectorSearchRequest r;
      r.node_binding = "n";
      r.label = "Doc";
      r.property = "v";
      r.query = &query;
      r.score_binding = "score";
      r.params = &params;
      // Includes 0, for which no rows are expected.
      r.k = rng() % 12;
      r.metric = metric;
      if (rng() % 2) r.ef = 1 + rng() % 100;
      if (filtered) r.predicate = every_third.expr();
      auto out = vector_index_search(snap, r);
      ASSERT_TRUE(out) << out.error().to_string();
      // Every node is readable, and small graphs are searched whole.
      ASSERT_FALSE(out->declined());
      ++answered;

      std::vector<std::pair<double, uint64_t>> want;
      for (const auto& [id, m] : model) {
        if (!m.live || !m.labelled || !m.v || (filtered && m.i % 3 != 0)) continue;
        if (auto s = score_of(metric, floats_of(*m.v), q)) want.emplace_back(*s, id);
      }
      // Euclidean is a distance, so the smallest comes first; for the other metrics the largest
      // does.
      const bool higher = metric != VectorMetric::Euclidean;
      std::sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
        return higher ? a.first > b.first : a.first < b.first;
      });
      if (want.size() > r.k) want.resize(r.k);

      ASSERT_EQ(out->rows->size(), want.size());
      std::optional<double> last;
      for (size_t i = 0; i < want.size(); ++i) {
        const Row& row = (*out->rows)[i];
        const NodeValue& node = *row.at("n").get_if<NodeValue>();
        // Ids stay at or below 61 here, so the last byte holds the whole number.
        const uint64_t id = node.id.bytes[15];
        const Model& m = model.at(id);
        // A row for a node since deleted, relabelled or left without a vector would mean the
        // search trusted an outdated index entry.
        ASSERT_TRUE(m.live && m.labelled && m.v);
        if (filtered) {
          EXPECT_EQ(m.i % 3, 0);
        }
        const double score = *row.at("score").get_if<double>();
        // Scored against the current vector, so a score from an overwritten one shows. The
        // tolerance allows for rounding, as the reference computes in double.
        EXPECT_NEAR(score, *score_of(metric, floats_of(*m.v), q), 1e-5);
        if (last) {
          EXPECT_TRUE(higher ? score <= *last : score >= *last);
        }
        last = score;
        // Ranks agree unless two scores are all but equal.
        if (id != want[i].second) {
          EXPECT_NEAR(score, want[i].first, 1e-5);
        }
        ++rows_seen;
      }
    }
  }
  // Guards against a run that skips most rounds or finds next to nothing: at most 16 * 6 = 96
  // searches are possible.
  EXPECT_GT(answered, 50u);
  EXPECT_GT(rows_seen, 200u);
}

}  // namespace
}  // namespace korvel
