// The search procedures through CALL over a namespace whose full-text and
// vector indexes compaction built: index and scan agree, the vector index
// finds what the exact scan finds, filters, k and both fusions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>

#include "korvel/query/exec/vector_index_search.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/flush/manifest_change.h"
#include "korvel/storage/sst/text/bm25.h"
#include "korvel/storage/sst/text/index.h"
#include "korvel/storage/sst/text/tokenize.h"
#include "procedure_test_util.h"

namespace korvel::exec_testing {
namespace {

using korvel::testing::Backend;
using korvel::testing::node_record;
using korvel::testing::SessionStore;

// Sets up one in-memory namespace of 600 documents for the whole suite and then queries it through
// CALL. A query text is planned, executed on a fresh snapshot and reduced to (n, score) pairs,
// which are compared with a second form of the same search or with cosines computed in the test.
// The property n leads from a row back to the document kept in memory. The tests share the session
// and write nothing to the graph, so they can run in any order, but the setup steps depend on one
// another.
constexpr uint64_t kDocs = 600;
// Shared by the index descriptor, the stored embeddings and the random query vectors. The mismatch
// text at the end of ArgumentErrors spells it out as 8, so the two change together.
constexpr size_t kDim = 8;
// The draw in the setup takes rng() % 8, so the length of this list and that constant must stay
// equal.
const char* const kWords[] = {"red", "green", "blue", "apple", "car", "sky", "sea", "tree"};

// What was stored for one document, kept so that a test can compute the expected answer without
// asking the database.
struct Doc {
  std::string body;
  std::string tag;
  std::vector<float> emb;
};

class SearchProcedureTest : public ::testing::Test {
 protected:
  // The indexes are declared first, then the documents are written, committed, flushed and
  // compacted. An ASSERT that fails here leaves the function at once, with the later pointers
  // still null.
  static void SetUpTestSuite() {
    store_ = new SessionStore(Backend::Memory);
    // release() gives up the owning pointer, so from here on session_ has to be deleted by hand.
    session_ = store_->open().release();
    // The edits below go into a successor of the current manifest. They take effect only when
    // commit_manifest_change stores it.
    Manifest next = session_->manifest_state().manifest.successor(session_->identity().writer_id);
    // The index fixes the metric as cosine. queryNodes names only the index, so the recall test
    // must rank its own answer by cosine as well.
    next.vector_indexes = {VectorIndexDescriptor{"vi", "Doc", "emb", kDim, VectorMetric::Cosine, 16,
                                                 64, 1.2f, VectorQuantization::None}};
    // The index covers body alone. A search that names any further property is outside its target,
    // which the BM25 test uses to get a scan.
    next.text_indexes = {TextIndexDescriptor::make("ti", "Doc", {"body"})};
    ASSERT_TRUE(flush::commit_manifest_change(session_->store(), std::move(next),
                                              session_->identity(), session_->manifest_state()));
    // The first session was opened before the indexes were declared. It is freed before the
    // pointer is overwritten, and its replacement opens on the changed manifest.
    delete session_;
    session_ = store_->open().release();
    // A fixed seed gives the same documents on every run of a build. The normal distribution's
    // algorithm is left open by the C++ standard, so another standard library may produce other
    // embeddings.
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    docs_ = new std::vector<Doc>();
    // Numbers start at 1, so document n sits at index n - 1 of docs_.
    for (uint64_t n = 1; n <= kDocs; ++n) {
      Doc d;
      // The shared first word gives a query that must match all the documents, whatever the random
      // words are.
      d.body = "common";
      // One to six words are drawn with repetition, so both the length of a body and the count of
      // a term in it vary, and BM25 scores vary with them.
      const int words = 1 + rng() % 6;
      for (int w = 0; w < words; ++w) d.body += std::string(" ") + kWords[rng() % 8];
      // Documents 3, 6, 9 and so on get x, 200 of the 600. The filter tests can therefore check n
      // % 3 instead of reading the tag back.
      d.tag = (n % 3 == 0) ? "x" : "y";
      for (size_t i = 0; i < kDim; ++i) d.emb.push_back(normal(rng));
      // The values are built from copies of the fields, because d is still needed whole for docs_.
      // The number is stored as int64_t, the type hits() reads.
      PropertyMap p{{"body", PropertyValue(d.body)},
                    {"tag", PropertyValue(d.tag)},
                    {"n", PropertyValue(static_cast<int64_t>(n))},
                    {"emb", PropertyValue(d.emb)}};
      ASSERT_TRUE(session_->upsert_node("Doc", node_n(n), node_record(p)));
      docs_->push_back(std::move(d));
    }
    // The order matters: the upserts are only staged until this commit, the flush writes out what
    // was committed, and the compaction pass builds the indexes from what was flushed.
    ASSERT_TRUE(session_->commit_batch());
    ASSERT_TRUE(flush::flush_session(*session_));
    // Nothing else works on this session during setup, so locks local to the function are enough
    // for the pass.
    TicketMutex writer, compaction;
    auto pass = compact::run_pass(session_->runtime(), compaction, writer, *session_);
    ASSERT_TRUE(pass) << pass.error().to_string();
  }
  static void TearDownTestSuite() {
    // The session goes before the store it was opened from. Deleting a null pointer does nothing,
    // so this also holds after a setup that stopped before docs_ was made.
    delete session_;
    delete store_;
    delete docs_;
  }

