/*
 * Splits the nodes of a weighted graph into communities by raising modularity level after level.
 * The projection's entries become a symmetric list graph, single super-nodes then move to the
 * neighbouring community with the best gain, and each community found shrinks to one super-node of
 * the next graph. Across levels, node_super ties each projected node to its current super-node, so
 * the moves of all levels add up to one partition. The total weight m is taken once, on the first
 * level, and serves the later ones because aggregation turns inner edges into self-loop weight and
 * drops none.
 */
#include "korvel/graph/louvain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "korvel/graph/deadline_ticker.h"

namespace korvel::algo {
namespace {

// The smallest gain difference that moves a node; anything closer keeps it.
constexpr double kGainMargin = 2.220446049250313e-16;

// A level's graph of super-nodes. Every edge between two super-nodes is
// listed at both ends; edges inside a super-node are its self-loop weight.
struct LevelGraph {
  // Super-node i owns the entries from offsets[i] up to offsets[i + 1] of both neighbour and
  // weight, so there is one offset more than super-nodes.
  std::vector<uint64_t> offsets{0};
  std::vector<Position> neighbour;
  std::vector<double> weight;
  std::vector<double> self_loop;

  size_t size() const { return self_loop.size(); }
};

// A community -> summed weight map over dense community numbers that
// remembers which entries it touched, so clearing costs only those.
class CommunityWeights {
 public:
  explicit CommunityWeights(size_t communities)
      : weight_(communities, 0.0), present_(communities, 0) {}

  void add(Position c, double w) {
    // The flag, not the weight, tells a first touch: weights may be zero or cancel out, and a test
    // for 0.0 could then list a community twice.
    if (present_[c] == 0) {
      present_[c] = 1;
      touched_.push_back(c);
    }
    weight_[c] += w;
  }
  bool empty() const { return touched_.empty(); }
  double get(Position c) const { return present_[c] != 0 ? weight_[c] : 0.0; }
  // The touched communities, ascending.
  const std::vector<Position>& sorted() {
    std::sort(touched_.begin(), touched_.end());
    return touched_;
  }
  void clear() {
    for (Position c : touched_) {
      weight_[c] = 0.0;
      present_[c] = 0;
    }
    touched_.clear();
  }

