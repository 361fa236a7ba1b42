// Snapshot::vector_search on memory:// and file:// stores: index choice,
// declines, the memtable phase, the merge with graph hits, and the attempt
// sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "korvel/core/saturating.h"
#include "korvel/query/exec/vector_index_search.h"
#include "korvel/query/parser/grammar.h"
#include "storage/read/search/search_fixture.h"
#include "storage/sst/vector/graph_testing.h"

namespace korvel {
namespace {

using testing::Backend;
using testing::node_n;
using testing::node_record;
using testing::SearchStore;

// Checks when a vector search answers, declines or fails, and how memtable rows, graph hits and
// attempt sizes combine. The two VectorSearchSizes tests call the sizing and sorting helpers
// directly; the rest go through the fixture, where add_graph() indexes points, put() stages
// records and run() executes a request. A graph added alone has ids but no readable nodes, so
// tests that want rows also write the records. A decline is a normal answer without rows, distinct
// from an error, and the tests keep the two apart.
constexpr uint32_t kDim = 4;

// The name tells indexes on the same label and property apart; two graphs added with an equal
// descriptor count as two SSTs of one index.
VectorIndexDescriptor index_def(VectorMetric metric = VectorMetric::Cosine,
                                VectorQuantization q = VectorQuantization::None,
                                std::string name = "emb") {
  return VectorIndexDescriptor{std::move(name), "Doc", "v", kDim, metric, 8, 16, 1.2f, q};
}

// Takes the generator by reference so that successive calls go on with its sequence instead of
// repeating a vector.
std::vector<float> random_vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = u(rng);
  return v;
}

// A predicate parsed from `RETURN <text>`, kept with its query.
struct Predicate {
  cypher::Query query;
  explicit Predicate(const std::string& text) : query(*cypher::parse_query("RETURN " + text)) {}
  const cypher::Expr* expr() const {
    return &std::get<cypher::ReturnClause>(query.statement.clauses.at(0).value).items.at(0).expr;
  }
};

class VectorSearchTest : public ::testing::TestWithParam<Backend> {
 protected:
  SearchStore db_{GetParam()};
  std::mt19937 rng_{7};
  QueryParams params_;

  // Graph points 1..n with random vectors; no node SST, so nothing is stale.
  std::vector<VectorEntry> add_graph(uint64_t n, const VectorIndexDescriptor& def = index_def()) {
    std::vector<VectorEntry> entries;
    // Only the graph learns of these ids. Unless a test also writes their records, a hit on them
    // cannot be turned into a row.
    for (uint64_t i = 1; i <= n; ++i) entries.push_back({node_n(i), random_vector(rng_)});
    db_.add_vector_index(def, entries);
    return entries;
  }

  // Only stages the record; a plain snapshot needs commit_batch() first.
  void put(uint64_t n, PropertyMap props, const char* label = "Doc") {
    ASSERT_TRUE(db_.session().upsert_node(label, node_n(n), node_record(std::move(props))));
  }

  VectorSearchRequest request(const RuntimeValue& query, uint64_t k) const {
    VectorSearchRequest r;
    r.node_binding = "n";
    r.label = "Doc";
    r.property = "v";
    r.query = &query;
    r.score_binding = "score";
    r.params = &params_;
    r.k = k;
    // Names the metric explicitly, so a test over an index with another metric has to overwrite
    // it.
    r.metric = VectorMetric::Cosine;
    return r;
  }