  static Snapshot snapshot() { return session_->snapshot(); }

  // (n, score) of each row, rows in order.
  static std::vector<std::pair<uint64_t, double>> hits(const std::string& query,
                                                       const QueryParams& params = {}) {
    auto plan = plan_of(query);
    EXPECT_TRUE(plan) << (plan ? "" : plan.error());
    std::vector<std::pair<uint64_t, double>> out;
    // A function that returns a value cannot use ASSERT, and EXPECT carries on after a failure, so
    // this return keeps the failed plan from being dereferenced. The test still fails, even if it
    // expected no rows.
    if (!plan) return out;
    auto rows = walker::execute_with(*plan, snapshot(), params, false, nullptr);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().to_string());
    if (!rows) return out;
    for (const Row& r : *rows) {
      // Both pointers are dereferenced unchecked. A query given to hits() must return an integer
      // as n and a double as score, under exactly these names.
      out.emplace_back(*r.at("n").get_if<int64_t>(), *r.at("score").get_if<double>());
    }
    return out;
  }

  // Drops the scores but keeps the order, so comparing two results compares their ranking and not
  // just their members.
  static std::vector<uint64_t> ids(const std::vector<std::pair<uint64_t, double>>& h) {
    std::vector<uint64_t> out;
    for (const auto& [n, s] : h) out.push_back(n);
    return out;
  }

  static SessionStore* store_;
  static WriterSession* session_;
  // Owned by the fixture and filled once. Tests index it with n - 1.
  static std::vector<Doc>* docs_;
};

SessionStore* SearchProcedureTest::store_ = nullptr;
WriterSession* SearchProcedureTest::session_ = nullptr;
std::vector<Doc>* SearchProcedureTest::docs_ = nullptr;

// Runs the same BM25 search in a form the index can serve and in one it cannot, and wants the same
// ranking and scores from both.
TEST_F(SearchProcedureTest, Bm25ByIndexAndByScanGiveTheSameRows) {
  // The index answers for exactly this target.
  auto served = TextIndex::search(snapshot(), "ti", "Doc", korvel::text::query_terms("red apple"), 5);
  // The first test is that the call succeeded, the second that the index gave an answer. Without
  // the second, both forms below could be scans and would agree without showing anything about the
  // index.
  ASSERT_TRUE(served && *served);
  // Each suffix is pasted into the argument map: no k, a small one, zero, and one larger than the
  // 600 documents.
  for (const char* k : {"", ", k: 5", ", k: 0", ", k: 1000"}) {
    SCOPED_TRACE(k);
    // `tag` lies outside the index's target, and no document has `zz`, so
    // the second form scans the same documents.
    auto by_index = hits(std::string("CALL search.bm25({label: 'Doc', text_property: 'body', "
                                     "query: 'red apple common'") + k +
                         "}) YIELD node, score RETURN node.n AS n, score");
    auto by_scan = hits(std::string("CALL search.bm25({label: 'Doc', text_properties: ['zz', 'body'], "
                                    "query: 'red apple common'") + k +
                        "}) YIELD node, score RETURN node.n AS n, score");
    // Equal id lists also have equal lengths, and ASSERT leaves the test otherwise, so the loop
    // can index both results with i. Documents with equal scores must come in the same order too.
    ASSERT_EQ(ids(by_index), ids(by_scan));
    for (size_t i = 0; i < by_index.size(); ++i) {
      // The two paths may add the term scores up differently, so the last bits of a double are
      // allowed to differ.
      EXPECT_NEAR(by_index[i].second, by_scan[i].second, 1e-12);
    }
  }
  // Every document holds `common`: more hits than one lookup chunk.
  EXPECT_EQ(hits("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'common'}) "
                 "YIELD node, score RETURN node.n AS n, score")
                .size(),
            kDocs);
  // A query without a single word is no error: hits() would record a failed plan or execution, so
  // this asks for success with zero rows.
  EXPECT_TRUE(hits("CALL search.bm25({label: 'Doc', text_property: 'body', query: '!!'}) "
                   "YIELD node, score RETURN node.n AS n, score")
                  .empty());
}

// The reference for the recall test, summed in double from the float inputs. For (1, 0) and (1, 1)
// the dot product is 1 and the squared norms are 1 and 2, which gives 1 / sqrt(2), about 0.707. b
// needs at least as many elements as a, and a zero vector would give NaN.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * double(b[i]);
    na += double(a[i]) * double(a[i]);
    nb += double(b[i]) * double(b[i]);
  }
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

