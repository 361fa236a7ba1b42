// Snapshot::vector_search rows from graph hits whose nodes live in node SSTs:
// exact scores, last write wins, int8 re-scoring, predicates with widening,
// and the filter postings.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "korvel/query/exec/vector_index_search.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/read/search/vector_graph_search.h"
#include "storage/read/search/search_fixture.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SearchStore;

// Runs vector searches over nodes that were flushed to SSTs and then indexed, and compares the
// rows with a brute-force ranking. The fixture keeps the drawn vectors in data_, which exact()
// ranks with cosine(), while rows() runs the request on a fresh snapshot. Records must be
// committed and flushed before the graph is added, because a node SST newer than the graph makes
// it stale. Memtable changes made afterwards may stay unflushed and must win over the graph.
constexpr uint32_t kDim = 4;

// Wraps the text as "RETURN n.i = 37" so that the query parser yields a bare expression: the first
// item of the first clause. expr() points into query, so the Predicate must outlive any request
// that holds the pointer.
struct Predicate {
  cypher::Query query;
  explicit Predicate(const std::string& text) : query(*cypher::parse_query("RETURN " + text)) {}
  const cypher::Expr* expr() const {
    return &std::get<cypher::ReturnClause>(query.statement.clauses.at(0).value).items.at(0).expr;
  }
};

