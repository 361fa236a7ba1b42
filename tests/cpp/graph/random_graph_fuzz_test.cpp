// Randomised checks of every algorithm against slow, obviously correct
// references on small graphs with self-loops, parallel entries and
// isolated nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "graph/test_graph.h"
#include "korvel/graph/betweenness.h"
#include "korvel/graph/components.h"
#include "korvel/graph/degree.h"
#include "korvel/graph/label_propagation.h"
#include "korvel/graph/louvain.h"
#include "korvel/graph/pagerank.h"
#include "korvel/graph/shortest_path.h"
#include "korvel/graph/triangles.h"

namespace korvel::algo {
namespace {

using test::make_projection;
using test::node;
using test::TestEdge;

// Each test seeds its own generator with a constant, so a failing round number leads back to the
// same graph on every run.
constexpr int kRounds = 150;
// Marks a node as unreachable. It must be tested for before adding to a distance, because kInf + 1
// overflows a signed integer.
constexpr int64_t kInf = std::numeric_limits<int64_t>::max();

// Edges hold indices below n. make_projection adds the nodes in index order, so an index here is
// also the position in the projection and results can be compared element by element.
struct RandomGraph {
  uint32_t n = 0;
  std::vector<TestEdge> edges;
};

// Draws 0 to 24 nodes and 0 to 3n edges. Weights are whole numbers from 0 to 5, or quarters from 0
// to 2, so zero weights occur and negative ones do not.
RandomGraph random_graph(std::mt19937_64& rng, bool integer_weights) {
  RandomGraph g;
  g.n = static_cast<uint32_t>(rng() % 25);
  // An empty graph returns here because the draws below take a remainder by n.
  if (g.n == 0) return g;
  const uint64_t m = rng() % (3 * g.n + 1);
  for (uint64_t i = 0; i < m; ++i) {
    const auto a = static_cast<uint32_t>(rng() % g.n);
    // Some self-loops, and repeats of the previous edge as parallels.
    auto b = static_cast<uint32_t>(rng() % 8 == 0 ? a : rng() % g.n);
    // The copy repeats the weight too and replaces the edge just drawn, so each pass adds exactly
    // one edge.
    if (!g.edges.empty() && rng() % 10 == 0) {
      g.edges.push_back(g.edges.back());
      continue;
    }
    const double w = integer_weights ? static_cast<double>(rng() % 6) : 0.25 * (rng() % 9);
    g.edges.push_back({a, b, w});
  }
  return g;
}

// Hop distances from s, following entries in their stored direction.
std::vector<int64_t> bfs_hops(const RandomGraph& g, uint32_t s) {
  std::vector<int64_t> dist(g.n, kInf);
  dist[s] = 0;
  // A shortest path has at most n - 1 entries and each round settles at least one more of them,
  // whatever the edge order. With 1->2 listed before 0->1, node 2 gets its distance from 0 in the
  // second round.
  for (uint32_t round = 0; round < g.n; ++round) {
    for (const TestEdge& e : g.edges) {
      if (dist[e.from] != kInf && dist[e.from] + 1 < dist[e.to]) dist[e.to] = dist[e.from] + 1;
    }
  }
  return dist;
}

// The sets drop direction, parallels and self-loops, and they iterate in ascending order.
std::vector<std::set<uint32_t>> simple_undirected(const RandomGraph& g) {
  std::vector<std::set<uint32_t>> adj(g.n);
  for (const TestEdge& e : g.edges) {
    if (e.from == e.to) continue;
    adj[e.from].insert(e.to);
    adj[e.to].insert(e.from);
  }
  return adj;
}

TEST(RandomGraphs, ComponentsMatchReachability) {
  std::mt19937_64 rng(1);
  for (int round = 0; round < kRounds; ++round) {
    const RandomGraph g = random_graph(rng, true);
    GraphProjection p = make_projection(g.n, g.edges);

    // Weak: flood fill over the symmetric closure, numbered by first node.
    const auto adj = simple_undirected(g);
    // kInf doubles as the mark for an unvisited node. Component numbers stay below 25 and cannot
    // collide with it.
    std::vector<uint64_t> weak(g.n, kInf);
    uint64_t next = 0;
    for (uint32_t s = 0; s < g.n; ++s) {
      if (weak[s] != static_cast<uint64_t>(kInf)) continue;
      std::vector<uint32_t> stack{s};
      // A node is numbered when it is pushed, not when it is popped, so it enters the stack only
      // once.
      weak[s] = next;
      while (!stack.empty()) {
        const uint32_t v = stack.back();
        stack.pop_back();
        for (uint32_t w : adj[v]) {
          if (weak[w] == static_cast<uint64_t>(kInf)) {
            weak[w] = next;
            stack.push_back(w);
          }
        }
      }
      ++next;
    }
    auto w = weakly_connected_components(p, nullptr);
    ASSERT_TRUE(w);
    // Numbers must match exactly, not just up to renaming. If 0 and 2 are joined and 1 is alone,
    // the result is 0, 1, 0.
    EXPECT_EQ(w->component, weak) << round;
    EXPECT_EQ(w->count, next);

    // Strong: mutual reachability; an entry between two components points
    // from the later-completed one to the earlier.
    std::vector<std::vector<int64_t>> reach(g.n);
    for (uint32_t s = 0; s < g.n; ++s) reach[s] = bfs_hops(g, s);
    auto s = strongly_connected_components(p, nullptr);
    ASSERT_TRUE(s);
    std::set<uint64_t> numbers(s->component.begin(), s->component.end());
    EXPECT_EQ(numbers.size(), s->count);
    for (uint32_t a = 0; a < g.n; ++a) {
      for (uint32_t b = 0; b < g.n; ++b) {
        // reach[a][a] is 0, so a node always counts as together with itself.
        const bool together = reach[a][b] != kInf && reach[b][a] != kInf;
        EXPECT_EQ(s->component[a] == s->component[b], together) << round;
      }
    }
    for (const TestEdge& e : g.edges) {
      // Entries inside one component, self-loops among them, say nothing about order. For a lone
      // entry 0->1, node 1 must have the smaller number.
      if (s->component[e.from] != s->component[e.to]) {
        EXPECT_GT(s->component[e.from], s->component[e.to]) << round;
      }
    }
  }
}

TEST(RandomGraphs, DegreeAndTrianglesMatchCounting) {
  std::mt19937_64 rng(2);
  for (int round = 0; round < kRounds; ++round) {
    const RandomGraph g = random_graph(rng, true);
    GraphProjection p = make_projection(g.n, g.edges);

    auto d = degree(p, nullptr);
    ASSERT_TRUE(d);
    std::vector<uint64_t> in(g.n, 0), out(g.n, 0);
    // Each parallel entry counts, and a self-loop adds one to both degrees of its node.
    for (const TestEdge& e : g.edges) {
      ++out[e.from];
      ++in[e.to];
    }
    EXPECT_EQ(d->in_degree, in);
    EXPECT_EQ(d->out_degree, out);

    const auto adj = simple_undirected(g);
    std::vector<uint64_t> triangles(g.n, 0);
    // a < b < c visits each triple once, so a triangle adds exactly one to each of its corners.
    for (uint32_t a = 0; a < g.n; ++a) {
      for (uint32_t b = a + 1; b < g.n; ++b) {
        for (uint32_t c = b + 1; c < g.n; ++c) {
          if (adj[a].contains(b) && adj[b].contains(c) && adj[a].contains(c)) {
            ++triangles[a];
            ++triangles[b];
            ++triangles[c];
          }
        }
      }
    }
    auto t = triangle_count(p, nullptr);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->triangles, triangles) << round;
    for (uint32_t v = 0; v < g.n; ++v) {
      const double k = static_cast<double>(adj[v].size());
      // The share of neighbour pairs that are joined: three neighbours and one triangle give 2 * 1
      // / (3 * 2) = 1/3. Fewer than two neighbours would divide by zero, so they give 0.
      const double expected =
          adj[v].size() < 2 ? 0.0 : 2.0 * static_cast<double>(triangles[v]) / (k * (k - 1.0));
      EXPECT_NEAR(t->coefficient[v], expected, 1e-15) << round;
    }
  }
}

TEST(RandomGraphs, ShortestPathsMatchRelaxation) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < kRounds; ++round) {
    const RandomGraph g = random_graph(rng, true);
    // Without nodes there is no source to draw.
    if (g.n == 0) continue;
    GraphProjection p = make_projection(g.n, g.edges);
    const auto source = static_cast<uint32_t>(rng() % g.n);

    const std::vector<int64_t> hops = bfs_hops(g, source);
    auto bfs = shortest_path(p, node(source), false, nullptr);
    ASSERT_TRUE(bfs);
    for (uint32_t v = 0; v < g.n; ++v) {
      ASSERT_EQ(bfs->reached[v] != 0, hops[v] != kInf) << round;
      if (hops[v] == kInf) continue;
      // The unweighted search reports its hop count as the distance too.
      EXPECT_EQ(bfs->distance[v], static_cast<double>(hops[v]));
      EXPECT_EQ(bfs->hops[v], static_cast<uint64_t>(hops[v]));
    }

    // Bellman-Ford over integer weights: sums are exact.
    std::vector<double> dist(g.n, std::numeric_limits<double>::infinity());
    dist[source] = 0.0;
    for (uint32_t r = 0; r < g.n; ++r) {
      for (const TestEdge& e : g.edges) {
        // Infinity plus a weight is not less than infinity, so unreached nodes need no guard here.
        // The weight is always present because random_graph sets it.
        if (*e.weight + dist[e.from] < dist[e.to]) dist[e.to] = *e.weight + dist[e.from];
      }
    }
    auto dij = shortest_path(p, node(source), true, nullptr);
    ASSERT_TRUE(dij);
    for (uint32_t v = 0; v < g.n; ++v) {
      ASSERT_EQ(dij->reached[v] != 0, std::isfinite(dist[v])) << round;
      if (!std::isfinite(dist[v])) continue;
      EXPECT_EQ(dij->distance[v], dist[v]) << round;
      if (v == source) {
        EXPECT_EQ(dij->hops[v], 0u);
        continue;
      }
      // The hops are those of a real shortest path: some entry into v
      // extends a reached node's path by one edge.
      bool explained = false;
      for (const TestEdge& e : g.edges) {
        // Equally short paths may differ in length, so hops are checked for consistency, not
        // against one value. With 0->1 of weight 2, and 0->2 and 2->1 of weight 1 each, node 1 is
        // at distance 2 with either 1 or 2 hops.
        if (e.to == v && dij->reached[e.from] != 0 && dist[e.from] + *e.weight == dist[v] &&
            dij->hops[e.from] + 1 == dij->hops[v]) {
          explained = true;
        }
      }
      EXPECT_TRUE(explained) << round << " node " << v;
    }
  }
}