TEST_F(SearchProcedureTest, VectorIndexRecallAgainstTheExactScan) {
  // The index answers on this snapshot (it does not decline to the scan).
  const RuntimeValue probe(docs_->front().emb);
  // The request holds plain pointers to this object and to probe, so both must outlive the search
  // call.
  const QueryParams none;
  VectorSearchRequest r;
  r.node_binding = "node";
  r.label = "Doc";
  r.property = "emb";
  r.query = &probe;
  r.score_binding = "score";
  r.params = &none;
  r.k = 10;
  auto answer = vector_index_search(snapshot(), r);
  // A declined answer is not an error, so it is tested separately. If the index declined, the scan
  // would answer the queries below and the recall would say nothing about the index.
  ASSERT_TRUE(answer && !answer->declined());
  // A seed other than the setup's, so the queries are new vectors and not a replay of the stored
  // ones.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  size_t found = 0, wanted = 0;
  for (int q = 0; q < 20; ++q) {
    std::vector<float> query;
    for (size_t i = 0; i < kDim; ++i) query.push_back(normal(rng));
    std::vector<std::pair<double, uint64_t>> exact;
    // The cosine is negated so that an ascending sort puts the closest first: 0.9 and 0.2 become
    // -0.9 and -0.2. Equal cosines fall back to the smaller n, the pair's second member.
    for (uint64_t n = 1; n <= kDocs; ++n) exact.emplace_back(-cosine((*docs_)[n - 1].emb, query), n);
    std::sort(exact.begin(), exact.end());
    QueryParams params{{"q", RuntimeValue(query)}};
    auto by_index = hits("CALL db.index.vector.queryNodes('vi', 10, $q) YIELD node, score "
                         "RETURN node.n AS n, score",
                         params);
    // Euclidean has no index here: the exact scan answers.
    auto scanned = hits("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 10, "
                        "metric: 'cosine', filter: {n: {gte: 1}}}) YIELD node, score "
                        "RETURN node.n AS n, score",
                        params);
    // The loops below read ten entries of each result, so a shorter one has to end the test here.
    ASSERT_EQ(by_index.size(), 10u);
    ASSERT_EQ(scanned.size(), 10u);
    // The index is judged by membership in the true ten, wherever in its list a hit stands. The
    // scanned rows must match position by position.
    std::set<uint64_t> truth;
    for (size_t i = 0; i < 10; ++i) truth.insert(exact[i].second);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(scanned[i].first, exact[i].second);
      // contains() adds 1 for a hit among the true ten and 0 otherwise.
      found += truth.contains(by_index[i].first);
    }
    wanted += 10;
  }
  // Twenty queries of ten give 200 wanted hits, so at least 190 must be found. The graph search is
  // approximate, hence a share and not equality.
  EXPECT_GE(double(found) / double(wanted), 0.95);
}

