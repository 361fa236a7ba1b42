// TextIndex::search over a writer session's snapshots, on memory:// and
// file:// stores: when the stored index is trusted, what it answers, and how
// it declines or fails.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "korvel/storage/read/search/search_sidecar.h"
#include "storage/read/search/search_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::Digest;
using testing::node_n;
using testing::node_record;
using testing::search_cache;
using testing::SearchStore;

using Hits = std::optional<std::vector<TextHit>>;

const TextIndexDescriptor kDocs = TextIndexDescriptor::make("docs", "Doc", {"body"});

class TextSearch : public ::testing::TestWithParam<Backend> {
 protected:
  SearchStore db_{GetParam()};
  SstDescriptor index_;

  // d0 'a a b' (node 1) and d1 'b c' (node 2), flushed and indexed.
  void SetUp() override {
    put("Doc", 1, "a a b");
    put("Doc", 2, "b c");
    ASSERT_TRUE(db_.session().commit_batch());
    db_.flush_nodes("Doc");
    index_ = db_.add_text_index(kDocs, {{node_n(1), "a a b"}, {node_n(2), "b c"}});
  }

  void put(const char* label, uint64_t n, const char* body) {
    ASSERT_TRUE(db_.session().upsert_node(label, node_n(n), node_record({{"body", body}})));
  }

  static Result<Hits, StorageError> search(const Snapshot& snap, const char* query,
                                           std::optional<uint64_t> k = std::nullopt,
                                           const ReadContext* ctx = nullptr) {
    return TextIndex::search(snap, "docs", "Doc", text::query_terms(query), k, ctx);
  }
};

TEST_P(TextSearch, RanksTheIndexedDocuments) {
  for (auto cache : {std::shared_ptr<CacheSet>(), search_cache(1 << 20)}) {
    auto hits = search(db_.snapshot(cache), "a b");
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_TRUE(*hits);
    ASSERT_EQ((*hits)->size(), 2u);
    EXPECT_EQ((**hits)[0].node_id, node_n(1));
    EXPECT_NEAR((**hits)[0].score, 1.09767, 5e-6);
    EXPECT_EQ((**hits)[1].node_id, node_n(2));
    EXPECT_NEAR((**hits)[1].score, 0.20035, 5e-6);
  }
  auto none = search(db_.snapshot(), "zebra");
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());
  auto cut = search(db_.snapshot(), "b", 1);
  ASSERT_TRUE(cut && *cut);
  ASSERT_EQ((*cut)->size(), 1u);
  EXPECT_EQ((**cut)[0].node_id, node_n(2));
}

