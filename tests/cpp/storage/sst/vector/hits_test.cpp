/*
 * Checks how raw search results become scored hits, and how hits are ordered. The first tests pass
 * hand-made neighbours, each an ordinal and a distance, through candidate_hits, which maps
 * ordinals to ids, drops those outside the candidate set and scores the rest. The last test pins
 * the sort functions down on ties, signed zeros and NaN.
 */
#include "korvel/storage/sst/vector/hits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "korvel/ann/exact_score.h"
#include "storage/sst/vector/graph_testing.h"

namespace korvel {
namespace {

using testing::node;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

VectorGraph cosine_graph() {
  VectorGraph g;
  g.dim = 2;
  g.metric = "cosine";
  // Set by hand because no decoding happens here. Scoring follows this field: a later test changes
  // it alone and gets other scores.
  g.metric_kind = VectorMetric::Cosine;
  g.node_ids = {node(0), node(1), node(2)};
  g.storage.v = VectorStorage::F32{{{1, 0}, {1, 1}, {0, 1}}};
  return g;
}

// Pulls until next() returns an empty value, so the hits are produced one at a time in the
// source's own order.
std::vector<VectorHit> drain(auto hits) {
  std::vector<VectorHit> out;
  while (auto h = hits.next()) out.push_back(*h);
  return out;
}

TEST(CandidateHits, KeepsCandidatesInSearchOrderWithExactScores) {
  const VectorGraph g = cosine_graph();
  const std::vector<search::Neighbor> results = {{2, 0.1f}, {0, 0.2f}, {1, 0.3f}};
  const std::vector<float> query = {0.6f, 0.8f};
  // node(1) is a result but no candidate, and node(7) is a candidate but not in the graph. Neither
  // may appear, which leaves ordinals 2 and 0 in that order.
  const std::set<NodeId> candidates = {node(0), node(2), node(7)};
  const auto hits = drain(vector::candidate_hits(results, g, candidates, false, query));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, node(2));
  EXPECT_EQ(hits[1].id, node(0));
  // The exact cosine similarity, not 1 - distance.
  EXPECT_EQ(hits[0].score, static_cast<float>(vector::exact_score(VectorMetric::Cosine,
                                                                     std::vector<float>{0, 1}, query)));
  // The vector (1, 0) against (0.6, 0.8) gives 0.6, while 1 - 0.2 would give 0.8.
  EXPECT_EQ(hits[1].score, static_cast<float>(0.6));

  EXPECT_TRUE(drain(vector::candidate_hits(results, g, std::set<NodeId>{}, false, query)).empty());
}

TEST(CandidateHits, ApproximateScoreIsOneMinusDistance) {
  VectorGraph g = cosine_graph();
  g.storage.v = VectorStorage::Int8{{{127, 0}, {90, 90}, {0, 127}}, {1, 1, 1}};
  const std::vector<search::Neighbor> results = {{1, 0.25f}};
  const std::set<NodeId> candidates = {node(1)};
  const auto hits = drain(vector::candidate_hits(results, g, candidates, true, std::vector<float>{1, 1}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].score, 0.75f);
}

TEST(CandidateHits, ScoresWithTheGraphsMetric) {
  VectorGraph g = cosine_graph();
  g.metric_kind = VectorMetric::Euclidean;
  const std::vector<search::Neighbor> results = {{0, 9.0f}};
  const std::set<NodeId> all = {node(0)};
  // From (1, 0) to (1, 5) the distance is 5, not squared, and the search's 9.0 is ignored. The dot
  // product below is 1 * 1 + 0 * 5 = 1.
  EXPECT_EQ(drain(vector::candidate_hits(results, g, all, false, std::vector<float>{1, 5}))[0].score, 5.0f);
  g.metric_kind = VectorMetric::Dot;
  EXPECT_EQ(drain(vector::candidate_hits(results, g, all, false, std::vector<float>{1, 5}))[0].score, 1.0f);
}

TEST(HitOrderings, StableAndTieBrokenForms) {
  // The tied 0.5 scores come with the larger id first, so a stable sort and one that breaks ties
  // by id give different results.
  const std::vector<VectorHit> in = {{node(5), 0.5f}, {node(3), 0.5f}, {node(9), -0.0f},
                                     {node(1), 0.0f}, {node(4), kNaN},  {node(2), 0.9f}};
  auto ids = [](const std::vector<VectorHit>& h) {
    std::vector<NodeId> out;
    for (const auto& x : h) out.push_back(x.id);
    return out;
  };
  auto v = in;
  vector::sort_by_score_ascending(v);
  // NaN ranks above every number and -0.0 below 0.0, so the order is total.
  EXPECT_EQ(ids(v), (std::vector<NodeId>{node(9), node(1), node(5), node(3), node(2), node(4)}));
  v = in;
  vector::sort_by_score_descending(v);
  // Not the reverse of the ascending result: node(5) still precedes node(3), as in the input.
  EXPECT_EQ(ids(v), (std::vector<NodeId>{node(4), node(2), node(5), node(3), node(1), node(9)}));
  v = in;
  vector::sort_by_score_ascending_then_id(v);
  EXPECT_EQ(ids(v), (std::vector<NodeId>{node(9), node(1), node(3), node(5), node(2), node(4)}));
  v = in;
  vector::sort_by_score_descending_then_id(v);
  // Only the score order is reversed; tied ids still ascend.
  EXPECT_EQ(ids(v), (std::vector<NodeId>{node(4), node(2), node(3), node(5), node(1), node(9)}));

  std::vector<WideVectorHit> wide = {{1.0, node(1)}, {-0.0, node(2)}, {1.0, node(3)}, {0.0, node(4)}};
  vector::sort_by_score_ascending(wide);
  EXPECT_EQ(wide, (std::vector<WideVectorHit>{{-0.0, node(2)}, {0.0, node(4)}, {1.0, node(1)}, {1.0, node(3)}}));
  vector::sort_by_score_descending(wide);
  EXPECT_EQ(wide, (std::vector<WideVectorHit>{{1.0, node(1)}, {1.0, node(3)}, {0.0, node(4)}, {-0.0, node(2)}}));
}

}  // namespace
}  // namespace korvel