TEST_F(SearchProcedureTest, FiltersAndK) {
  auto tagged = hits("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 50, "
                     "filter: {tag: 'x'}}) YIELD node, score RETURN node.n AS n, score",
                     {{"q", RuntimeValue(docs_->front().emb)}});
  // 200 documents carry x, so all 50 places can be filled. Cutting to the nearest 50 first and
  // filtering afterwards would leave only about a third of them.
  ASSERT_EQ(tagged.size(), 50u);
  for (const auto& [n, s] : tagged) EXPECT_EQ(n % 3, 0u);
  auto ranged = hits("CALL db.index.vector.queryNodes('vi', 7, $q, {filter: {n: {lt: 100, gte: 90}}}) "
                     "YIELD node, score RETURN node.n AS n, score",
                     {{"q", RuntimeValue(docs_->front().emb)}});
  // The range admits the ten documents 90 to 99, more than the k of 7, so a full result is due
  // although 590 documents are excluded.
  ASSERT_EQ(ranged.size(), 7u);
  for (const auto& [n, s] : ranged) EXPECT_TRUE(n >= 90 && n < 100);
  // A k of zero is valid and gives no rows. An error would be recorded inside hits().
  EXPECT_EQ(hits("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 0}) "
                 "YIELD node, score RETURN node.n AS n, score",
                 {{"q", RuntimeValue(docs_->front().emb)}})
                .size(),
            0u);
}

TEST_F(SearchProcedureTest, HybridFusions) {
  // The query vector is document 1's own embedding, which makes that document the expected first
  // hit of the dense leg.
  QueryParams params{{"q", RuntimeValue(docs_->front().emb)}};
  // Only a sparse leg: rrf scores are 1/61, 1/62, ... in the sparse order.
  auto sparse = hits("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'red car', "
                     "k: 3}) YIELD node, score RETURN node.n AS n, score");
  auto rrf = hits("CALL search.hybrid({label: 'Doc', k: 3, query_text: 'red car', "
                  "text_property: 'body'}) YIELD node, score RETURN node.n AS n, score");
  ASSERT_EQ(ids(rrf), ids(sparse));
  // Rank r scores 1 / (60 + r), so the first row gets 1/61 and the third 1/63. The BM25 score
  // decides only the order.
  EXPECT_DOUBLE_EQ(rrf[0].second, 1.0 / 61);
  EXPECT_DOUBLE_EQ(rrf[2].second, 1.0 / 63);
  // Both legs, linear: the best of each leg gets its weight in full.
  auto linear = hits("CALL search.hybrid({label: 'Doc', k: 5, query_text: 'red car', "
                     "text_property: 'body', query_vector: $q, vector_property: 'emb', "
                     "fusion: 'LINEAR', alpha: 1.0}) YIELD node, score RETURN node.n AS n, score",
                     params);
  // With alpha at 1.0 the dense leg has the whole weight, so its best hit scores exactly 1.0. The
  // fusion name is given in capitals and must still select linear.
  ASSERT_EQ(linear.size(), 5u);
  EXPECT_EQ(linear[0].first, 1u);  // its own vector
  EXPECT_DOUBLE_EQ(linear[0].second, 1.0);
  // A filter holds on both legs and on the final rows; the filtered sparse
  // leg goes through the index candidates, or straight to the scan at cap 0.
  for (const char* cap : {"65536", "0", "x"}) {
    SCOPED_TRACE(cap);
    // The last argument replaces the value of the round before. The cap may change how the text
    // leg is computed but not its rows, and that includes x, which is not a number.
    setenv("KORVEL_HYBRID_TEXT_FILTER_CANDIDATE_CAP", cap, 1);
    auto filtered = hits("CALL search.hybrid({label: 'Doc', k: 20, query_text: 'red car', "
                         "text_property: 'body', query_vector: $q, vector_property: 'emb', "
                         "filter: {tag: 'x'}}) YIELD node, score RETURN node.n AS n, score",
                         params);
    ASSERT_EQ(filtered.size(), 20u);
    for (const auto& [n, s] : filtered) EXPECT_EQ(n % 3, 0u);
    auto sparse_only = hits("CALL search.hybrid({label: 'Doc', k: 4, query_text: 'red car', "
                            "text_property: 'body', filter: {tag: 'x'}}) YIELD node, score "
                            "RETURN node.n AS n, score");
    // The reference ranks first and filters afterwards. It gives no k, which leaves the search
    // uncut, as the 600 rows for common show, so the first four x rows are the best four.
    auto scanned = hits("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'red car'}) "
                        "YIELD node, score WITH node, score WHERE node.tag = 'x' "
                        "RETURN node.n AS n, score LIMIT 4");
    // Only the ids are compared, since one side carries fused rank scores and the other raw BM25
    // scores.
    EXPECT_EQ(ids(sparse_only), ids(scanned));
  }
  // The environment belongs to the process, so the last value would otherwise stay set for the
  // tests that run after this one.
  unsetenv("KORVEL_HYBRID_TEXT_FILTER_CANDIDATE_CAP");
}

