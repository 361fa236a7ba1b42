/*
 * Builds small graphs through GraphProjectionBuilder and checks what the finished projection
 * returns. Nodes are addressed by position, the order in which the builder first met them, and
 * each position owns a list of targets with a parallel list of weights. build() consumes the
 * builder, so questions to the builder come before it and questions to the projection after it.
 * The later tests cover what is derived from these lists: the negative-weight scan, stored edges
 * mapped by direction, and the undirected neighbour sets.
 */
#include "korvel/graph/projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "graph/test_graph.h"
#include "korvel/graph/undirected_neighbours.h"

namespace korvel::algo {
namespace {

using test::node;

// Copies the range into a vector so that a test can compare a whole list, order included, with a
// literal one.
std::vector<Position> targets_of(const GraphProjection& p, Position u) {
  auto t = p.targets(u);
  return {t.begin(), t.end()};
}
std::vector<double> weights_of(const GraphProjection& p, Position u) {
  auto w = p.weights(u);
  return {w.begin(), w.end()};
}

// An id that was never added must give no position at all, since 0 would be a valid one once nodes
// exist.
TEST(GraphProjection, EmptyProjection) {
  GraphProjection p = GraphProjectionBuilder().build();
  EXPECT_EQ(p.node_count(), 0u);
  EXPECT_EQ(p.entry_count(), 0u);
  EXPECT_FALSE(p.contains(node(1)));
  EXPECT_FALSE(p.position(node(1)).has_value());
  EXPECT_FALSE(projection_has_negative_weight(p));
  EXPECT_EQ(undirected_neighbour_sets(p).node_count(), 0u);
}

// Adding a known id returns its old position: 9 gets 0, 3 gets 1, and the second 9 gets 0 again.
TEST(GraphProjection, NodesKeepTheirFirstPosition) {
  GraphProjectionBuilder b;
  EXPECT_EQ(projection_add_node(b, node(9)), 0u);
  EXPECT_EQ(projection_add_node(b, node(3)), 1u);
  EXPECT_EQ(projection_add_node(b, node(9)), 0u);
  // The edge adds its unknown source 7 at position 2 and reuses 3 at position 1. Its missing
  // weight reads back as 1.0.
  projection_add_edge(b, node(7), node(3), std::nullopt);
  GraphProjection p = std::move(b).build();
  ASSERT_EQ(p.node_count(), 3u);
  EXPECT_EQ(p.node(0), node(9));
  EXPECT_EQ(p.node(1), node(3));
  EXPECT_EQ(p.node(2), node(7));
  EXPECT_EQ(p.position(node(7)), 2u);
  EXPECT_TRUE(p.targets(0).empty());
  EXPECT_TRUE(p.targets(1).empty());
  EXPECT_EQ(targets_of(p, 2), (std::vector<Position>{1}));
  EXPECT_EQ(weights_of(p, 2), (std::vector<double>{1.0}));
}

TEST(GraphProjection, EntriesKeepInsertionOrderParallelsAndSelfLoops) {
  GraphProjectionBuilder b;
  // Sources interleave; each source's list must keep its own order.
  projection_add_edge(b, node(0), node(1), 2.0);
  projection_add_edge(b, node(1), node(0), 3.0);
  projection_add_edge(b, node(0), node(2), std::nullopt);
  projection_add_edge(b, node(0), node(1), -1.5);
  projection_add_edge(b, node(2), node(2), 0.5);
  // NaN differs from itself, so this weight would defeat a comparison of whole vectors. The
  // weights of node 0 are therefore checked one by one, this one with isnan.
  projection_add_edge(b, node(0), node(0), std::numeric_limits<double>::quiet_NaN());
  GraphProjection p = std::move(b).build();
  ASSERT_EQ(p.node_count(), 3u);
  EXPECT_EQ(p.entry_count(), 6u);
  // Node 0 is the source of the first, third, fourth and sixth edge, which gives 1, 2, 1, 0. The
  // parallel entry to 1 stays separate with its own weight.
  EXPECT_EQ(targets_of(p, 0), (std::vector<Position>{1, 2, 1, 0}));
  auto w0 = weights_of(p, 0);
  ASSERT_EQ(w0.size(), 4u);
  EXPECT_EQ(w0[0], 2.0);
  EXPECT_EQ(w0[1], 1.0);
  EXPECT_EQ(w0[2], -1.5);
  EXPECT_TRUE(std::isnan(w0[3]));
  EXPECT_EQ(targets_of(p, 1), (std::vector<Position>{0}));
  EXPECT_EQ(weights_of(p, 1), (std::vector<double>{3.0}));
  EXPECT_EQ(targets_of(p, 2), (std::vector<Position>{2}));
  // Three nodes need four offsets, one more than the nodes.
  EXPECT_EQ(p.offsets().size(), 4u);
}

// Negative means less than zero, not a set sign bit: -0.0 equals zero and NaN compares false with
// everything. The smallest denormal below zero still counts, so a tolerance would break this.
TEST(GraphProjection, NegativeWeights) {
  struct Case {
    double weight;
    bool negative;
  };
  const Case cases[] = {
      {-0.0, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {0.0, false},
      {std::numeric_limits<double>::infinity(), false},
      {-std::numeric_limits<double>::denorm_min(), true},
      {-1e-300, true},
      {-std::numeric_limits<double>::infinity(), true},
  };
  for (const Case& c : cases) {
    // The weight under test sits between two positive ones, so looking at the first or last entry
    // alone is not enough.
    GraphProjection p = test::make_projection(3, {{0, 1, 1.0}, {1, 2, c.weight}, {2, 0, 4.0}});
    EXPECT_EQ(projection_has_negative_weight(p), c.negative) << c.weight;
  }
}

// Only a numeric value under the exact key "weight" counts, and integers are widened, so -7
// becomes -7.0. Text, booleans, empty values and the key "Weight" give nullopt, which stays
// distinct from a real weight.
TEST(GraphProjection, StoredEdgeWeight) {
  struct Case {
    PropertyMap properties;
    std::optional<double> weight;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"weight", PropertyValue(2.5)}}, 2.5},
      {{{"weight", PropertyValue(int64_t{2})}}, 2.0},
      {{{"weight", PropertyValue(-1.5)}}, -1.5},
      {{{"weight", PropertyValue("3")}}, std::nullopt},
      {{{"weight", PropertyValue(true)}}, std::nullopt},
      {{{"weight", PropertyValue()}}, std::nullopt},
      {{{"Weight", PropertyValue(4.0)}}, std::nullopt},
      {{{"cost", PropertyValue(4.0)}, {"weight", PropertyValue(int64_t{-7})}}, -7.0},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_edge_weight(c.properties), c.weight);
}