TEST(RandomGraphs, BetweennessMatchesPathCounting) {
  std::mt19937_64 rng(4);
  for (int round = 0; round < kRounds; ++round) {
    const RandomGraph g = random_graph(rng, true);
    GraphProjection p = make_projection(g.n, g.edges);
    // sigma[s][t]: shortest paths from s to t, each parallel entry a path.
    std::vector<std::vector<int64_t>> dist(g.n);
    std::vector<std::vector<double>> sigma(g.n, std::vector<double>(g.n, 0.0));
    for (uint32_t s = 0; s < g.n; ++s) {
      dist[s] = bfs_hops(g, s);
      // The empty path from s to itself seeds the counts.
      sigma[s][s] = 1.0;
      // Levels run upwards so that the counts of one level are complete before the next reads
      // them. A self-loop never climbs a level and adds nothing. Two copies of 0->1 followed by
      // 1->2 give sigma[0][2] = 2.
      for (int64_t level = 1; level < static_cast<int64_t>(g.n); ++level) {
        for (const TestEdge& e : g.edges) {
          if (dist[s][e.from] == level - 1 && dist[s][e.to] == level) {
            sigma[s][e.to] += sigma[s][e.from];
          }
        }
      }
    }
    std::vector<double> expected(g.n, 0.0);
    for (uint32_t s = 0; s < g.n; ++s) {
      for (uint32_t t = 0; t < g.n; ++t) {
        if (s == t || dist[s][t] == kInf) continue;
        for (uint32_t v = 0; v < g.n; ++v) {
          // Both distances must be finite before they are added below, or the sum would overflow.
          if (v == s || v == t || dist[s][v] == kInf || dist[v][t] == kInf) continue;
          if (dist[s][v] + dist[v][t] == dist[s][t]) {
            // Paths through v are those into it times those out of it. For 0->1, 0->2, 1->3 and
            // 2->3, sigma[0][3] is 2, so nodes 1 and 2 get 0.5 each. Ordered pairs are summed
            // without scaling.
            expected[v] += sigma[s][v] * sigma[v][t] / sigma[s][t];
          }
        }
      }
    }
    auto b = betweenness(p, nullptr);
    ASSERT_TRUE(b);
    for (uint32_t v = 0; v < g.n; ++v) {
      EXPECT_NEAR((*b)[v], expected[v], 1e-9 * (1.0 + expected[v])) << round;
    }
  }
}

