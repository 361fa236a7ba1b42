// Full-text and vector-graph objects damaged in storage: random bit flips,
// byte overwrites and truncations of a stored object. Under a descriptor
// that records the object's digest, a search answers as the intact object
// does or declines (the caller scans); never another answer. Under a
// descriptor without one (an object written before digests were recorded)
// the damaged bytes reach the decoders, which must fail cleanly or give a
// graph or index that searches can walk: no crash, no runaway allocation.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvel/query/exec/vector_index_search.h"
#include "korvel/storage/sst/text/tokenize.h"
#include "storage/read/search/search_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::Digest;
using testing::node_n;
using testing::node_record;
using testing::search_cache;
using testing::SearchStore;

constexpr uint32_t kDim = 4;
const std::vector<std::string> kWords = {"apple", "pear", "plum", "fig", "kiwi", "lime", "東京都"};

std::string damaged(std::string object, std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
    case 1: {
      const size_t at = rng() % object.size();
      object[at] = static_cast<char>(object[at] ^ (1u << (rng() % 8)));
      break;
    }
    case 2:
      object[rng() % object.size()] = static_cast<char>(rng());
      break;
    default:
      object.resize(rng() % object.size());
  }
  return object;
}

std::string bytes_text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

using TextAnswer = std::optional<std::vector<TextHit>>;

TextAnswer text_search(const Snapshot& snap, const std::string& query) {
  auto hits = TextIndex::search(snap, "t", "Doc", text::query_terms(query), 5);
  EXPECT_TRUE(hits) << hits.error().to_string();
  return hits ? *hits : TextAnswer();
}

// The documents as flushed `Doc` nodes with the full-text index `t` over
// `body` added under `digest`; `intact` gets each query's answer from the
// intact index, every one an answer.
void index_docs(SearchStore& db, const std::vector<TextDocument>& docs, Digest digest,
                const std::vector<std::string>& queries, SstDescriptor& d, std::vector<TextAnswer>& intact) {
  for (const TextDocument& doc : docs)
    ASSERT_TRUE(db.session().upsert_node("Doc", doc.node_id, node_record({{"body", doc.text}})));
  ASSERT_TRUE(db.session().commit_batch());
  db.flush_nodes("Doc");
  d = db.add_text_index(TextIndexDescriptor::make("t", "Doc", {"body"}), docs, true, digest);
  intact.clear();
  for (const auto& q : queries) {
    intact.push_back(text_search(db.snapshot(), q));
    ASSERT_TRUE(intact.back());
  }
}

bool same_hits(const std::vector<TextHit>& a, const std::vector<TextHit>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].node_id != b[i].node_id || a[i].score != b[i].score) return false;
  }
  return true;
}

TEST(SearchIndexDamageFuzz, DamagedTextIndexAnswersAsIntactOrDeclines) {
  std::mt19937 rng(20261214);
  size_t declined = 0, checked = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // A local store's object is mapped and, with part digests, checked by
    // the open itself.
    for (auto [backend, digest] :
         {std::pair{Backend::Memory, Digest::Parts}, std::pair{Backend::Memory, Digest::Whole},
          std::pair{Backend::Memory, Digest::None}, std::pair{Backend::Local, Digest::Parts},
          std::pair{Backend::Local, Digest::Whole}}) {
      SearchStore db(backend);
      std::vector<TextDocument> docs;
      for (uint64_t i = 1; i <= 3 + rng() % 20; ++i) {
        std::string text;
        for (size_t w = 1 + rng() % 6; w > 0; --w) text += kWords[rng() % kWords.size()] + " ";
        docs.push_back({node_n(i), text});
      }
      const std::vector<std::string> queries = {"apple kiwi", "\"pear plum\"", "l*", "東京"};
      SstDescriptor d;
      std::vector<TextAnswer> intact;
      ASSERT_NO_FATAL_FAILURE(index_docs(db, docs, digest, queries, d, intact));
      auto built = TextIndex::build(docs);
      ASSERT_TRUE(built && *built);
      const std::string object = bytes_text((*built)->object);
      for (int m = 0; m < 40; ++m) {
        const std::string bad = damaged(object, rng);
        db.put_object(d.path, Bytes(bad));
        // Straight through the decoder as well: it fails or gives an index.
        (void)TextIndex::decode(std::span(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
        for (size_t qi = 0; qi < queries.size(); ++qi) {
          for (auto cache : {std::shared_ptr<CacheSet>(), search_cache(1 << 22)}) {
            const TextAnswer got = text_search(db.snapshot(cache), queries[qi]);
            if (digest == Digest::None) continue;
            ++checked;
            if (!got) {
              ++declined;
              continue;
            }
            EXPECT_TRUE(same_hits(*got, *intact[qi])) << "query " << queries[qi];
          }
        }
      }
      // An object without a digest still answers once it is intact again.
      db.put_object(d.path, (*built)->object);
      const TextAnswer again = text_search(db.snapshot(), queries[0]);
      ASSERT_TRUE(again);
      EXPECT_TRUE(same_hits(*again, *intact[0]));
    }
  }
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(declined, checked * 9 / 10);
}

// Through a term directory a search checks only the parts it reads: on a
// mapped local file damage elsewhere leaves its answer as the intact one's,
// damage where it reads declines; other stores check the whole object.
TEST(SearchIndexDamageFuzz, DamagedTextIndexThroughDirectoryAnswersAsIntactOrDeclines) {
  std::mt19937 rng(20261215);
  size_t declined = 0, answered = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    for (Backend backend : {Backend::Memory, Backend::Local}) {
      SearchStore db(backend);
      std::vector<TextDocument> docs;
      for (uint64_t i = 1; i <= 60 + rng() % 140; ++i) {
        std::string text;
        for (size_t w = 1 + rng() % 6; w > 0; --w)
          text += kWords[rng() % kWords.size()] + std::to_string(rng() % 30) + " ";
        docs.push_back({node_n(i), text});
      }
      const std::vector<std::string> queries = {"apple3 kiwi7", "\"pear1 plum2\"", "l*", "東京都5", "fig29"};
      SstDescriptor d;
      std::vector<TextAnswer> intact;
      ASSERT_NO_FATAL_FAILURE(index_docs(db, docs, Digest::Directory, queries, d, intact));
      ASSERT_TRUE(d.term_directory);
      auto built = TextIndex::build(docs);
      ASSERT_TRUE(built && *built);
      const std::string object = bytes_text((*built)->object);
      for (int m = 0; m < 30; ++m) {
        db.put_object(d.path, Bytes(damaged(object, rng)));
        for (size_t qi = 0; qi < queries.size(); ++qi) {
          const TextAnswer got = text_search(db.snapshot(search_cache(1 << 22)), queries[qi]);
          if (!got) {
            ++declined;
            continue;
          }
          ++answered;
          EXPECT_TRUE(same_hits(*got, *intact[qi])) << "query " << queries[qi];
        }
      }
    }
  }
  EXPECT_GT(declined, 100u);
  EXPECT_GT(answered, 100u);
}

