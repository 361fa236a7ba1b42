// Randomised agreement of the projection's fast paths with their plain
// forms: edges added through project_edge (the loader's path, with its
// source memo and open-addressing node index) against the stored-edge rules
// over a reference map of first appearances, and the counting-sort row order
// against a comparison sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "graph/test_graph.h"
#include "korvel/graph/projection.h"
#include "korvel/graph/result_order.h"

namespace korvel::algo {
namespace {

using test::node;

// Ids from a small pool (many repeats) or a large one (table growth); the
// large pool shares its first bytes, so ids differ only late.
NodeId random_node(std::mt19937_64& rng, uint32_t pool) {
  if (rng() % 2 == 0) return node(static_cast<uint32_t>(rng() % 8));
  NodeId id = node(0x01000000);
  const uint32_t k = static_cast<uint32_t>(rng() % pool);
  id.bytes[12] = static_cast<uint8_t>(k >> 16);
  id.bytes[13] = static_cast<uint8_t>(k >> 8);
  id.bytes[14] = static_cast<uint8_t>(k);
  return id;
}

TEST(ProjectionFuzz, RandomEdgesProjectAsTheStoredEdgeRulesDo) {
  std::mt19937_64 rng(21);
  for (int round = 0; round < 60; ++round) {
    const uint32_t pool = 1 + static_cast<uint32_t>(rng() % (round % 4 == 0 ? 20000 : 50));
    GraphProjectionBuilder fast;
    GraphProjectionBuilder plain;
    std::map<NodeId, Position> first;  // reference positions
    std::vector<NodeId> order;
    auto note = [&](const NodeId& id) {
      if (first.emplace(id, static_cast<Position>(order.size())).second) order.push_back(id);
    };
    const int steps = 1 + static_cast<int>(rng() % 3000);
    NodeId src = random_node(rng, pool);
    for (int s = 0; s < steps; ++s) {
      if (rng() % 20 == 0) {
        const NodeId id = random_node(rng, pool);
        ASSERT_EQ(projection_add_node(fast, id), projection_add_node(plain, id));
        note(id);
        continue;
      }
      // Runs of one source, as scans give them.
      if (rng() % 4 == 0) src = random_node(rng, pool);
      const NodeId dst = rng() % 10 == 0 ? src : random_node(rng, pool);
      const auto direction = static_cast<ProjectionDirection>(rng() % 3);
      PropertyMap props;
      std::optional<double> weight;
      switch (rng() % 4) {
        case 0: break;
        case 1: props.emplace("weight", PropertyValue(static_cast<int64_t>(rng() % 9) - 4)); break;
        case 2: props.emplace("weight", PropertyValue(static_cast<double>(rng() % 100) / 8)); break;
        default: props.emplace("weight", PropertyValue(std::string("heavy"))); break;
      }
      auto it = props.find("weight");
      weight = edge_weight_value(it == props.end() ? nullptr : &it->second);
      project_edge(fast, src, dst, weight, direction);
      project_stored_edge(plain, src, dst, props, direction);
      if (direction == ProjectionDirection::Reverse) {
        note(dst);
        note(src);
      } else {
        note(src);
        note(dst);
      }
    }
    const GraphProjection a = std::move(fast).build();
    const GraphProjection b = std::move(plain).build();
    ASSERT_EQ(std::vector<NodeId>(a.nodes().begin(), a.nodes().end()), order);
    ASSERT_EQ(std::vector<NodeId>(b.nodes().begin(), b.nodes().end()), order);
    ASSERT_TRUE(std::equal(a.offsets().begin(), a.offsets().end(), b.offsets().begin(), b.offsets().end()));
    ASSERT_TRUE(std::equal(a.all_targets().begin(), a.all_targets().end(), b.all_targets().begin(),
                           b.all_targets().end()));
    ASSERT_TRUE(std::equal(a.all_weights().begin(), a.all_weights().end(), b.all_weights().begin(),
                           b.all_weights().end()));
    for (const auto& [id, pos] : first) {
      ASSERT_EQ(a.position(id), std::optional<Position>(pos));
      ASSERT_TRUE(a.contains(id));
    }
    for (int probe = 0; probe < 50; ++probe) {
      const NodeId id = random_node(rng, pool * 2);
      ASSERT_EQ(a.contains(id), first.contains(id));
    }
  }
}

TEST(ProjectionFuzz, RandomKeyedRowsMatchTheComparisonSort) {
  std::mt19937_64 rng(22);
  for (int round = 0; round < 300; ++round) {
    const uint32_t n = static_cast<uint32_t>(rng() % 300);
    std::vector<uint32_t> names(n);
    for (uint32_t i = 0; i < n; ++i) names[i] = i;
    // Id order (as unlabelled loads give) or shuffled (label scans).
    if (rng() % 2) std::shuffle(names.begin(), names.end(), rng);
    GraphProjectionBuilder b;
    for (uint32_t k : names) projection_add_node(b, node(k * 7919 % 65536));
    const GraphProjection p = std::move(b).build();
    std::vector<uint64_t> key(p.node_count());
    const bool large = rng() % 5 == 0;  // keys past the node count
    for (auto& k : key) k = large ? rng() : rng() % (1 + rng() % (n + 1));
    std::vector<std::pair<uint64_t, NodeId>> want;
    for (size_t i = 0; i < p.node_count(); ++i) want.emplace_back(key[i], p.node(static_cast<Position>(i)));
    std::sort(want.begin(), want.end());
    const auto components = component_rows(p, key);
    const auto communities = community_rows(p, key);
    ASSERT_EQ(components.size(), want.size());
    ASSERT_EQ(communities.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(components[i].component, want[i].first);
      ASSERT_EQ(components[i].node_id, want[i].second);
      ASSERT_EQ(communities[i].community, want[i].first);
      ASSERT_EQ(communities[i].node_id, want[i].second);
    }
  }
}

}  // namespace
}  // namespace korvel::algo

