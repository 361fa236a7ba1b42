/*
 * Exercises the rewrite that turns "sort by similarity, keep the first k" into a vector index
 * search. Query-text cases go through the shared pass helpers, while the other tests build or
 * lower a plan themselves and call rewrite_vector_search directly. Both routes hand the pass a
 * Stats naming the available indexes and compare the printed plan. The last test runs
 * unique_lookup_pass first, since its output is then the input of the rewrite.
 */
#include "korvel/query/optimize/vector_search.h"

#include "korvel/query/optimize/unique_lookup.h"
#include "query/optimize/optimize_text.h"

namespace korvel::optimize::testing {
namespace {

Pass vector = rewrite_vector_search;

// Plans print these metrics as numbers: the cosine index gives metric=0, the Euclidean one
// metric=2. The result is returned by value, so a test can chain further statistics onto its own
// copy.
Stats indexes() {
  return Stats()
      .vector_index("Doc", "embedding", VectorMetric::Cosine)
      .vector_index("Img", "v", VectorMetric::Euclidean);
}

// Nearest first means DESC for cosine similarity but ascending for Euclidean distance. The indexed
// property may be either argument, k may be a literal or a parameter, and a WHERE on the node
// moves into the search as its filter.
TEST(VectorSearch, TopKBySimilarityBecomesASearch) {
  const PassCase cases[] = {
      {"MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.embedding, $q) DESC LIMIT 5", R"(
Project [d AS d]
  VectorSearch d:Doc.embedding query=$q k=5 metric=0 AS score
)"},
      {"MATCH (d:Doc) RETURN d ORDER BY COSINE_SIMILARITY($q, d.embedding) DESC LIMIT $k", R"(
Project [d AS d]
  VectorSearch d:Doc.embedding query=$q k=$k metric=0 AS score
)"},
      {"MATCH (i:Img) RETURN i ORDER BY euclidean_distance(i.v, [1.0, 2.0]) LIMIT 3", R"(
Project [i AS i]
  VectorSearch i:Img.v query=[1.0, 2.0] k=3 metric=2 AS score
)"},
      {"MATCH (d:Doc) WHERE d.lang = 'en' "
       "RETURN d, cosine_similarity(d.embedding, $q) AS sim ORDER BY sim DESC LIMIT 5",
       R"(
Project [d AS d, cosine_similarity(d.embedding, $q) AS sim]
  VectorSearch d:Doc.embedding query=$q k=5 metric=0 AS score filter=(d.lang = 'en')
)"},
  };
  run_pass_cases(cases, vector, indexes());
}

TEST(VectorSearch, ScoreAliasFromTheProjectBelow) {
  // Builds TopN over Project over Filter over a scan, so the projection lies below the sort and
  // the search has to replace it as well.
  auto top_over = [](std::vector<plan::ProjectionItem> items) {
    plan::LogicalPlan project = plan::Project{
        false, false, plan::make_plan(plan::Filter{scan("d", "Doc"), ex("d.lang = 'en'")}),
        std::move(items)};
    std::vector<plan::SortKey> keys;
    keys.push_back({ex("cosine_similarity(d.embedding, $q)"), true});
    // The counts are skip, then limit: 0 and 5 become k=5.
    return plan::LogicalPlan(plan::TopN{plan::make_plan(std::move(project)), std::move(keys),
                                        plan::CountSpec::integer(0), plan::CountSpec::integer(5)});
  };
  std::vector<plan::ProjectionItem> items;
  items.push_back({ex("d"), "d"});
  items.push_back({ex("cosine_similarity(d.embedding, [1.0])"), "sim"});
  EXPECT_EQ(plan_text(rewrite_vector_search(top_over(std::move(items)), indexes())), trimmed(R"(
VectorSearch d:Doc.embedding query=$q k=5 metric=0 AS sim filter=(d.lang = 'en')
)"));
  // An item the search would not bind keeps the TopN.
  std::vector<plan::ProjectionItem> more;
  more.push_back({ex("d"), "d"});
  more.push_back({ex("d.title"), "t"});
  EXPECT_TRUE(plan_text(rewrite_vector_search(top_over(std::move(more)), indexes())).starts_with("TopN"));
}

// The sort direction, query vector, function, limit, label or plan shape rules out a search here.
// With SKIP 1 LIMIT 5, for example, six ranked rows are needed, and a search for five would leave
// four.
TEST(VectorSearch, NonQualifyingShapesStay) {
  for (const char* q : {
           "MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.embedding, $q) LIMIT 5",
           "MATCH (i:Img) RETURN i ORDER BY euclidean_distance(i.v, $q) DESC LIMIT 5",
           "MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.embedding, d.other) DESC LIMIT 5",
           "MATCH (d:Doc), (m) RETURN d ORDER BY cosine_similarity(d.embedding, m.vec) DESC LIMIT 5",
           "MATCH (d:Doc) RETURN d ORDER BY dot_product(d.embedding, $q) DESC LIMIT 5",
           "MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.embedding, $q) DESC",
           "MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.embedding, $q) DESC SKIP 1 LIMIT 5",
           "MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.embedding, $q) DESC, d.x LIMIT 5",
           "MATCH (d) RETURN d ORDER BY cosine_similarity(d.embedding, $q) DESC LIMIT 5",
           "MATCH (d:Doc), (m) WHERE d.x = m.x "
           "RETURN d ORDER BY cosine_similarity(d.embedding, $q) DESC LIMIT 5",
           "MATCH (d:Doc) RETURN DISTINCT d ORDER BY cosine_similarity(d.embedding, $q) DESC LIMIT 5",
           // The Project binds t, which a VectorSearch would not.
           "MATCH (d:Doc) WITH d, d.title AS t "
           "RETURN t ORDER BY cosine_similarity(d.embedding, $q) DESC LIMIT 5",
       })
    EXPECT_EQ(pass_text(q, vector, indexes()).find("VectorSearch"), std::string::npos) << q;
}

TEST(VectorSearch, IndexedLookupBecomesTheFilter) {
  Stats st = indexes().label("Doc", 10).indexed("Doc", "lang");
  plan::LogicalPlan p = unique_lookup_pass(
      lowered("MATCH (d:Doc) WHERE d.lang = 'en' "
              "RETURN d ORDER BY cosine_similarity(d.embedding, $q) DESC LIMIT 5"),
      st);
  EXPECT_EQ(plan_text(rewrite_vector_search(std::move(p), st)), trimmed(R"(
Project [d AS d]
  VectorSearch d:Doc.embedding query=$q k=5 metric=0 AS score filter=(d.lang = 'en')
)"));
  // With a unique constraint on lang at most one node matches, so there is nothing to rank and the
  // search must not appear.
  Stats unique = indexes().label("Doc", 10).unique("Doc", "lang");
  plan::LogicalPlan u = unique_lookup_pass(
      lowered("MATCH (d:Doc) WHERE d.lang = 'en' "
              "RETURN d ORDER BY cosine_similarity(d.embedding, $q) DESC LIMIT 5"),
      unique);
  EXPECT_EQ(plan_text(rewrite_vector_search(std::move(u), unique)).find("VectorSearch"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel::optimize::testing