 private:
  std::vector<double> weight_;
  std::vector<uint8_t> present_;
  std::vector<Position> touched_;
};

// The first level, with the total weight m of all entries. Lists are
// filled walking positions and list entries in order.
LevelGraph first_level(const GraphProjection& projection, double& m) {
  const size_t n = projection.node_count();
  LevelGraph g;
  g.self_loop.assign(n, 0.0);
  g.offsets.assign(n + 1, 0);
  // An edge whose weight is NaN or infinite is left out: one such weight
  // would make m, and every gain measured against it, NaN.
  for (size_t u = 0; u < n; ++u) {
    const auto targets = projection.targets(static_cast<Position>(u));
    const auto weights = projection.weights(static_cast<Position>(u));
    for (size_t e = 0; e < targets.size(); ++e) {
      const Position v = targets[e];
      if (v == u || !std::isfinite(weights[e])) continue;
      ++g.offsets[u + 1];
      // Counts go one place up so that the running sum below turns them into starts: edges 0-1 and
      // 1-2 count as {0, 1, 2, 1} and become {0, 1, 3, 4}.
      ++g.offsets[v + 1];
    }
  }
  for (size_t i = 0; i < n; ++i) g.offsets[i + 1] += g.offsets[i];
  g.neighbour.resize(g.offsets[n]);
  g.weight.resize(g.offsets[n]);
  std::vector<uint64_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
  m = 0.0;
  for (size_t u = 0; u < n; ++u) {
    const auto targets = projection.targets(static_cast<Position>(u));
    const auto weights = projection.weights(static_cast<Position>(u));
    for (size_t e = 0; e < targets.size(); ++e) {
      const Position v = targets[e];
      const double w = weights[e];
      if (!std::isfinite(w)) continue;
      // Each entry counts once here although its weight lands in two lists, which is why the
      // degrees k in louvain add up to 2m.
      m += w;
      if (v == u) {
        g.self_loop[u] += w;
        continue;
      }
      g.neighbour[cursor[u]] = v;
      g.weight[cursor[u]++] = w;
      g.neighbour[cursor[v]] = static_cast<Position>(u);
      g.weight[cursor[v]++] = w;
    }
  }
  return g;
}

// One community per super-node of the next level: its self-loop is the
// community's internal weight, its list the summed weight towards every
// other community, ascending by community.
LevelGraph aggregate(const LevelGraph& g, const std::vector<Position>& community,
                     size_t communities, std::vector<double> internal) {
  const size_t n = g.size();
  std::vector<uint64_t> member_offsets(communities + 1, 0);
  // A counting sort of the super-nodes by community, so that each community's members are walked
  // together.
  for (size_t i = 0; i < n; ++i) ++member_offsets[community[i] + 1];
  for (size_t c = 0; c < communities; ++c) member_offsets[c + 1] += member_offsets[c];
  std::vector<Position> members(n);
  {
    std::vector<uint64_t> cursor(member_offsets.begin(), member_offsets.end() - 1);
    for (size_t i = 0; i < n; ++i) members[cursor[community[i]]++] = static_cast<Position>(i);
  }

  LevelGraph next;
  next.self_loop = std::move(internal);
  next.offsets.assign(communities + 1, 0);
  CommunityWeights towards(communities);
  for (size_t c = 0; c < communities; ++c) {
    for (uint64_t mi = member_offsets[c]; mi < member_offsets[c + 1]; ++mi) {
      const Position i = members[mi];
      for (uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
        const Position other = community[g.neighbour[e]];
        // Weight inside the community is already in its self-loop. An edge between communities is
        // met from both sides, so the new lists stay symmetric.
        if (other != c) towards.add(other, g.weight[e]);
      }
    }
    for (Position other : towards.sorted()) {
      next.neighbour.push_back(other);
      next.weight.push_back(towards.get(other));
    }
    towards.clear();
    next.offsets[c + 1] = next.neighbour.size();
  }
  return next;
}

}  // namespace

std::optional<LouvainResult> louvain(const GraphProjection& projection,
                                     const LouvainOptions& options, const ReadContext* ctx) {
  const size_t n = projection.node_count();
  double m = 0.0;
  LevelGraph g = first_level(projection, m);

  LouvainResult result;
  // Written as a negation so that a NaN total also ends here. The gains below divide by m, so
  // without a positive total each node stays alone with modularity 0.
  if (n == 0 || !(m > 0.0)) {
    result.community.resize(n);
    for (size_t p = 0; p < n; ++p) result.community[p] = p;
    result.count = n;
    return result;
  }

  const double two_m = 2.0 * m;
  const uint64_t max_levels = std::max<uint64_t>(options.max_levels, 1);
  const uint64_t max_passes = std::max<uint64_t>(options.max_iterations, 1);
  DeadlineTicker ticker(ctx);
  // Each projected node's super-node at the current level.
  std::vector<Position> node_super(n);
  for (size_t p = 0; p < n; ++p) node_super[p] = static_cast<Position>(p);
  // Makes the first level's gain infinite, so a finite tolerance cannot stop the run there.
  double previous_q = -std::numeric_limits<double>::infinity();
  double q = 0.0;

  for (uint64_t level = 1;; ++level) {
    const size_t count = g.size();
    std::vector<double> k(count);
    for (size_t i = 0; i < count; ++i) {
      double sum = 0.0;
      for (uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) sum += g.weight[e];
      // A self-loop has both its ends here, hence twice.
      k[i] = sum + 2.0 * g.self_loop[i];
    }
    std::vector<Position> community(count);
    for (size_t i = 0; i < count; ++i) community[i] = static_cast<Position>(i);
    // The summed k of each community's members, kept up to date with every move.
    std::vector<double> tot = k;

    // Local moving.
    bool level_moved = false;
    {
      CommunityWeights towards(count);
      for (uint64_t pass = 1;; ++pass) {
        bool pass_moved = false;
        for (size_t i = 0; i < count; ++i) {
          const Position c = community[i];
          for (uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
            towards.add(community[g.neighbour[e]], g.weight[e]);
            if (ticker.step()) return std::nullopt;
          }
          // The node leaves its community first, so that staying and moving are measured alike.
          // For two nodes joined by weight 1, two_m is 2 and each k is 1: node 0 gains 0 by
          // staying and 1 - 1 * 1 / 2 = 0.5 by joining node 1, so it moves.
          tot[c] = tot[c] - k[i];
          Position best = c;
          if (!towards.empty()) {
            double best_gain = towards.get(c) - tot[c] * k[i] / two_m;
            for (Position other : towards.sorted()) {
              if (other == c) continue;
              const double gain = towards.get(other) - tot[other] * k[i] / two_m;
              if (gain > best_gain + kGainMargin) {
                best = other;
                best_gain = gain;
              }
            }
          }
          tot[best] = tot[best] + k[i];
          if (best != c) {
            community[i] = best;
            pass_moved = true;
            level_moved = true;
          }
          towards.clear();
        }
        if (!pass_moved || pass >= max_passes) break;
      }
    }

    // Dense renumbering by first appearance, carried to the projected nodes.
    constexpr Position kUnnumbered = std::numeric_limits<Position>::max();
    std::vector<Position> number(count, kUnnumbered);
    size_t communities = 0;
    for (size_t i = 0; i < count; ++i) {
      if (number[community[i]] == kUnnumbered) {
        number[community[i]] = static_cast<Position>(communities++);
      }
      // With four super-nodes, {3, 1, 3, 3} becomes {0, 1, 0, 0}.
      community[i] = number[community[i]];
    }
    std::vector<Position>().swap(number);
    // The new numbers are also the super-node indices of the graph that aggregate builds, so this
    // has to happen before the next level starts.
    for (size_t p = 0; p < n; ++p) node_super[p] = community[node_super[p]];

    // Modularity of this level's partition.
    std::vector<double> internal(communities, 0.0);
    std::vector<double> total(communities, 0.0);
    for (size_t i = 0; i < count; ++i) {
      const Position c = community[i];
      internal[c] += g.self_loop[i];
      for (uint64_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
        // An inner edge is listed at both ends and adds half each time.
        if (community[g.neighbour[e]] == c) internal[c] += g.weight[e] / 2.0;
      }
      total[c] += k[i];
    }
    q = 0.0;
    for (size_t c = 0; c < communities; ++c) {
      const double share = total[c] / two_m;
      // For the two joined nodes above, internal is 1 and total is 2, which gives 1 / 1 - (2 /
      // 2)^2 = 0.
      q += internal[c] / m - share * share;
    }

    // The partition has already reached node_super, so this level counts even when its gain fell
    // short of the tolerance.
    if (!level_moved || communities == count || options.tolerance > q - previous_q) break;
    previous_q = q;
    if (level >= max_levels) break;
    g = aggregate(g, community, communities, std::move(internal));
  }

  result.community.resize(n);
  constexpr uint64_t kUnnumbered = std::numeric_limits<uint64_t>::max();
  // There are never more super-nodes than projected nodes, so n entries are enough.
  std::vector<uint64_t> number(n, kUnnumbered);
  for (size_t p = 0; p < n; ++p) {
    if (number[node_super[p]] == kUnnumbered) number[node_super[p]] = result.count++;
    result.community[p] = number[node_super[p]];
  }
  result.modularity = q > 0.0 ? q : 0.0;
  return result;
}

}  // namespace korvel::algo