TEST(RandomGraphs, PageRankMatchesPowerIteration) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < kRounds; ++round) {
    const RandomGraph g = random_graph(rng, false);
    if (g.n == 0) continue;
    GraphProjection p = make_projection(g.n, g.edges);
    const double d = 0.85;
    // The tolerance lies far below the 1e-10 of the comparison, so stopping early cannot explain a
    // mismatch.
    auto r = pagerank(p, {.damping = d, .max_iterations = 500, .tolerance = 1e-14}, nullptr);
    ASSERT_TRUE(r);

    std::vector<long double> out(g.n, 0.0L);
    for (const TestEdge& e : g.edges) {
      // A node whose entries all weigh zero ends with out 0 and counts as dangling, like one
      // without entries. Skipping the same entries below keeps the division away from zero.
      if (*e.weight > 0) out[e.from] += *e.weight;
    }
    std::vector<long double> x(g.n, 1.0L / g.n);
    // Each step shrinks the error by at least the factor 0.85, so after 500 steps nothing of the
    // uniform start is left.
    for (int it = 0; it < 500; ++it) {
      long double dangling = 0.0L;
      for (uint32_t v = 0; v < g.n; ++v) {
        if (out[v] == 0.0L) dangling += x[v];
      }
      // Every node starts with the same base: with four nodes 0.0375, plus 0.2125 times the
      // dangling score. Handing that score back keeps the total at 1, which the sum check relies
      // on.
      std::vector<long double> y(g.n, (1.0L - d) / g.n + d * dangling / g.n);
      for (const TestEdge& e : g.edges) {
        if (*e.weight > 0) y[e.to] += d * x[e.from] * *e.weight / out[e.from];
      }
      x = y;
    }
    double sum = 0.0;
    for (uint32_t v = 0; v < g.n; ++v) {
      EXPECT_NEAR(r->scores[v], static_cast<double>(x[v]), 1e-10) << round;
      sum += r->scores[v];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
  }
}