TEST(GraphProjection, StoredEdgesByDirection) {
  const PropertyMap weighted{{"weight", PropertyValue(int64_t{2})}};
  const PropertyMap text{{"weight", PropertyValue("heavy")}};
  struct Case {
    ProjectionDirection direction;
    // Targets of a (position 0) and b (position 1) after a->b and a self-loop on a.
    std::vector<Position> a;
    std::vector<Position> b;
  };
  const Case cases[] = {
      {ProjectionDirection::Natural, {1, 0}, {}},
      {ProjectionDirection::Reverse, {0}, {0}},
      {ProjectionDirection::Undirected, {1, 0}, {0}},
  };
  for (const Case& c : cases) {
    GraphProjectionBuilder b;
    // Adding both nodes first fixes a at 0 and b at 1. Otherwise Reverse would meet b first and
    // swap the positions.
    projection_add_node(b, node(0));
    projection_add_node(b, node(1));
    project_stored_edge(b, node(0), node(1), weighted, c.direction);
    project_stored_edge(b, node(0), node(0), text, c.direction);
    GraphProjection p = std::move(b).build();
    // Undirected stores a->b and b->a but the self-loop only once, so a has {1, 0} and b has {0}.
    EXPECT_EQ(targets_of(p, 0), c.a) << static_cast<int>(c.direction);
    EXPECT_EQ(targets_of(p, 1), c.b) << static_cast<int>(c.direction);
    for (Position u : {0u, 1u}) {
      auto t = p.targets(u);
      auto w = p.weights(u);
      // The self-loop carries text as its weight and falls back to 1.0, while the edge between a
      // and b keeps 2.0 whichever way it is stored.
      for (size_t e = 0; e < t.size(); ++e) EXPECT_EQ(w[e], t[e] == u ? 1.0 : 2.0);
    }
  }
}

TEST(GraphProjection, StoredEdgeAddsMissingEndpoints) {
  GraphProjectionBuilder b;
  projection_add_node(b, node(5));
  project_stored_edge(b, node(7), node(6), {}, ProjectionDirection::Reverse);
  // Asked before build(), which consumes the builder.
  EXPECT_TRUE(b.contains(node(6)));
  GraphProjection p = std::move(b).build();
  // Reverse adds the entry dst->src, so dst is projected first.
  ASSERT_EQ(p.node_count(), 3u);
  EXPECT_EQ(p.node(1), node(6));
  EXPECT_EQ(p.node(2), node(7));
  // Node 5 holds position 0, so 6 gets 1 and 7 gets 2, and the reversed entry leads from 1 to 2.
  EXPECT_EQ(targets_of(p, 1), (std::vector<Position>{2}));
}

TEST(UndirectedNeighbourSets, SimpleSymmetricWithoutSelfLoops) {
  // a->b and b->a, parallel a->c twice, a self-loop on d, e isolated.
  GraphProjection p =
      test::make_projection(5, {{0, 1}, {1, 0}, {0, 2}, {0, 2}, {3, 3}, {2, 1}});
  UndirectedNeighbours s = undirected_neighbour_sets(p);
  ASSERT_EQ(s.node_count(), 5u);
  auto list = [&](Position u) {
    auto v = s.of(u);
    return std::vector<Position>(v.begin(), v.end());
  };
  // Lists are ascending and merge both directions: node 1 has 2 as a neighbour only through the
  // entry 2->1. The self-loop on 3 is dropped, which leaves its degree at 0.
  EXPECT_EQ(list(0), (std::vector<Position>{1, 2}));
  EXPECT_EQ(list(1), (std::vector<Position>{0, 2}));
  EXPECT_EQ(list(2), (std::vector<Position>{0, 1}));
  EXPECT_EQ(list(3), (std::vector<Position>{}));
  EXPECT_EQ(list(4), (std::vector<Position>{}));
  EXPECT_EQ(s.degree(0), 2u);
  EXPECT_EQ(s.degree(3), 0u);
}

}  // namespace
}  // namespace korvel::algo
