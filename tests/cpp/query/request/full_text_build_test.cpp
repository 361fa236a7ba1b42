// When a full-text index declared by CREATE FULLTEXT INDEX starts to answer
// search.bm25, over a namespace loaded like the comparison benchmark's
// (one node label with a short text property, one edge type, flush, then
// compact): the declaration alone and a flush leave the search scanning;
// the next compaction builds the index object, and from then on the search
// reads it and returns the rows the scan returned.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../../storage/session/session_fixture.h"
#include "korvel/core/profile.h"
#include "korvel/query/request/cypher_request.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/flush_memtable.h"

namespace korvel::request {
namespace {

using testing::Backend;
using testing::edge_record;
using testing::node_n;
using testing::node_record;
using testing::SessionStore;

constexpr uint64_t kPersons = 400;
constexpr const char* kCreate = "CREATE FULLTEXT INDEX person_text IF NOT EXISTS ON :Person(text)";
constexpr const char* kSearch =
    "CALL search.bm25({label: 'Person', text_property: 'text', query: $q, k: 10}) "
    "YIELD node, score RETURN id(node) AS id, score";

uint64_t counter(std::string_view name) {
  const auto all = profile_snapshot();
  auto it = all.find(name);
  return it == all.end() ? 0 : it->second.count;
}

class FullTextIndexBuild : public ::testing::TestWithParam<Backend> {
 protected:
  SessionStore store_{GetParam()};
  std::unique_ptr<WriterSession> s_ = store_.open();
  TicketMutex writer_, compaction_;

  void run_ok(std::string_view q) {
    auto r = run_cypher(nullptr, q, *s_, {});
    ASSERT_TRUE(r) << r.error().message;
  }

  // Persons with four to eight words of a skewed vocabulary, and edges
  // between them, committed and flushed.
  void load() {
    for (uint64_t n = 1; n <= kPersons; ++n) {
      std::string text;
      for (uint64_t w = 0; w < 4 + n % 5; ++w) {
        if (!text.empty()) text += ' ';
        text += "w" + std::to_string((n * (w + 3)) % (w * w + 5));
      }
      ASSERT_TRUE(s_->upsert_node("Person", node_n(n),
                                  node_record({{"name", PropertyValue("person-" + std::to_string(n))},
                                               {"age", PropertyValue(int64_t(18 + n % 70))},
                                               {"text", PropertyValue(text)}})));
    }
    for (uint64_t n = 1; n <= kPersons; ++n) {
      ASSERT_TRUE(s_->upsert_edge("KNOWS", node_n(n), node_n(1 + (n * 7) % kPersons),
                                  edge_record({{"since", PropertyValue(int64_t(2000 + n % 20))}})));
    }
    ASSERT_TRUE(s_->commit_batch());
    ASSERT_TRUE(flush::flush_session(*s_));
  }

  void compact() {
    auto pass = compact::run_pass(s_->runtime(), compaction_, writer_, *s_);
    ASSERT_TRUE(pass) << pass.error().to_string();
  }

  size_t text_index_objects() const {
    size_t n = 0;
    for (const SstDescriptor& d : s_->manifest_state().manifest.ssts) n += d.kind == SstKind::TextIndex;
    return n;
  }

  // (id, score) of each row of every query word, in order.
  std::vector<std::pair<std::string, double>> search_all() {
    std::vector<std::pair<std::string, double>> out;
    for (const char* q : {"w0", "w3", "w1 w4", "w2 w7 w11"}) {
      QueryParams params;
      params.insert_or_assign("q", RuntimeValue(std::string(q)));
      auto r = run_cypher(nullptr, kSearch, *s_, params);
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
      if (!r) return out;
      EXPECT_FALSE(r->rows.empty()) << q;
      for (const Row& row : r->rows) {
        out.emplace_back(*row.at("id").get_if<std::string>(), *row.at("score").get_if<double>());
      }
    }
    return out;
  }
};

TEST_P(FullTextIndexBuild, DeclaredAfterCompactionTheNextCompactionBuildsTheIndex) {
  load();
  compact();
  run_ok(kCreate);
  ASSERT_TRUE(flush::flush_session(*s_));
  EXPECT_EQ(text_index_objects(), 0u);
  const uint64_t scans = counter("walker::full_text_search.scan");
  const uint64_t served = counter("walker::full_text_search.index");
  const auto by_scan = search_all();
  EXPECT_EQ(counter("walker::full_text_search.scan"), scans + 4);
  EXPECT_EQ(counter("walker::full_text_search.index"), served);

  compact();
  EXPECT_EQ(text_index_objects(), 1u);
  const auto by_index = search_all();
  EXPECT_EQ(counter("walker::full_text_search.index"), served + 4);
  EXPECT_EQ(counter("walker::full_text_search.scan"), scans + 4);
  ASSERT_EQ(by_index.size(), by_scan.size());
  for (size_t i = 0; i < by_index.size(); ++i) {
    EXPECT_EQ(by_index[i].first, by_scan[i].first) << i;
    EXPECT_NEAR(by_index[i].second, by_scan[i].second, 1e-12) << i;
  }
}

TEST_P(FullTextIndexBuild, DeclaredBeforeTheLoadFlushThenCompactionBuildsTheIndex) {
  run_ok(kCreate);
  load();
  EXPECT_EQ(text_index_objects(), 0u);
  compact();
  EXPECT_EQ(text_index_objects(), 1u);
  const uint64_t served = counter("walker::full_text_search.index");
  search_all();
  EXPECT_EQ(counter("walker::full_text_search.index"), served + 4);

  // A newer node of the label: the object no longer covers the label, so
  // the search scans until a compaction builds it again.
  ASSERT_TRUE(s_->upsert_node("Person", node_n(kPersons + 1),
                              node_record({{"text", PropertyValue(std::string("w0 w3"))}})));
  ASSERT_TRUE(s_->commit_batch());
  ASSERT_TRUE(flush::flush_session(*s_));
  const uint64_t scans = counter("walker::full_text_search.scan");
  search_all();
  EXPECT_EQ(counter("walker::full_text_search.scan"), scans + 4);
  compact();
  EXPECT_EQ(text_index_objects(), 1u);
  search_all();
  EXPECT_EQ(counter("walker::full_text_search.index"), served + 8);
}

INSTANTIATE_TEST_SUITE_P(Stores, FullTextIndexBuild, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

}  // namespace
}  // namespace korvel::request