  // For tests in which an error is unexpected: it is recorded as a failure and a default answer is
  // returned. Tests that expect an error call vector_index_search directly.
  static VectorSearchAnswer run(const Snapshot& snap, const VectorSearchRequest& r) {
    auto out = vector_index_search(snap, r);
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? std::move(*out) : VectorSearchAnswer{};
  }
};

TEST(VectorSearchSizes, AttemptSizes) {
  using vector::fetch_count;
  using vector::oversampling_factor;
  using vector::widen;
  // Three memtable nodes and k = 10.
  EXPECT_EQ(fetch_count(10, oversampling_factor(false, VectorQuantization::None), 3), 13u);
  // Int8 hits are approximate, so the factor rises to 4: 10 * 4 + 3 = 43.
  EXPECT_EQ(fetch_count(10, oversampling_factor(false, VectorQuantization::Int8), 3), 43u);
  // With a predicate the factor starts at 8 and widen() multiplies it by 4 each time: 8, 32, 128,
  // 512 give 83, 323, 1283 and 5123.
  uint64_t f = oversampling_factor(true, VectorQuantization::Int8);
  for (uint64_t want : {83u, 323u, 1283u, 5123u}) {
    EXPECT_EQ(fetch_count(10, f, 3), want);
    f = widen(f);
  }
  EXPECT_EQ(fetch_count(0, 8, 3), 3u);
  // 2^62 * 8 is 2^65 and does not fit in 64 bits. The result must stick at the maximum, because a
  // wrapped product would ask for far too few hits.
  EXPECT_EQ(fetch_count(uint64_t{1} << 62, 8, 0), kU64Max);
  EXPECT_EQ(fetch_count(5, 1, kU64Max), kU64Max);
  EXPECT_EQ(widen(uint64_t{1} << 62), kU64Max);
  // The largest factor that can still be multiplied by 4: the product is 2^64 - 4, while 2^62
  // itself would give 2^64 and saturates.
  EXPECT_EQ(widen((uint64_t{1} << 62) - 1), ((uint64_t{1} << 62) - 1) * 4);
  // Without an ef the beam is 64 here; an ef below the fetch count is raised to it, since a beam
  // of 10 could not hold 50 hits.
  EXPECT_EQ(vector::beam_width(std::nullopt, 5), 64u);
  EXPECT_EQ(vector::beam_width(10, 50), 50u);
}

TEST(VectorSearchSizes, SortHitsByDistance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<vector::ScoredRow> rows;
  // The row remembers its input position in "i", so the check below can tell the two 0.5 entries
  // apart. Position 4 is +NaN and 5 is -NaN.
  for (double k : {0.5, -0.0, 0.0, -1.0, nan, -nan, 0.5}) rows.push_back({k, k, Row{{"i", RuntimeValue(int64_t(rows.size()))}}});
  // NaN compares false with everything, so a plain less-than would not be a valid sort order here.
  // The helper needs a total order, and a stable one for equal keys.
  vector::sort_hits_by_distance(rows);
  std::vector<int64_t> order;
  for (const auto& r : rows) order.push_back(*r.row.at("i").get_if<int64_t>());
  // -NaN first, -1.0, -0.0, 0.0, both 0.5 in input order, +NaN last.
  EXPECT_EQ(order, (std::vector<int64_t>{5, 3, 1, 2, 0, 6, 4}));
}

TEST_P(VectorSearchTest, DeclinesWithoutError) {
  add_graph(6);
  add_graph(6, index_def(VectorMetric::Euclidean, VectorQuantization::None, "twice"));
  // The same descriptor a second time, so the Euclidean index has two graph SSTs and there is no
  // single graph to search.
  add_graph(6, index_def(VectorMetric::Euclidean, VectorQuantization::None, "twice"));
  const RuntimeValue query(std::vector<float>{1, 0, 0, 0});
  // Negative zero counts as zero as well: the length of this vector is 0, and cosine would divide
  // by it.
  const RuntimeValue zeros(std::vector<float>{0.0f, -0.0f, 0.0f, 0.0f});
  const RuntimeValue short_query(std::vector<float>{1, 0, 0});
  const RuntimeValue text("not a vector");
  struct Case {
    const char* name;
    std::function<void(VectorSearchRequest&)> edit;
  };
  const std::vector<Case> cases = {
      {"no label", [](VectorSearchRequest& r) { r.label.reset(); }},
      {"other label", [](VectorSearchRequest& r) { r.label = "Nope"; }},
      {"other property", [](VectorSearchRequest& r) { r.property = "w"; }},
      {"metric without index", [](VectorSearchRequest& r) { r.metric = VectorMetric::Dot; }},
      {"two graph SSTs", [](VectorSearchRequest& r) { r.metric = VectorMetric::Euclidean; }},
      {"query not a vector", [&](VectorSearchRequest& r) { r.query = &text; }},
      {"query of another length", [&](VectorSearchRequest& r) { r.query = &short_query; }},
      {"cosine query of zeros", [&](VectorSearchRequest& r) { r.query = &zeros; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, so that one edit does not carry over into the next.
    VectorSearchRequest r = request(query, 3);
    c.edit(r);
    EXPECT_TRUE(run(db_.snapshot(), r).declined());
  }
}

TEST_P(VectorSearchTest, StaleOrMissingGraphDeclines) {
  // Without a digest (an object written before digests were recorded), so
  // that the decoder's validation is what refuses the object below.
  const SstDescriptor graph = db_.add_vector_index(
      index_def(), {{node_n(1), {1, 0, 0, 0}}, {node_n(2), {0, 1, 0, 0}}}, {}, testing::Digest::None);
  const RuntimeValue query(std::vector<float>{1, 0, 0, 0});
  // A posting that names an ordinal twice: the object does not validate.
  VectorGraphBody bad = testing::points_body(3);
  bad.filters["tag"]["s:a"].v = FilterPosting::Sparse{{1, 1}};
  db_.put_object(graph.path, Bytes(testing::object_of(bad)));
  // Once without a cache and once with a new one. The cache is created anew for each loop, so no
  // graph decoded earlier can stand in for the bad or deleted object.
  for (auto cache : {std::shared_ptr<CacheSet>(), testing::search_cache(1 << 20)}) {
    EXPECT_TRUE(run(db_.snapshot(cache), request(query, 1)).declined());
  }
  db_.delete_object(graph.path);
  for (auto cache : {std::shared_ptr<CacheSet>(), testing::search_cache(1 << 20)}) {
    EXPECT_TRUE(run(db_.snapshot(cache), request(query, 1)).declined());
  }
  // A node SST of the label written after the graph makes it stale.
  put(3, {{"v", std::vector<float>{1, 1, 1, 1}}});
  ASSERT_TRUE(db_.session().commit_batch());
  db_.flush_nodes("Doc");
  EXPECT_TRUE(run(db_.snapshot(), request(query, 1)).declined());
}

TEST_P(VectorSearchTest, EmptyFilterTermAndZeroKAnswerNothing) {
  add_graph(5);
  const RuntimeValue query(std::vector<float>{1, 0, 0, 0});
  // The second term allows no value at all. Terms must hold together, so no node can match,
  // whatever the first one admits.
  const std::vector<VectorFilterTerm> terms = {{"tag", {"a"}}, {"kind", {}}};
  VectorSearchRequest r = request(query, 3);
  r.filter_terms = terms;
  VectorSearchAnswer a = run(db_.snapshot(), r);
  // The graph's nodes have no records, and an ordinary search over such a graph declines. An empty
  // answer here means the result was settled without needing a graph hit.
  ASSERT_FALSE(a.declined());
  EXPECT_TRUE(a.rows->empty());
  VectorSearchAnswer zero = run(db_.snapshot(), request(query, 0));
  ASSERT_FALSE(zero.declined());
  EXPECT_TRUE(zero.rows->empty());
}

// Graph hits whose node cannot be read leave the attempt unverified: a
// complete attempt short of k rows then declines.
TEST_P(VectorSearchTest, UnresolvableGraphHitsDecline) {
  add_graph(5);
  const RuntimeValue query(std::vector<float>{1, 0, 0, 0});
  // None of the five ids leads to a record, so there are 0 rows for k = 3. Returning them as the
  // answer would claim that no nearer nodes exist.
  EXPECT_TRUE(run(db_.snapshot(), request(query, 3)).declined());
}

// Memtable versions hide the graph's copies and are scored exactly from
// their own vectors; a Vector8 query searches with code x scale.
TEST_P(VectorSearchTest, MemtableVersionsWin) {
  add_graph(8);
  std::vector<std::vector<float>> now;
  for (uint64_t i = 1; i <= 8; ++i) {
    now.push_back(random_vector(rng_));
    // The ids of the graph points, but with newly drawn vectors. Since each graph id gets a
    // memtable version, no graph hit is left to resolve.
    put(i, {{"v", now.back()}, {"i", int64_t(i)}});
  }
  put(9, {{"v", std::vector<float>{0, 0, 0, 0}}});    // not comparable under cosine: skipped
  put(10, {{"v", std::vector<float>{1, 2, 3, 4}}}, "Other");  // not of the label
  ASSERT_TRUE(db_.session().commit_batch());

  const RuntimeValue query(VecI8{{2, -4, 0, 2}, 0.5f});
  // The codes {2, -4, 0, 2} times the scale 0.5, which is the vector the expected scores are
  // computed from.
  const std::vector<float> q = {1.0f, -2.0f, 0.0f, 1.0f};
  std::vector<std::pair<double, uint64_t>> want;
  for (uint64_t i = 1; i <= 8; ++i) {
    double dot = 0, na = 0, nb = 0;
    for (size_t j = 0; j < kDim; ++j) {
      dot += double(now[i - 1][j]) * q[j];
      na += double(now[i - 1][j]) * now[i - 1][j];
      nb += double(q[j]) * q[j];
    }
    want.emplace_back(dot / (std::sqrt(na) * std::sqrt(nb)), i);
  }
  std::sort(want.begin(), want.end(), std::greater<>());

  // Nothing is staged after the commit, so the snapshot that includes staged writes must give the
  // same rows as the plain one.
  for (bool staged : {false, true}) {
    VectorSearchAnswer a =
        run(staged ? db_.session().snapshot_with_staged() : db_.snapshot(), request(query, 5));
    ASSERT_FALSE(a.declined());
    ASSERT_EQ(a.rows->size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      const Row& row = (*a.rows)[i];
      const auto* node = row.at("n").get_if<NodeValue>();
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->id, node_n(want[i].second));
      EXPECT_NEAR(*row.at("score").get_if<double>(), want[i].first, 1e-12);
    }
  }
}

TEST_P(VectorSearchTest, MemtableVectorOfAnotherLengthFails) {
  // Staging refuses such a vector under the index: it predates the index.
  put(7, {{"v", std::vector<float>{1, 2, 3}}});
  ASSERT_TRUE(db_.session().commit_batch());
  // Must come after the commit above, since the index would make staging refuse the vector of
  // length 3.
  add_graph(3);
  const RuntimeValue query(std::vector<float>{1, 0, 0, 0});
  auto out = vector_index_search(db_.snapshot(), request(query, 2));
  // An error and not a decline: a query of the wrong length declines, but a stored value of the
  // wrong length fails the search.
  ASSERT_FALSE(out);
  const auto* eval = out.error().get_if<EvalError>();
  ASSERT_NE(eval, nullptr) << out.error().to_string();
  EXPECT_EQ(eval->message, "vector dimension mismatch (3 vs 4)");
}

TEST_P(VectorSearchTest, PredicateFiltersMemtableCandidates) {
  add_graph(4);
  for (uint64_t i = 1; i <= 4; ++i) put(i, {{"v", random_vector(rng_)}, {"i", int64_t(i)}});
  ASSERT_TRUE(db_.session().commit_batch());
  const RuntimeValue query(std::vector<float>{1, 0, 0, 0});
  const Predicate even("n.i % 2 = 0");
  VectorSearchRequest r = request(query, 10);
  r.predicate = even.expr();
  VectorSearchAnswer a = run(db_.snapshot(), r);
  ASSERT_FALSE(a.declined());
  // Nodes 2 and 4 pass. Two rows for k = 10 are a full answer and not a decline, because the
  // memtable versions cover the four graph points and nothing stays unresolved.
  ASSERT_EQ(a.rows->size(), 2u);
  for (const Row& row : *a.rows) {
    EXPECT_EQ(*row.at("n").get_if<NodeValue>()->properties.at("i").get_if<int64_t>() % 2, 0);
  }

  // A deadline one second in the past must stop the search with the timeout error; a decline would
  // hide that the time ran out.
  ReadContext past(ReadContext::Clock::now() - std::chrono::seconds(1));
  r.ctx = &past;
  auto late = vector_index_search(db_.snapshot(), r);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "query exceeded the configured timeout");
}

// Objects written before graphs were laid out for reading in place answer as
// the in-place object of the same graph does. On a local store the in-place
// object is mapped, so a search-index budget far below the decoded graph
// serves it, while the decoded form is still refused.
TEST_P(VectorSearchTest, EveryStoredVersionAnswersAlike) {
  for (const auto& [metric, q] : {std::pair{VectorMetric::Cosine, VectorQuantization::None},
                                  std::pair{VectorMetric::Cosine, VectorQuantization::Int8},
                                  std::pair{VectorMetric::Dot, VectorQuantization::None},
                                  std::pair{VectorMetric::Euclidean, VectorQuantization::None}}) {
    // A store of its own for each pair of metric and quantization, because the graph object is
    // replaced halfway through.
    SearchStore db(GetParam());
    const VectorIndexDescriptor def = index_def(metric, q);
    std::vector<VectorEntry> entries;
    for (uint64_t i = 1; i <= 300; ++i) {
      entries.push_back({node_n(i), random_vector(rng_)});
      ASSERT_TRUE(db.session().upsert_node("Doc", node_n(i), node_record({{"v", entries.back().vector}})));
    }
    ASSERT_TRUE(db.session().commit_batch());
    db.flush_nodes("Doc");
    // The object is overwritten below with other bytes, which a recorded digest would no longer
    // match.
    const SstDescriptor d = db.add_vector_index(def, entries, {}, testing::Digest::None);
    // Builds the graph again from the same definition and entries, then decodes it and encodes its
    // parts in the older form. Both objects thus describe one graph, and differing answers can
    // only come from how it is read.
    auto built = VectorGraph::build(def, entries, {});
    ASSERT_TRUE(built && *built);
    const VectorGraph g = *VectorGraph::decode((*built)->bytes.span());
    const VectorGraphBody body{g.dim, g.metric, g.node_ids, g.storage, g.adjacency, g.entry, g.filters};
    const std::string v4 = *encode_vector_graph(body);

    // Runs five queries through one cache and collects ids with scores. An error gives nullopt
    // quietly, whereas a decline also records a failure, so a caller that expects nullopt is
    // expecting an error.
    auto answers = [&](std::shared_ptr<CacheSet> cache) {
      std::vector<std::vector<std::pair<NodeId, double>>> out;
      for (int k = 0; k < 5; ++k) {
        const RuntimeValue query(random_vector(rng_));
        VectorSearchRequest r = request(query, 7);
        r.metric = metric;
        auto a = vector_index_search(db.snapshot(cache), r);
        if (!a) return std::optional<decltype(out)>();
        EXPECT_FALSE(a->declined());
        if (a->declined()) return std::optional<decltype(out)>();
        auto& rows = out.emplace_back();
        for (const Row& row : *a->rows)
          rows.emplace_back(row.at("n").get_if<NodeValue>()->id, *row.at("score").get_if<double>());
      }
      return std::optional(out);
    };
    const uint64_t small = 4096;
    // Guards the premise of the budget checks: 4096 must really be less than the decoded graph
    // needs.
    ASSERT_LT(small, vector_graph::estimate(kDim, entries.size(), def.r));
    // answers() draws its queries from rng_. Putting this saved state back before each later call
    // repeats the same five queries; without it the results could not be compared.
    std::mt19937 start = rng_;
    const auto in_place = answers(nullptr);
    ASSERT_TRUE(in_place);
    if (GetParam() == Backend::Local) {
      rng_ = start;
      EXPECT_EQ(answers(testing::search_cache(small)), in_place);
    }
    // From here on the older form lies at the same path. The in-place answers had to be collected
    // before this point.
    db.replace_object(d.path, Bytes(v4));
    rng_ = start;
    EXPECT_EQ(answers(nullptr), in_place);
    rng_ = start;
    EXPECT_EQ(answers(testing::search_cache(1 << 22)), in_place);
    rng_ = start;
    // The older form has to be decoded in full and does not fit the small budget, so the search
    // fails on either backend.
    EXPECT_EQ(answers(testing::search_cache(small)), std::nullopt);
  }
}

// Runs each TEST_P above once on the memory store and once on the local one; the plain TESTs use
// no store and run once.
INSTANTIATE_TEST_SUITE_P(Stores, VectorSearchTest, ::testing::Values(Backend::Memory, Backend::Local),
                         testing::backend_name);

}  // namespace
}  // namespace korvel