// Sums in double even though the inputs are floats, so that results can be held to 1e-12. A vector
// of zeros would divide 0 by 0, and the spans must have equal length because only a's size bounds
// the loop.
double cosine(std::span<const float> a, std::span<const float> b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Reads the node number back from the last two id bytes, high byte first: 300 is 1 * 256 + 44.
// Numbers above 65535 would lose their upper bits.
uint64_t number_of(const Row& row) {
  return row.at("n").get_if<NodeValue>()->id.bytes[15] |
         (uint64_t{row.at("n").get_if<NodeValue>()->id.bytes[14]} << 8);
}

class VectorRows : public ::testing::TestWithParam<Backend> {
 protected:
  SearchStore db_{GetParam()};
  std::mt19937 rng_{5};
  QueryParams params_;
  std::vector<std::vector<float>> data_;  // node i + 1's vector

  std::vector<float> random_vector() {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(kDim);
    for (float& x : v) x = u(rng_);
    return v;
  }

  // Nodes 1..n of "Doc" with vectors, an int "i" and a tag of ten values,
  // flushed; then their graph (with tag postings) listed.
  void setup(uint64_t n, VectorQuantization q = VectorQuantization::None) {
    std::vector<VectorEntry> entries;
    // Maps property to value key to the ordinals of the nodes with that value. Node 13, for
    // example, adds ordinal 12 under tag "s:t3" and under odd "b:1".
    FilterPostings postings;
    for (uint64_t i = 1; i <= n; ++i) {
      data_.push_back(random_vector());
      const std::string tag = "t" + std::to_string(i % 10);
      ASSERT_TRUE(db_.session().upsert_node(
          "Doc", node_n(i),
          node_record({{"v", data_.back()}, {"i", int64_t(i)}, {"tag", tag}, {"odd", i % 2 == 1}})));
      entries.push_back({node_n(i), data_.back()});
      auto add = [&](const std::string& prop, const std::string& key) {
        auto& p = postings[prop][key];
        // The first node with a value turns its posting into an empty sparse list; later nodes
        // append to it. Ordinals are positions in entries, one below the node number, and come out
        // ascending because i rises.
        if (!std::holds_alternative<FilterPosting::Sparse>(p.v)) p.v = FilterPosting::Sparse{};
        std::get<FilterPosting::Sparse>(p.v).ordinals.push_back(static_cast<uint32_t>(i - 1));
      };
      add("tag", "s:" + tag);
      add("odd", i % 2 == 1 ? "b:1" : "b:0");
    }
    ASSERT_TRUE(db_.session().commit_batch());
    // The flush has to precede the index: a node SST written after the graph would make searches
    // decline.
    db_.flush_nodes("Doc");
    db_.add_vector_index(VectorIndexDescriptor{"emb", "Doc", "v", kDim, VectorMetric::Cosine, 8, 16, 1.2f, q},
                         entries, postings);
  }

  // The request keeps the addresses of query and params_ and owns neither, so the caller's
  // RuntimeValue must live until the search has run.
  VectorSearchRequest request(const RuntimeValue& query, uint64_t k) const {
    VectorSearchRequest r;
    r.node_binding = "n";
    r.label = "Doc";
    r.property = "v";
    r.query = &query;
    r.score_binding = "score";
    r.params = &params_;
    r.k = k;
    return r;
  }

  std::vector<Row> rows(const VectorSearchRequest& r) {
    // A new snapshot and a new cache for each call, so writes committed just before are visible
    // and nothing cached carries over between calls.
    auto out = vector_index_search(db_.snapshot(testing::search_cache(1 << 24)), r);
    EXPECT_TRUE(out) << out.error().to_string();
    // These tests expect the index to answer, so a decline counts as a failure as much as an error
    // does. The empty result lets the caller go on to its own checks.
    if (!out || out->declined()) {
      ADD_FAILURE() << "declined";
      return {};
    }
    return *out->rows;
  }

  // The exact top k of the nodes `keep` admits, by their current vectors.
  template <class Keep>
  std::vector<uint64_t> exact(const std::vector<float>& q, uint64_t k, Keep keep) const {
    std::vector<std::pair<double, uint64_t>> s;
    for (uint64_t i = 1; i <= data_.size(); ++i) {
      if (keep(i)) s.emplace_back(cosine(data_[i - 1], q), i);
    }
    // Best score first; equal scores put the higher node number first.
    std::sort(s.begin(), s.end(), std::greater<>());
    std::vector<uint64_t> out;
    // When keep admits fewer than k nodes, the shorter list is the right answer: with none
    // admitted it is empty.
    for (size_t i = 0; i < std::min<size_t>(k, s.size()); ++i) out.push_back(s[i].second);
    return out;
  }
};

TEST_P(VectorRows, GraphHitsBecomeScoredRowsBestFirst) {
  setup(120);
  const std::vector<float> q = random_vector();
  const RuntimeValue query(q);
  const std::vector<Row> got = rows(request(query, 10));
  ASSERT_EQ(got.size(), 10u);
  std::vector<uint64_t> ids;
  for (const Row& row : got) {
    const uint64_t i = number_of(row);
    ids.push_back(i);
    const double score = *row.at("score").get_if<double>();
    // The graph's f32 exact score, widened.
    EXPECT_EQ(score, static_cast<double>(static_cast<float>(cosine(data_[i - 1], q))));
  }
  EXPECT_EQ(ids, exact(q, 10, [](uint64_t) { return true; }));
}

TEST_P(VectorRows, MemtableVersionReplacesTheGraphCopy) {
  setup(40);
  // The stored vector itself is the query, so the graph's copy of node 5 scores about 1 and would
  // come first if it were used.
  const std::vector<float> q = data_[4];  // node 5 is the nearest in the graph
  // The opposite vector has cosine -1, the lowest possible, which moves node 5 from first place to
  // last.
  const std::vector<float> moved = {-q[0], -q[1], -q[2], -q[3]};
  ASSERT_TRUE(db_.session().upsert_node("Doc", node_n(5), node_record({{"v", moved}, {"i", int64_t(5)}})));
  ASSERT_TRUE(db_.session().tombstone_node(node_n(6)));
  // Committed but not flushed: both changes stay in the memtable, and the graph still holds nodes
  // 5 and 6 as they were.
  ASSERT_TRUE(db_.session().commit_batch());
  const RuntimeValue query(q);
  const std::vector<Row> got = rows(request(query, 40));
  ASSERT_EQ(got.size(), 39u);  // 40 nodes, one deleted
  for (const Row& row : got) EXPECT_NE(number_of(row), 6u);
  EXPECT_EQ(number_of(got.back()), 5u);
  // The 1e-12 tolerance is far tighter than float rounding near 1 (about 6e-8), so the score has
  // to come from the memtable's vector in double.
  EXPECT_NEAR(*got.back().at("score").get_if<double>(), -1.0, 1e-12);
}

TEST_P(VectorRows, Int8IndexRescoresFromCurrentValues) {
  setup(60, VectorQuantization::Int8);
  const std::vector<float> q = random_vector();
  const RuntimeValue query(q);
  const std::vector<Row> got = rows(request(query, 8));
  ASSERT_EQ(got.size(), 8u);
  // Starts above the highest cosine, 1, so the first row passes the descending check.
  double last = 2.0;
  for (const Row& row : got) {
    const double score = *row.at("score").get_if<double>();
    // Neither int8 codes nor an f32 score would in general come within 1e-12, so this holds only
    // when the score is recomputed in double from the stored vector.
    EXPECT_NEAR(score, cosine(data_[number_of(row) - 1], q), 1e-12);
    EXPECT_LE(score, last);
    last = score;
  }
}

TEST_P(VectorRows, Int8RescoringFailsOnABadCurrentValue) {
  // The graph holds nodes 1..3; their stored values are not what it indexed.
  struct Case {
    PropertyValue value;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {PropertyValue(std::vector<float>{1, 2, 3}), "vector dimension mismatch (3 vs 4)"},
      {PropertyValue(std::string("text")), "vector requires vectors; got STRING"},
  };
  for (const Case& c : cases) {
    // A store of its own for each case, because the bad value of node 2 must be part of the
    // flushed records.
    SearchStore db(GetParam());
    for (uint64_t i = 1; i <= 3; ++i) {
      // Only node 2 gets the bad value. The graph below is given a valid vector for it, so the
      // node is a normal hit whose trouble shows only when its record is read.
      ASSERT_TRUE(db.session().upsert_node("Doc", node_n(i), node_record({{"v", i == 2 ? c.value : PropertyValue(std::vector<float>{1, 0, 0, float(i)})}})));
    }
    ASSERT_TRUE(db.session().commit_batch());
    db.flush_nodes("Doc");
    db.add_vector_index(
        VectorIndexDescriptor{"emb", "Doc", "v", kDim, VectorMetric::Cosine, 8, 16, 1.2f, VectorQuantization::Int8},
        {{node_n(1), {1, 0, 0, 1}}, {node_n(2), {1, 0, 0, 2}}, {node_n(3), {1, 0, 0, 3}}});
    const RuntimeValue query(std::vector<float>{1, 0, 0, 0});
    // k = 3 covers the whole graph, so node 2 is among the hits to be re-scored. One unusable
    // value fails the search with an EvalError instead of dropping the row.
    auto out = vector_index_search(db.snapshot(), request(query, 3));
    ASSERT_FALSE(out);
    const auto* eval = out.error().get_if<EvalError>();
    ASSERT_NE(eval, nullptr) << out.error().to_string();
    EXPECT_EQ(eval->message, *c.error);
  }
}

TEST_P(VectorRows, SelectivePredicateWidensUntilComplete) {
  setup(100);
  const std::vector<float> q = random_vector();
  const RuntimeValue query(q);
  // One node in 100 passes, and k is 1. A short list of nearest hits will usually miss node 37, so
  // the search has to go on fetching more until it turns up or the graph is exhausted.
  const Predicate only("n.i = 37");
  VectorSearchRequest r = request(query, 1);
  r.predicate = only.expr();
  const std::vector<Row> got = rows(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(number_of(got[0]), 37u);
}

TEST_P(VectorRows, FilterPostingsNarrowTheSearch) {
  setup(150);
  const std::vector<float> q = random_vector();
  const RuntimeValue query(q);
  // terms offers the postings to narrow by, predicate decides which rows qualify, and keep
  // restates the expected outcome for exact(). The values within a term are alternatives, while
  // separate terms must hold together.
  struct Case {
    const char* predicate;
    std::vector<VectorFilterTerm> terms;
    std::function<bool(uint64_t)> keep;
  };
  // With 150 nodes a tag has 15 of them, more than k = 5. Tags t3 and t4 combined with odd = true
  // leave only t3, because a number ending in 4 is even.
  const std::vector<Case> cases = {
      {"n.tag = 't3'", {{"tag", {PropertyValue(std::string("t3"))}}}, [](uint64_t i) { return i % 10 == 3; }},
      {"n.tag IN ['t3', 't4'] AND n.odd = true",
       {{"tag", {PropertyValue(std::string("t3")), PropertyValue(std::string("t4"))}}, {"odd", {PropertyValue(true)}}},
       [](uint64_t i) { return i % 10 == 3; }},
      {"n.odd IN [true, false]", {{"odd", {PropertyValue(true), PropertyValue(false)}}}, [](uint64_t) { return true; }},
      // An integer value cannot use postings: its term is skipped.
      {"n.i >= 0 AND n.tag = 't5'", {{"i", {PropertyValue(int64_t{1}), PropertyValue(std::string("x"))}}, {"tag", {PropertyValue(std::string("t5"))}}},
       [](uint64_t i) { return i % 10 == 5; }},
      // Disjoint postings: no graph hit can qualify.
      {"n.tag = 't1' AND n.tag = 't2'", {{"tag", {PropertyValue(std::string("t1"))}}, {"tag", {PropertyValue(std::string("t2"))}}},
       [](uint64_t) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.predicate);
    const Predicate p(c.predicate ? c.predicate : "true");
    VectorSearchRequest r = request(query, 5);
    if (c.predicate) r.predicate = p.expr();
    // The span refers to the case's own vector, which outlives the request because cases lives for
    // the whole test.
    r.filter_terms = std::span<const VectorFilterTerm>(c.terms);
    std::vector<uint64_t> ids;
    for (const Row& row : rows(r)) ids.push_back(number_of(row));
    EXPECT_EQ(ids, exact(q, 5, c.keep));
  }
}

// Without usable postings, the filter terms draw a candidate set from the
// equality sidecars that flush wrote for the indexed property.
TEST_P(VectorRows, FilterCandidatesFromPropertyIndexes) {
  // The label is declared before the first write, so that tag is already an indexed property when
  // the flush writes its sidecars.
  db_.declare_label(LabelDef{"Doc", {PropertyDef{"tag", DataType::of(DataType::Kind::Utf8), true, false, true}}});
  std::vector<VectorEntry> entries;
  for (uint64_t i = 1; i <= 120; ++i) {
    data_.push_back(random_vector());
    ASSERT_TRUE(db_.session().upsert_node(
        "Doc", node_n(i), node_record({{"v", data_.back()}, {"tag", "t" + std::to_string(i % 10)}})));
    entries.push_back({node_n(i), data_.back()});
  }
  auto flushed = flush::flush_session(db_.session());
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  // No postings are passed here, unlike in setup(), which leaves the sidecars as the way to narrow
  // by tag.
  db_.add_vector_index(VectorIndexDescriptor{"emb", "Doc", "v", kDim, VectorMetric::Cosine, 8, 16, 1.2f,
                                             VectorQuantization::None},
                       entries);
  const std::vector<float> q = random_vector();
  const RuntimeValue query(q);
  struct Case {
    const char* cap;  // KORVEL_VECTOR_FILTER_ID_CANDIDATE_CAP; none: unset
    const char* predicate;
    std::vector<VectorFilterTerm> terms;
    std::function<bool(uint64_t)> keep;
  };
  // 120 nodes over ten tags give 12 per tag. A cap of 12 therefore still admits the candidates of
  // t3 and a cap of 11 does not, which makes the limit inclusive.
  const std::vector<Case> cases = {
      {nullptr, "n.tag = 't3'", {{"tag", {PropertyValue(std::string("t3"))}}}, [](uint64_t i) { return i % 10 == 3; }},
      {"+100", "n.tag IN ['t3', 't4']", {{"tag", {PropertyValue(std::string("t3")), PropertyValue(std::string("t4"))}}},
       [](uint64_t i) { return i % 10 == 3 || i % 10 == 4; }},
      // Without a predicate the rows show which narrowing ran: candidates
      // under the cap; over it (or with the cap 0) the term is abandoned and
      // the plain search answers.
      {nullptr, nullptr, {{"tag", {PropertyValue(std::string("t3"))}}}, [](uint64_t i) { return i % 10 == 3; }},
      {"12", nullptr, {{"tag", {PropertyValue(std::string("t3"))}}}, [](uint64_t i) { return i % 10 == 3; }},
      {"11", nullptr, {{"tag", {PropertyValue(std::string("t3"))}}}, [](uint64_t) { return true; }},
      {"0", nullptr, {{"tag", {PropertyValue(std::string("t3"))}}}, [](uint64_t) { return true; }},
      {"5", "n.tag = 't3'", {{"tag", {PropertyValue(std::string("t3"))}}}, [](uint64_t i) { return i % 10 == 3; }},
      // No node has the value: an empty candidate set, an empty answer.
      {nullptr, "n.tag = 'zz'", {{"tag", {PropertyValue(std::string("zz"))}}}, [](uint64_t) { return false; }},
      // A property without an index cannot narrow; the predicate decides.
      {nullptr, "n.tag = 't7'", {{"v", {PropertyValue(std::string("x"))}}, {"tag", {PropertyValue(std::string("t7"))}}},
       [](uint64_t i) { return i % 10 == 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.predicate ? c.predicate : "no predicate") + ", cap " +
                 (c.cap ? c.cap : "unset"));
    // The variable belongs to the whole process, so a case without a cap must unset it or it would
    // inherit the cap of the case before.
    if (c.cap) {
      setenv(vector_search::kCandidateCapVariable, c.cap, 1);
    } else {
      unsetenv(vector_search::kCandidateCapVariable);
    }
    // Without a predicate, "true" only gives the parser something to read; the expression is then
    // not attached to the request.
    const Predicate p(c.predicate ? c.predicate : "true");
    VectorSearchRequest r = request(query, 5);
    if (c.predicate) r.predicate = p.expr();
    r.filter_terms = std::span<const VectorFilterTerm>(c.terms);
    std::vector<uint64_t> ids;
    for (const Row& row : rows(r)) ids.push_back(number_of(row));
    EXPECT_EQ(ids, exact(q, 5, c.keep));
  }
  // Restores the default for tests that run later in the same process.
  unsetenv(vector_search::kCandidateCapVariable);
}

INSTANTIATE_TEST_SUITE_P(Stores, VectorRows, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

}  // namespace
}  // namespace korvel