// Which unflushed writes leave the stored index trusted.
TEST_P(TextSearch, MemtableWritesDecideTrust) {
  struct Case {
    const char* name;
    std::function<void(WriterSession&)> write;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"put with the label", [](WriterSession& s) { ASSERT_TRUE(s.upsert_node("Doc", node_n(9), node_record({{"body", "q"}}))); }, false},
      {"tombstone of an indexed node", [](WriterSession& s) { ASSERT_TRUE(s.tombstone_node(node_n(1))); }, false},
      {"tombstone of an unindexed node", [](WriterSession& s) { ASSERT_TRUE(s.tombstone_node(node_n(7))); }, true},
      {"indexed node without the label", [](WriterSession& s) { ASSERT_TRUE(s.upsert_node("Other", node_n(2), node_record({}))); }, false},
      {"unindexed node of another label", [](WriterSession& s) { ASSERT_TRUE(s.upsert_node("Other", node_n(8), node_record({{"body", "a"}}))); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchStore db(GetParam());
    db.session().upsert_node("Doc", node_n(1), node_record({{"body", "a a b"}}));
    db.session().upsert_node("Doc", node_n(2), node_record({{"body", "b c"}}));
    ASSERT_TRUE(db.session().commit_batch());
    db.flush_nodes("Doc");
    db.add_text_index(kDocs, {{node_n(1), "a a b"}, {node_n(2), "b c"}});

    c.write(db.session());
    // Staged, then committed: both views judge alike.
    auto staged = search(db.session().snapshot_with_staged(), "a");
    ASSERT_TRUE(staged) << staged.error().to_string();
    EXPECT_EQ(staged->has_value(), c.answered);
    ASSERT_TRUE(db.session().commit_batch());
    auto committed = search(db.snapshot(search_cache(1 << 20)), "a");
    ASSERT_TRUE(committed) << committed.error().to_string();
    EXPECT_EQ(committed->has_value(), c.answered);
    if (c.answered) {
      EXPECT_EQ((*committed)->size(), 1u);
    }
  }
}

TEST_P(TextSearch, DeclinesWhenTheManifestCannotVouchForTheIndex) {
  // A second index SST of the same index.
  {
    SearchStore db(GetParam());
    db.add_text_index(kDocs, {{node_n(1), "a"}});
    db.add_text_index(kDocs, {{node_n(2), "a"}});
    auto hits = search(db.snapshot(), "a");
    ASSERT_TRUE(hits);
    EXPECT_FALSE(*hits);
  }
  // A newer node SST of the index label.
  put("Doc", 3, "a");
  ASSERT_TRUE(db_.session().commit_batch());
  db_.flush_nodes("Doc");
  auto hits = search(db_.snapshot(), "a");
  ASSERT_TRUE(hits);
  EXPECT_FALSE(*hits);
  // No such index.
  auto missing = TextIndex::search(db_.snapshot(), "nope", "Doc", text::query_terms("a"), {});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Index names that the key builder encodes name the same object at upload
// and at search.
TEST_P(TextSearch, IndexNamesNeedingEncodingAreFound) {
  for (const char* name : {"a/b", "100%", "..", "x/../y", "naïve ☃"}) {
    SCOPED_TRACE(name);
    db_.add_text_index(TextIndexDescriptor::make(name, "Doc", {"body"}),
                       {{node_n(1), "a a b"}, {node_n(2), "b c"}});
    auto hits = TextIndex::search(db_.snapshot(), name, "Doc", text::query_terms("c"), {});
    ASSERT_TRUE(hits) << hits.error().to_string();
    ASSERT_TRUE(*hits);
    ASSERT_EQ((*hits)->size(), 1u);
    EXPECT_EQ((**hits)[0].node_id, node_n(2));
  }
}

// Objects that do not decode, or break what ranking relies on, decline
// whether or not the descriptor records a digest (objects written before
// digests were recorded have none, and only the decoder judges them).
TEST_P(TextSearch, UnusableObjectsDecline) {
  std::string bad_magic = "VIRUZE99";
  // A well-formed body whose posting names a document beyond the list.
  TextIndexBody body;
  body.doc_count = 1;
  body.total_len = 1;
  body.node_ids = {node_n(1)};
  body.doc_lengths = {1};
  body.postings = {{"a", {{5, 1, {0}}}}};
  const std::string out_of_range = *encode_text_index_object(body);
  for (Digest digest : {Digest::None, Digest::Whole, Digest::Parts, Digest::Directory}) {
    SCOPED_TRACE(static_cast<int>(digest));
    SearchStore db(GetParam());
    ASSERT_TRUE(db.session().upsert_node("Doc", node_n(1), node_record({{"body", "a"}})));
    ASSERT_TRUE(db.session().commit_batch());
    db.flush_nodes("Doc");
    const SstDescriptor index = db.add_text_index(kDocs, {{node_n(1), "a"}}, true, digest);
    ASSERT_TRUE(search(db.snapshot(), "a").value());
    for (const std::string& object : {bad_magic, out_of_range, std::string("VIRUZE02\x01")}) {
      db.put_object(index.path, Bytes(object));
      for (auto cache : {std::shared_ptr<CacheSet>(), search_cache(1 << 20)}) {
        auto hits = search(db.snapshot(cache), "a");
        ASSERT_TRUE(hits) << hits.error().to_string();
        EXPECT_FALSE(*hits);
      }
    }
    db.delete_object(index.path);
    auto hits = search(db.snapshot(), "a");
    ASSERT_TRUE(hits);
    EXPECT_FALSE(*hits);
  }
}

// Part digests are checked part by part, whatever count the descriptor
// records: a changed byte in any part declines, as does a count that cannot
// cut the object; the intact object answers again.
TEST_P(TextSearch, PartDigestsRefuseDamageInAnyPart) {
  std::vector<TextDocument> docs;
  for (uint64_t i = 1; i <= 40; ++i) docs.push_back({node_n(i), "a w" + std::to_string(i)});
  auto built = TextIndex::build(docs);
  ASSERT_TRUE(built && *built);
  const std::string object((*built)->object.view());
  SstDescriptor d = index_;
  d.size_bytes = object.size();
  d.min_key = (*built)->min_key.bytes;
  d.max_key = (*built)->max_key.bytes;
  d.kind_specific.v = TextIndexStats{(*built)->doc_count, (*built)->term_count, (*built)->total_len};
  d.xxh3.reset();
  d.term_directory.reset();
  const size_t parts = 5, length = (object.size() + parts - 1) / parts;
  std::vector<uint64_t> digests;
  for (size_t at = 0; at < object.size(); at += length)
    digests.push_back(xxh3_64(std::string_view(object).substr(at, length)));
  ASSERT_EQ(digests.size(), parts);
  const auto answer = [&](const std::vector<uint64_t>& recorded, const std::string& bytes) {
    SearchStore db(GetParam());
    SstDescriptor listed = d;
    listed.xxh3_parts = recorded;
    db.put_object(listed.path, Bytes(bytes));
    db.install(listed, kDocs, std::nullopt);
    auto hits = search(db.snapshot(search_cache(1 << 20)), "a");
    EXPECT_TRUE(hits) << hits.error().to_string();
    return hits ? *hits : Hits();
  };
  const Hits intact = answer(digests, object);
  ASSERT_TRUE(intact);
  EXPECT_EQ(intact->size(), docs.size());
  for (size_t part = 0; part < parts; ++part) {
    std::string bad = object;
    bad[part * length + length / 2] ^= 0x01;
    EXPECT_FALSE(answer(digests, bad)) << "part " << part;
  }
  EXPECT_FALSE(answer(std::vector<uint64_t>(object.size() + 1, 0), object));
}

// Through a term directory a search checks the parts it reads: the header
// and document lengths, the node ids of documents it ranks, and the run of
// entries around each of its terms with the lists in it. A changed byte
// there declines, also for later searches of the cached index; on a mapped
// local file a changed byte only in parts it does not read leaves the
// answer as the intact object's.
TEST_P(TextSearch, TermDirectoryChecksThePartsASearchReads) {
  std::vector<TextDocument> docs;
  for (uint64_t i = 1; i <= 400; ++i)
    docs.push_back({node_n(i), "w" + std::to_string(i % 97) + " x" + std::to_string(i) + " zz"});
  SearchStore db(GetParam());
  for (const TextDocument& doc : docs)
    ASSERT_TRUE(db.session().upsert_node("Doc", doc.node_id, node_record({{"body", doc.text}})));
  ASSERT_TRUE(db.session().commit_batch());
  db.flush_nodes("Doc");
  const SstDescriptor d = db.add_text_index(kDocs, docs);
  ASSERT_TRUE(d.term_directory);
  const std::string object((*TextIndex::build(docs))->object.view());
  const uint64_t length = *digest_part_length(object.size(), d.xxh3_parts->size());
  const std::vector<uint64_t>& dir = *d.term_directory;
  ASSERT_GE(dir.size(), 6u);

  auto intact = TextIndex::open(Bytes(object));
  ASSERT_TRUE(intact);
  // The bytes a search for `word` reads beside the header and document
  // lists: its run, and the next run's first term.
  const auto span_of = [&](std::string_view word) {
    const size_t i = *intact->term_index(word);
    size_t run = 0;
    while (run + 1 < dir.size() / 2 && dir[2 * run + 3] <= i) ++run;
    const uint64_t end = run + 1 < dir.size() / 2 ? dir[2 * run + 2] + 8 + intact->term(dir[2 * run + 3]).size()
                                                   : object.size();
    return std::pair{dir[2 * run], end};
  };
  size_t answered = 0;
  for (const char* word : {"w5", "x250", "zz"}) {
    SCOPED_TRACE(word);
    auto cache = search_cache(1 << 22);
    const Hits want = search(db.snapshot(cache), word).value();
    ASSERT_TRUE(want);
    ASSERT_FALSE(want->empty());
    const auto [from, to] = span_of(word);
    // Magic, doc_count, total_len and the id count; then the ids.
    const uint64_t ids_at = 28, lengths_at = ids_at + 16 * docs.size() + 8;
    const auto id_at = [&](const NodeId& id) {
      for (size_t d = 0; d < docs.size(); ++d)
        if (docs[d].node_id == id) return ids_at + 16 * d;
      return uint64_t{0};
    };
    size_t declined = 0;
    for (uint64_t part = 0; part * length < object.size(); ++part) {
      std::string bad = object;
      const uint64_t at = part * length + length / 2;
      if (at >= object.size()) continue;
      bad[at] ^= 0x40;
      db.put_object(d.path, Bytes(bad));
      auto fresh = search_cache(1 << 22);
      const Hits got = search(db.snapshot(fresh), word).value();
      const uint64_t part_from = part * length, part_to = std::min<uint64_t>(object.size(), part_from + length);
      const auto meets = [&](uint64_t b, uint64_t e) { return part_from < e && b < part_to; };
      bool read = meets(0, ids_at) || meets(lengths_at - 8, dir[0]) || meets(from, to);
      for (const TextHit& hit : *want) read = read || meets(id_at(hit.node_id), id_at(hit.node_id) + 16);
      if (read) {
        EXPECT_FALSE(got) << "part " << part;
        EXPECT_FALSE(search(db.snapshot(fresh), word).value()) << "part " << part;
      } else if (GetParam() == Backend::Local && !meets(ids_at, lengths_at - 8)) {
        EXPECT_TRUE(got && *got == *want) << "part " << part;
      } else if (got) {
        EXPECT_EQ(*got, *want) << "part " << part;
      }
      (got ? answered : declined) += 1;
    }
    EXPECT_GT(declined, 0u);
    db.put_object(d.path, Bytes(object));
    auto again = search_cache(1 << 22);
    EXPECT_EQ(search(db.snapshot(again), word).value(), want);
  }
  // Other stores' objects are fetched whole and checked whole.
  if (GetParam() == Backend::Local) EXPECT_GT(answered, 0u);
}

TEST_P(TextSearch, CachedIndexAnswersWithoutTheObject) {
  auto cache = search_cache(1 << 20);
  ASSERT_TRUE(search(db_.snapshot(cache), "a").value());
  EXPECT_EQ(cache->entry_count(CacheKind::SearchIndex), 1u);
  db_.delete_object(index_.path);
  auto hits = search(db_.snapshot(cache), "a");
  ASSERT_TRUE(hits && *hits);
  EXPECT_EQ((*hits)->size(), 1u);
}

TEST_P(TextSearch, OverBudgetIndexFailsOnlyWhenItExists) {
  auto cache = search_cache(100);
  auto hits = search(db_.snapshot(cache), "a");
  ASSERT_FALSE(hits);
  const auto* cap = hits.error().get_if<StorageError::CacheCapacity>();
  ASSERT_NE(cap, nullptr) << hits.error().to_string();
  EXPECT_EQ(cap->index_kind, "full-text");
  EXPECT_EQ(cap->path, db_.snapshot().root() + "/" + index_.path);
  EXPECT_EQ(cap->capacity_bytes, 100u);
  EXPECT_EQ(hits.error().to_string(),
            "full-text index at " + cap->path + " requires an estimated " +
                std::to_string(cap->required_bytes) +
                " decoded bytes, but the shared search-index cache pool has 100 bytes; raise "
                "KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, KORVEL_CACHE_MAX_BYTES");
  EXPECT_EQ(CacheStats::read(cache->stats().text_index_capacity_refusals), 1u);

  db_.delete_object(index_.path);
  auto gone = search(db_.snapshot(cache), "a");
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_FALSE(*gone);
  EXPECT_EQ(CacheStats::read(cache->stats().text_index_capacity_refusals), 2u);
}

TEST_P(TextSearch, DecodedWeightAboveBudgetFails) {
  // The manifest's counts understate the index; what the opened index holds
  // still counts (its documents' ids, and its bytes unless the object is
  // mapped).
  SstDescriptor small = index_;
  small.kind_specific.v = TextIndexStats{0, 1, 1};
  SearchStore db(GetParam());
  std::vector<TextDocument> docs;
  for (uint64_t i = 1; i <= 30; ++i) docs.push_back({node_n(i), "a"});
  auto built = TextIndex::build(docs);
  small.size_bytes = (*built)->object.size();
  testing::record_digest(small, (*built)->object, Digest::Parts);
  db.put_object(small.path, (*built)->object);
  db.install(small, kDocs, std::nullopt);
  // Room for the estimate (key + 112), not for 30 document ids.
  const uint64_t key_len = db.snapshot().cache_root().object_key(small.path).size();
  auto cache = search_cache(key_len + 300);
  auto hits = search(db.snapshot(cache), "a");
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().is<StorageError::CacheCapacity>()) << hits.error().to_string();
  EXPECT_EQ(CacheStats::read(cache->stats().text_index_capacity_refusals), 1u);
  EXPECT_EQ(cache->entry_count(CacheKind::SearchIndex), 0u);
}

// An index whose object is far larger than the search-index budget answers
// from the object in place, exactly as without a cache and with a roomy one:
// random terms, phrases, prefixes and limits, with and without a memtable
// tombstone that makes the search test every indexed id.
TEST_P(TextSearch, IndexLargerThanTheBudgetAnswersAsWithoutOne) {
  SearchStore db(GetParam());
  std::mt19937_64 rng(41);
  const auto word = [&] { return "w" + std::to_string(static_cast<int>(std::pow(300.0, std::uniform_real_distribution<>(0, 1)(rng)))); };
  std::vector<TextDocument> docs;
  for (uint64_t n = 1; n <= 1500; ++n) {
    std::string body;
    for (size_t i = 0, len = 3 + rng() % 12; i < len; ++i) body += word() + " ";
    ASSERT_TRUE(db.session().upsert_node("Doc", node_n(n), node_record({{"body", body}})));
    docs.push_back({node_n(n), body});
  }
  ASSERT_TRUE(db.session().commit_batch());
  db.flush_nodes("Doc");
  const SstDescriptor index = db.add_text_index(kDocs, docs);
  const uint64_t key_len = db.snapshot().cache_root().object_key(index.path).size();
  const auto* stats = std::get_if<TextIndexStats>(&index.kind_specific.v);
  const uint64_t held = key_len + TextIndex::held_bytes_for(stats->doc_count, stats->term_count);
  // A mapped object is not charged; a fetched one is.
  const uint64_t budget = held + (GetParam() == Backend::Local ? 0 : index.size_bytes);
  ASSERT_LT(held * 4, index.size_bytes);

  for (bool tombstone : {false, true}) {
    if (tombstone) {
      ASSERT_TRUE(db.session().tombstone_node(node_n(5000)));
      ASSERT_TRUE(db.session().commit_batch());
    }
    auto small = search_cache(budget);
    auto roomy = search_cache(uint64_t{1} << 40);
    for (int q = 0; q < 60; ++q) {
      std::string query;
      for (size_t i = 0, n = 1 + rng() % 3; i < n; ++i) query += word() + " ";
      if (q % 3 == 1) query += "\"" + docs[rng() % docs.size()].text.substr(0, 7) + "\" ";
      if (q % 4 == 2) query += "w1*";
      const std::optional<uint64_t> k = q % 5 == 0 ? std::nullopt : std::optional<uint64_t>(1 + rng() % 20);
      auto want = search(db.snapshot(), query.c_str(), k);
      ASSERT_TRUE(want && *want) << query;
      for (const auto& cache : {small, roomy}) {
        auto got = search(db.snapshot(cache), query.c_str(), k);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_TRUE(*got) << query;
        ASSERT_EQ(**got, **want) << query;
      }
    }
    EXPECT_EQ(small->entry_count(CacheKind::SearchIndex), 1u);
    EXPECT_EQ(CacheStats::read(small->stats().text_index_capacity_refusals), 0u);
  }
}

TEST_P(TextSearch, PassedDeadlineTimesOut) {
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  auto hits = search(db_.snapshot(), "a", std::nullopt, &past);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().to_string(), "read query exceeded its deadline");
  // Over budget, the probe checks the deadline before the store.
  auto probed = search(db_.snapshot(search_cache(100)), "a", std::nullopt, &past);
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().is<StorageError::Timeout>());
}

INSTANTIATE_TEST_SUITE_P(Stores, TextSearch, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

}  // namespace
}  // namespace korvel