struct VectorAnswer {
  bool declined = true;
  std::vector<std::pair<NodeId, double>> rows;
  friend bool operator==(const VectorAnswer&, const VectorAnswer&) = default;
};

VectorAnswer vector_search(const Snapshot& snap, const std::vector<float>& q, VectorMetric metric) {
  const RuntimeValue query(q);
  const QueryParams params;
  VectorSearchRequest r;
  r.node_binding = "n";
  r.label = "Doc";
  r.property = "v";
  r.query = &query;
  r.score_binding = "score";
  r.params = &params;
  r.k = 3;
  r.metric = metric;
  auto out = vector_index_search(snap, r);
  EXPECT_TRUE(out) << out.error().to_string();
  VectorAnswer answer;
  if (!out || out->declined()) return answer;
  answer.declined = false;
  for (const Row& row : *out->rows) {
    answer.rows.emplace_back(row.at("n").get_if<NodeValue>()->id, *row.at("score").get_if<double>());
  }
  return answer;
}

// A local store's object is searched where it lies: its own digests, checked
// as the search reaches its points, stand for the descriptor's.
class SearchIndexDamageFuzzOn : public ::testing::TestWithParam<Backend> {};

TEST_P(SearchIndexDamageFuzzOn, DamagedVectorGraphAnswersAsIntactOrDeclines) {
  const Backend backend = GetParam();
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  size_t declined = 0, checked = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const VectorMetric metric = static_cast<VectorMetric>(rng() % 3);
    const bool int8 = metric == VectorMetric::Cosine && rng() % 2 == 0;
    for (Digest digest : {Digest::Parts, Digest::Whole, Digest::None}) {
      SearchStore db(backend);
      std::vector<VectorEntry> entries;
      FilterPostings postings;
      for (uint64_t i = 1; i <= 4 + rng() % 30; ++i) {
        std::vector<float> v(kDim);
        for (float& x : v) x = u(rng);
        ASSERT_TRUE(db.session().upsert_node("Doc", node_n(i), node_record({{"v", v}})));
        entries.push_back({node_n(i), v});
      }
      ASSERT_TRUE(db.session().commit_batch());
      db.flush_nodes("Doc");
      const VectorIndexDescriptor def{"emb", "Doc", "v", kDim, metric, 8, 16, 1.2f,
                                      int8 ? VectorQuantization::Int8 : VectorQuantization::None};
      auto built = VectorGraph::build(def, entries, postings);
      ASSERT_TRUE(built && *built);
      const SstDescriptor d = db.add_vector_index(def, entries, postings, digest);
      std::vector<std::vector<float>> queries(3, std::vector<float>(kDim));
      std::vector<VectorAnswer> intact;
      for (auto& q : queries) {
        for (float& x : q) x = u(rng);
        intact.push_back(vector_search(db.snapshot(), q, metric));
        ASSERT_FALSE(intact.back().declined);
      }
      const std::string object = bytes_text((*built)->bytes);
      for (int m = 0; m < 30; ++m) {
        const std::string bad = damaged(object, rng);
        db.put_object(d.path, Bytes(bad));
        (void)VectorGraph::decode(std::span(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
        for (size_t qi = 0; qi < queries.size(); ++qi) {
          for (auto cache : {std::shared_ptr<CacheSet>(), search_cache(1 << 22)}) {
            const VectorAnswer got = vector_search(db.snapshot(cache), queries[qi], metric);
            if (digest == Digest::None) continue;
            ++checked;
            if (got.declined) {
              ++declined;
              continue;
            }
            EXPECT_EQ(got, intact[qi]);
          }
        }
      }
      db.put_object(d.path, (*built)->bytes);
      EXPECT_EQ(vector_search(db.snapshot(), queries[0], metric), intact[0]);
    }
  }
  EXPECT_GT(checked, 1000u);
  // Damage that only the in-place reader's unread padding holds leaves the
  // answer as it was.
  EXPECT_GT(declined, backend == Backend::Memory ? checked * 9 / 10 : checked * 2 / 3);
}

INSTANTIATE_TEST_SUITE_P(Backends, SearchIndexDamageFuzzOn,
                         ::testing::Values(Backend::Memory, Backend::Local), testing::backend_name);

}  // namespace
}  // namespace korvel
