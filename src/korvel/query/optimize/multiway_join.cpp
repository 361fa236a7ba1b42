#include "korvel/query/optimize/multiway_join.h"

#include <algorithm>
#include <map>
#include <set>

namespace korvel::optimize {

namespace multiway_join {

using namespace plan;

bool has_cycle(size_t n, const std::vector<JoinEdge>& edges) {
  std::vector<size_t> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = i;
  auto root = [&parent](size_t x) {
    size_t r = x;
    while (parent[r] != r) r = parent[r];
    while (parent[x] != r) {
      size_t next = parent[x];
      parent[x] = r;
      x = next;
    }
    return r;
  };
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (const JoinEdge& e : edges) {
    const uint64_t a = e.from_idx, b = e.to_idx;
    if (a >= n || b >= n) continue;
    if (!seen.insert({std::min(a, b), std::max(a, b)}).second) return true;
    const size_t ra = root(a), rb = root(b);
    if (ra == rb) return true;
    parent[ra] = rb;
  }
  return false;
}

std::optional<std::vector<uint64_t>> order_variables(const std::vector<JoinNode>& nodes,
                                                     const std::vector<JoinEdge>& edges,
                                                     const std::string& head) {
  const size_t n = nodes.size();
  std::vector<uint64_t> degree(n, 0);
  for (const JoinEdge& e : edges) {
    if (e.from_idx < n) ++degree[e.from_idx];
    if (e.to_idx < n) ++degree[e.to_idx];
  }
  auto h = std::find_if(nodes.begin(), nodes.end(),
                        [&head](const JoinNode& j) { return j.variable == head; });
  if (h == nodes.end()) return std::nullopt;
  std::vector<uint64_t> order{static_cast<uint64_t>(h - nodes.begin())};
  std::vector<bool> placed(n, false);
  placed[order.front()] = true;
  while (order.size() < n) {
    std::optional<uint64_t> best;
    for (const JoinEdge& e : edges) {
      if (e.from_idx >= n || e.to_idx >= n) continue;
      for (auto [in, out] : {std::pair{e.from_idx, e.to_idx}, std::pair{e.to_idx, e.from_idx}}) {
        if (!placed[in] || placed[out]) continue;
        if (!best || degree[out] > degree[*best] ||
            (degree[out] == degree[*best] && nodes[out].variable < nodes[*best].variable))
          best = out;
      }
    }
    if (!best) return std::nullopt;
    placed[*best] = true;
    order.push_back(*best);
  }
  return order;
}

namespace {

struct Hop {
  std::string source;
  std::string target;
  std::vector<std::string> rel_types;
  std::optional<std::string> target_label;
  Direction direction;
};

struct Registry {
  std::vector<std::string> vars;
  std::map<std::string, uint64_t> index;
  std::map<std::string, std::string> labels;

  bool add_variable(const std::string& name, const std::optional<std::string>& label) {
    if (!index.contains(name)) {
      index[name] = vars.size();
      vars.push_back(name);
      if (label) labels[name] = *label;
      return true;
    }
    if (!label) return true;
    auto it = labels.find(name);
    if (it != labels.end()) return it->second == *label;
    labels[name] = *label;
    return true;
  }
};

std::optional<MultiwayJoin> match(const LogicalPlan& top) {
  std::vector<Hop> hops;
  const LogicalPlan* p = &top;
  while (const auto* e = p->get_if<Expand>()) {
    if (e->var_length || !e->rel_types || e->rel_variable || e->path_variable || e->optional ||
        e->shortest != PathSearch::Plain || e->direction == Direction::Undirected ||
        e->target_labels.size() > 1)
      return std::nullopt;
    std::optional<std::string> label;
    if (!e->target_labels.empty()) label = e->target_labels.front();
    hops.push_back(Hop{e->source, e->target, *e->rel_types, label, e->direction});
    p = e->input.get();
  }
  const auto* scan = p->get_if<NodeScan>();
  if (!scan || !scan->label) return std::nullopt;
  Registry r;
  r.add_variable(scan->variable, scan->label);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!r.index.contains(it->source)) return std::nullopt;
    if (it->target_label) {
      if (!r.add_variable(it->target, it->target_label)) return std::nullopt;
    } else {
      if (!r.labels.contains(it->target)) return std::nullopt;
      r.add_variable(it->target, std::nullopt);
    }
  }
  std::vector<JoinEdge> edges;
  for (const Hop& h : hops)
    edges.push_back(JoinEdge{r.index[h.source], r.index[h.target], h.rel_types, h.direction});
  if (!has_cycle(r.vars.size(), edges)) return std::nullopt;
  std::vector<JoinNode> nodes;
  for (const std::string& v : r.vars) {
    JoinNode node{v, std::nullopt, {}};
    if (auto l = r.labels.find(v); l != r.labels.end()) node.label = l->second;
    if (v == scan->variable) node.predicates = scan->predicates;
    nodes.push_back(std::move(node));
  }
  auto order = order_variables(nodes, edges, scan->variable);
  if (!order) return std::nullopt;
  return MultiwayJoin{true, std::move(nodes), std::move(edges), std::move(*order)};
}

}  // namespace
}  // namespace multiway_join

LogicalPlan multiway_join_pass(LogicalPlan plan, const PlannerStatistics& statistics) {
  if (plan.is<plan::Expand>())
    if (auto join = multiway_join::match(plan)) return std::move(*join);
  rewrite_children(plan, Reach::OuterOnly, [&statistics](LogicalPlan child) {
    return multiway_join_pass(std::move(child), statistics);
  });
  return plan;
}

}  // namespace korvel::optimize