namespace korvel::algo {
namespace {

// Distinct ids indexed on several threads answer every lookup as ids added
// one at a time do, and the index grows on from there.
TEST(NodeIndexFuzz, DistinctIdsIndexedOnAnyNumberOfThreadsAnswerAsAddedInTurn) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 12; ++round) {
    const uint32_t pool = 1 + static_cast<uint32_t>(rng() % (round % 3 == 0 ? 200000 : 300));
    std::vector<NodeId> all;
    for (int k = 0; k < 3000; ++k) all.push_back(random_node(rng, pool));
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::shuffle(all.begin(), all.end(), rng);
    // The first part is indexed, the rest stays out until added later.
    const size_t indexed = rng() % (all.size() + 1);
    const std::span<const NodeId> ids(all.data(), indexed);
    GraphProjectionBuilder plain;
    for (const NodeId& id : ids) projection_add_node(plain, id);
    for (size_t parts : {1, 2, 3, 7, 16}) {
      SCOPED_TRACE(testing::Message() << "round " << round << " parts " << parts);
      NodeIndex index;
      index.assign_distinct(ids, parts);
      ASSERT_EQ(index.size(), ids.size());
      for (size_t k = 0; k < all.size(); ++k) {
        const std::optional<Position> found = index.find(all[k]);
        if (k < indexed) {
          ASSERT_EQ(found, std::optional<Position>(static_cast<Position>(k)));
        } else {
          ASSERT_EQ(found, std::nullopt);
        }
      }
      for (size_t k = indexed; k < all.size(); ++k) {
        ASSERT_EQ(index.find_or_insert(all[k], static_cast<Position>(k)), std::nullopt);
      }
      for (size_t k = 0; k < all.size(); ++k) {
        ASSERT_EQ(index.find_or_insert(all[k], 0), std::optional<Position>(static_cast<Position>(k)));
      }
    }
    GraphProjectionBuilder bulk;
    bulk.add_distinct_nodes(ids);
    ASSERT_TRUE(std::equal(bulk.nodes().begin(), bulk.nodes().end(), plain.nodes().begin(), plain.nodes().end()));
    for (const NodeId& id : all) ASSERT_EQ(bulk.find(id), plain.find(id));
  }
}

}  // namespace
}  // namespace korvel::algo