TEST(RandomGraphs, LabelPropagationMatchesReference) {
  std::mt19937_64 rng(6);
  for (int round = 0; round < kRounds; ++round) {
    const RandomGraph g = random_graph(rng, true);
    GraphProjection p = make_projection(g.n, g.edges);
    // Limits of 0 to 5 also stop runs before they settle, so the order of updates must match and
    // not just the final state.
    const uint64_t max_iterations = rng() % 6;

    const auto adj = simple_undirected(g);
    std::vector<uint64_t> label(g.n);
    for (uint32_t v = 0; v < g.n; ++v) label[v] = v;
    for (uint64_t pass = 1; pass <= max_iterations; ++pass) {
      bool changed = false;
      for (uint32_t v = 0; v < g.n; ++v) {
        if (adj[v].empty()) continue;
        std::map<uint64_t, uint64_t> counts;
        // Labels changed earlier in the same pass are already seen here. On the path 0-1-2, node 0
        // takes label 1, node 1 keeps 1 in a tie with 2, and node 2 then takes 1.
        for (uint32_t w : adj[v]) ++counts[label[w]];
        uint64_t best = 0;
        for (const auto& [l, c] : counts) best = std::max(best, c);
        // A label that ties for the highest count is kept. The lookup may insert a zero count,
        // which cannot win because best is at least 1.
        if (counts[label[v]] == best) continue;
        // The map iterates upwards, so the smallest of the tied labels wins.
        for (const auto& [l, c] : counts) {
          if (c == best) {
            changed = changed || l != label[v];
            label[v] = l;
            break;
          }
        }
      }
      if (!changed) break;
    }
    std::map<uint64_t, uint64_t> number;
    std::vector<uint64_t> expected(g.n);
    for (uint32_t v = 0; v < g.n; ++v) {
      // The size is read before the insertion, so new labels are numbered 0, 1, 2 by first
      // appearance: 5, 2, 5 becomes 0, 1, 0.
      expected[v] = number.try_emplace(label[v], number.size()).first->second;
    }
    auto r = label_propagation(p, max_iterations, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->community, expected) << round;
    EXPECT_EQ(r->count, number.size());
  }
}