TEST_F(SearchProcedureTest, ArgumentErrors) {
  struct Case {
    // message is the text between the error class and the position. The loop adds both, so the
    // rows leave them out.
    const char* query;
    const char* message;
  };
  // Several rows hold more than one mistake and so fix the order of the checks: ef: -1 is reported
  // before the unknown index nope, and alpha: 1.5 before the absent text property. Others fix the
  // spelling: L1 and Between come back in lower case.
  const Case cases[] = {
      {"CALL search.bm25() YIELD node RETURN node",
       "search.bm25 requires one map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"},
      {"CALL search.bm25('x') YIELD node RETURN node",
       "search.bm25 expects a single map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"},
      {"CALL search.bm25({query: 'a'}) YIELD node RETURN node", "search.bm25 requires a `label` string"},
      {"CALL search.bm25({label: 'Doc'}) YIELD node RETURN node", "search.bm25 requires a `query` string"},
      {"CALL search.bm25({label: 'Doc', query: 'a', text_properties: 'body'}) YIELD node RETURN node",
       "search.bm25 `text_properties` must be a list of strings"},
      {"CALL search.bm25({label: 'Doc', query: 'a', text_properties: []}) YIELD node RETURN node",
       "search.bm25 `text_properties` must be non-empty"},
      {"CALL search.bm25({label: 'Doc', query: 'a', text_property: 1}) YIELD node RETURN node",
       "search.bm25 `text_property` must be a string"},
      {"CALL search.bm25({label: 'Doc', query: 'a'}) YIELD node RETURN node",
       "search.bm25 requires `text_property` (string) or `text_properties` (list)"},
      {"CALL search.bm25({label: 'Doc', query: 'a', text_property: 'body', k: 1.5}) YIELD node RETURN node",
       "search.bm25 `k` must be a non-negative integer"},
      {"CALL search.nope() YIELD node RETURN node",
       "unknown procedure `search.nope` (supported: search.bm25, search.vector, search.hybrid)"},
      {"CALL db.index.vector.query() YIELD node RETURN node",
       "unknown procedure `db.index.vector.query` (supported: queryNodes)"},
      {"CALL search.vector({}, {}) YIELD node RETURN node", "search.vector requires one map argument"},
      {"CALL search.vector(1) YIELD node RETURN node", "search.vector expects a single map argument"},
      {"CALL search.vector({label: 'Doc'}) YIELD node RETURN node", "search.vector requires a `property` string"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1, 'a']}) YIELD node RETURN node",
       "search.vector requires a `query` vector (list or vector())"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], k: -1}) YIELD node RETURN node",
       "search.vector `k` must be a non-negative integer"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], ef: 'x'}) YIELD node RETURN node",
       "search.vector `ef` must be a non-negative integer"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], metric: 'L1'}) YIELD node RETURN node",
       "unknown metric `l1` (cosine|dot|euclidean)"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], metric: 3}) YIELD node RETURN node",
       "`metric` must be a string"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], filter: {}}) YIELD node RETURN node",
       "`filter` must not be empty"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], filter: 'x'}) YIELD node RETURN node",
       "`filter` must be a map of property \xE2\x86\x92 value or { op: value }"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], filter: {n: {Between: 1}}}) "
       "YIELD node RETURN node",
       "`filter` `n`: unknown operator `between` (eq|ne|gt|gte|lt|lte|in)"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], filter: {n: {}}}) YIELD node RETURN node",
       "`filter` `n`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], filter: {tag: {`in`: 'a'}}}) "
       "YIELD node RETURN node",
       "`filter` `tag.in` must be a list"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], filter: {n: [1, null]}}) "
       "YIELD node RETURN node",
       "`filter` values cannot be null (a null comparison matches no rows); omit the key instead"},
      {"CALL search.vector({label: 'Doc', property: 'emb', query: [1], filter: {m: {eq: {a: 1}}}}) "
       "YIELD node RETURN node",
       "`filter` values must be scalars (string/number/bool) or lists of them"},
      {"CALL db.index.vector.queryNodes('vi', 1) YIELD node RETURN node",
       "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \xE2\x80\xA6, filter: {\xE2\x80\xA6}}])"},
      {"CALL db.index.vector.queryNodes(1, 1, [1]) YIELD node RETURN node",
       "queryNodes `indexName` must be a string"},
      {"CALL db.index.vector.queryNodes('vi', -1, [1]) YIELD node RETURN node",
       "queryNodes `k` must be a non-negative integer"},
      {"CALL db.index.vector.queryNodes('vi', 1, 'x') YIELD node RETURN node",
       "queryNodes `queryVector` must be a list or vector()"},
      {"CALL db.index.vector.queryNodes('vi', 1, [1], 2) YIELD node RETURN node",
       "queryNodes optional fourth argument must be a map"},
      {"CALL db.index.vector.queryNodes('nope', 1, [1], {ef: -1}) YIELD node RETURN node",
       "queryNodes option `ef` must be a non-negative integer"},
      {"CALL db.index.vector.queryNodes('nope', 1, [1]) YIELD node RETURN node",
       "no vector index named `nope`"},
      {"CALL search.hybrid({k: 1}) YIELD node RETURN node", "search.hybrid requires a `label` string"},
      {"CALL search.hybrid({label: 'Doc', rrf_k: 0, query_text: 'a', text_property: 'body'}) YIELD node RETURN node",
       "search.hybrid `rrf_k` must be > 0"},
      {"CALL search.hybrid({label: 'Doc', rrf_k: '60'}) YIELD node RETURN node",
       "search.hybrid `rrf_k` must be a number"},
      {"CALL search.hybrid({label: 'Doc', alpha: 1.5, query_text: 'a'}) YIELD node RETURN node",
       "search.hybrid `alpha` must be in [0, 1]"},
      {"CALL search.hybrid({label: 'Doc', k_sparse: -1}) YIELD node RETURN node",
       "search.hybrid `k_sparse` must be a non-negative integer"},
      {"CALL search.hybrid({label: 'Doc', query_vector: [1]}) YIELD node RETURN node",
       "search.hybrid dense leg needs both `query_vector` and `vector_property`"},
      {"CALL search.hybrid({label: 'Doc', k: 2}) YIELD node RETURN node",
       "search.hybrid needs a dense leg (query_vector + vector_property) and/or a sparse leg "
       "(query_text + text_property/properties)"},
      {"CALL search.hybrid({label: 'Doc', query_text: null}) YIELD node RETURN node",
       "search.hybrid `query_text` must be a string"},
      {"CALL search.hybrid({label: 'Doc', query_text: 'a'}) YIELD node RETURN node",
       "search.hybrid sparse leg requires `text_property` or `text_properties`"},
      {"CALL search.hybrid({label: 'Doc', query_text: 'a', text_properties: [1]}) YIELD node RETURN node",
       "search.hybrid `text_properties` must be a list of strings"},
      {"CALL search.hybrid({label: 'Doc', query_text: 'a', text_property: 'body', fusion: 'max'}) "
       "YIELD node RETURN node",
       "unknown fusion `max` (rrf|linear)"},
      {"CALL search.hybrid({label: 'Doc', query_vector: 'x', vector_property: 'emb'}) YIELD node RETURN node",
       "search.hybrid `query_vector` must be a list or vector()"},
      {"CALL search.bm25({label: 'Doc', query: 'a', text_property: 'body'}) YIELD nodes RETURN nodes",
       "procedure `search.bm25` has no output column `nodes` (available: node, score)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The whole text is compared, not a prefix, so any change of wording in a procedure's error
    // has to be made here too.
    EXPECT_EQ(call(snapshot(), c.query), "error: EvalError: " + std::string(c.message) + " at [0..0)");
  }
  // A vector of the wrong size fails the exact scan.
  EXPECT_EQ(call(snapshot(), "CALL search.vector({label: 'Doc', property: 'emb', query: [1, 2], "
                             "metric: 'l2'}) YIELD node RETURN node"),
            "error: EvalError: vector dimension mismatch (8 vs 2) at [0..0)");
}

}  // namespace
}  // namespace korvel::exec_testing