// No reference partition is built. The test recomputes the modularity of whatever partition comes
// back and compares it with the reported value.
TEST(RandomGraphs, LouvainReportsTheModularityOfItsPartition) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < kRounds; ++round) {
    const RandomGraph g = random_graph(rng, false);
    GraphProjection p = make_projection(g.n, g.edges);
    auto r = louvain(p, {}, nullptr);
    ASSERT_TRUE(r);
    // Dense numbers by first appearance.
    uint64_t seen = 0;
    for (uint64_t c : r->community) {
      // A number may repeat or be the next unused one: 0, 0, 1, 2 passes, while 0, 2 stops at the
      // 2.
      ASSERT_LE(c, seen);
      if (c == seen) ++seen;
    }
    EXPECT_EQ(seen, r->count);

    double m = 0.0;
    std::vector<double> k(g.n, 0.0);
    // Every entry adds its weight at both ends, a self-loop twice at one node, so the k values sum
    // to 2m.
    for (const TestEdge& e : g.edges) {
      m += *e.weight;
      k[e.from] += *e.weight;
      k[e.to] += *e.weight;
    }
    // Without edges, or with zero weights alone, the divisions by m below would be undefined. The
    // modularity must then be exactly 0.
    if (!(m > 0.0)) {
      EXPECT_EQ(r->modularity, 0.0);
      continue;
    }
    std::vector<double> in(r->count, 0.0), tot(r->count, 0.0);
    for (const TestEdge& e : g.edges) {
      if (r->community[e.from] == r->community[e.to]) in[r->community[e.from]] += *e.weight;
    }
    for (uint32_t v = 0; v < g.n; ++v) tot[r->community[v]] += k[v];
    double q = 0.0;
    for (uint64_t c = 0; c < r->count; ++c) {
      const double share = tot[c] / (2 * m);
      // Two entries 0->1 and 2->3 of weight 1, each pair a community, give m = 2, in = 1 and tot =
      // 2. Each community adds 1/2 - 1/4, so q is 0.5.
      q += in[c] / m - share * share;
    }
    // The reported value is expected never to fall below 0, so a negative q is compared as 0.
    EXPECT_NEAR(r->modularity, std::max(q, 0.0), 1e-9) << round;

    // A second run must agree bit for bit, which demands a fixed order of visits and sums.
    auto again = louvain(p, {}, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->community, r->community);
    EXPECT_EQ(again->modularity, r->modularity);
  }
}

}  // namespace
}  // namespace korvel::algo
