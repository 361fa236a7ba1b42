/*
 * Collapses a chain of Expands that closes a cycle into one MultiwayJoin. rewrite goes down the
 * plan, collecting the names read by the operators it passes, and tries match at each Expand or
 * Filter. match reads the chain from the top to its scan, turns variables into numbered nodes and
 * hops into edges, and attaches the uniqueness tests to the edges. has_cycle then decides whether
 * the join is worth building and order_variables gives the binding order. Until match succeeds the
 * plan is only read, so a refusal leaves it intact.
 */
#include "korvel/query/optimize/multiway_join.h"

#include <algorithm>
#include <map>
#include <set>

#include "korvel/query/optimize/conjuncts.h"

namespace korvel::optimize {

namespace multiway_join {

using namespace plan;

// For a triangle with edges 0-1, 1-2 and 2-0, the first two join all three variables under one
// root; the third finds both its ends there and returns true.
bool has_cycle(size_t n, const std::vector<JoinEdge>& edges) {
  std::vector<size_t> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = i;
  auto root = [&parent](size_t x) {
    size_t r = x;
    while (parent[r] != r) r = parent[r];
    // Points every variable on the path straight at the root, which keeps later lookups short.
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
    // An edge with an index outside the variables is ignored here, as it is in order_variables.
    if (a >= n || b >= n) continue;
    // Sorting the two ends makes 0-1 and 1-0 the same key, so opposite hops between two variables
    // count as a cycle.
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
  // Parallel edges each count, and a self-loop adds two to its variable.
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
      // Each edge is tried both ways, since either end may be the one already placed.
      for (auto [in, out] : {std::pair{e.from_idx, e.to_idx}, std::pair{e.to_idx, e.from_idx}}) {
        if (!placed[in] || placed[out]) continue;
        // With edges a-b, b-c, c-a and c-d and head a, c has degree 3 and goes first, then b with
        // 2 before d with 1: the order is a, c, b, d.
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

// One Expand of the chain, copied so that the plan stays untouched while match may still refuse.
struct Hop {
  std::string source;
  std::string target;
  std::vector<std::string> rel_types;
  std::optional<std::string> target_label;
  Direction direction;
  std::optional<std::string> rel_variable;
};

// Lowering names a relationship "__anon{n}" only so that the pattern's
// uniqueness tests can read it.
bool hidden(const std::string& name) { return name.starts_with("__anon"); }

// `x <> y` over two hidden relationship names.
std::optional<std::pair<std::string, std::string>> distinct_pair(const Expr& c) {
  const auto* b = std::get_if<cypher::BinaryExpr>(&c.kind);
  if (!b || b->op != cypher::BinaryOp::NotEq) return std::nullopt;
  // Both sides must be bare hidden names; a test on a relationship the query named itself is
  // treated as an ordinary conjunct.
  const auto* l = std::get_if<cypher::Variable>(&b->left->kind);
  const auto* r = std::get_if<cypher::Variable>(&b->right->kind);
  if (!l || !r || !hidden(l->name.name) || !hidden(r->name.name)) return std::nullopt;
  return std::pair{l->name.name, r->name.name};
}

// Numbers the variables in the order they are first bound. index maps a name to its place in vars,
// which is also its place in the join's nodes and the number its edges use.
struct Registry {
  std::vector<std::string> vars;
  std::map<std::string, uint64_t> index;
  std::map<std::string, std::string> labels;

  // Returns false only when the variable already has a different label. A label that arrives for a
  // variable without one is filled in.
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

struct Match {
  MultiwayJoin join;
  std::vector<Expr> kept;  // the top Filter's other conjuncts, kept above
};

// A chain of Expands, with the uniqueness Filters between them, over a
// labelled scan. The relationship names it consumes must be read nowhere
// else: `above` holds what the operators over `top` read.
std::optional<Match> match(const LogicalPlan& top, const NameSet& above) {
  // Filled from the top of the plan down, so the hop that runs last comes first.
  std::vector<Hop> hops;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<Expr> kept;
  const LogicalPlan* p = &top;
  while (true) {
    if (const auto* f = p->get_if<Filter>()) {
      for (Expr& c : split_conjuncts(f->predicate)) {
        if (auto pair = distinct_pair(c)) {
          pairs.push_back(std::move(*pair));
        } else if (p == &top) {
          // Only the topmost Filter can keep other tests, because they are put back above the
          // finished join. The same kind of test lower in the chain refuses the match.
          kept.push_back(std::move(c));
        } else {
          return std::nullopt;
        }
      }
      p = f->input.get();
      continue;
    }
    const auto* e = p->get_if<Expand>();
    if (!e) break;
    if (e->var_length || !e->rel_types || (e->rel_variable && !hidden(*e->rel_variable)) ||
        e->path_variable || e->optional || e->shortest != PathSearch::Plain ||
        e->direction == Direction::Undirected || e->target_labels.size() > 1)
      return std::nullopt;
    std::optional<std::string> label;
    if (!e->target_labels.empty()) label = e->target_labels.front();
    hops.push_back(Hop{e->source, e->target, *e->rel_types, label, e->direction, e->rel_variable});
    p = e->input.get();
  }
  if (hops.empty()) return std::nullopt;
  const auto* scan = p->get_if<NodeScan>();
  if (!scan || !scan->label) return std::nullopt;
  Registry r;
  r.add_variable(scan->variable, scan->label);
  // Walks the hops in the order they run, so each source must have been bound by the scan or by an
  // earlier hop.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!r.index.contains(it->source)) return std::nullopt;
    if (it->target_label) {
      if (!r.add_variable(it->target, it->target_label)) return std::nullopt;
    } else {
      // A target without a label is accepted only if its variable already has one, as when the
      // last hop returns to the scanned node. Every variable of the join therefore has a label.
      if (!r.labels.contains(it->target)) return std::nullopt;
      r.add_variable(it->target, std::nullopt);
    }
  }
  std::vector<JoinEdge> edges;
  std::map<std::string, uint64_t> edge_of;
  NameSet kept_reads;
  for (const Expr& c : kept) expr_variables(c, kept_reads);
  for (const Hop& h : hops) {
    if (h.rel_variable) {
      // The join does not carry these names on, so one that is read above the chain or by a kept
      // test refuses the match, as does a name used by two hops.
      if (above.contains(*h.rel_variable) || kept_reads.contains(*h.rel_variable) ||
          !edge_of.emplace(*h.rel_variable, edges.size()).second)
        return std::nullopt;
    }
    edges.push_back(JoinEdge{r.index[h.source], r.index[h.target], h.rel_types, h.direction, {}});
  }
  for (const auto& [x, y] : pairs) {
    auto a = edge_of.find(x), b = edge_of.find(y);
    // A pair must name two different hops of this chain; otherwise its test would be lost.
    if (a == edge_of.end() || b == edge_of.end() || a->second == b->second) return std::nullopt;
    // The test is stored on the higher-numbered edge and points to the lower one: a pair of edges
    // 2 and 0 adds 0 to edge 2. Repeated tests are removed by the sort and unique below.
    edges[std::max(a->second, b->second)].distinct_from.push_back(std::min(a->second, b->second));
  }
  for (JoinEdge& e : edges) {
    std::sort(e.distinct_from.begin(), e.distinct_from.end());
    e.distinct_from.erase(std::unique(e.distinct_from.begin(), e.distinct_from.end()),
                          e.distinct_from.end());
  }
  // A chain without a cycle stays a chain of Expands.
  if (!has_cycle(r.vars.size(), edges)) return std::nullopt;
  std::vector<JoinNode> nodes;
  for (const std::string& v : r.vars) {
    JoinNode node{v, std::nullopt, {}};
    if (auto l = r.labels.find(v); l != r.labels.end()) node.label = l->second;
    // Predicates inside the scan move to its node, as the scan itself is dropped.
    if (v == scan->variable) node.predicates = scan->predicates;
    nodes.push_back(std::move(node));
  }
  auto order = order_variables(nodes, edges, scan->variable);
  if (!order) return std::nullopt;
  return Match{MultiwayJoin{true, std::move(nodes), std::move(edges), std::move(*order)},
               std::move(kept)};
}

// What the operator itself reads that could name a hidden relationship.
void own_reads(const LogicalPlan& plan, NameSet& names) {
  if (const auto* f = plan.get_if<Filter>()) expr_variables(f->predicate, names);
  auto join = [&names](const auto& j) {
    for (const KeyPair& k : j.keys) {
      expr_variables(k.left, names);
      expr_variables(k.right, names);
    }
    if (j.residual) expr_variables(*j.residual, names);
  };
  if (const auto* h = plan.get_if<HashJoin>()) join(*h);
  if (const auto* h = plan.get_if<HashSemiJoin>()) join(*h);
}

// above holds the names read by the operators already passed. After a failed match the operator's
// own reads are added before the descent, so a chain further down cannot consume a relationship
// that this operator still tests.
LogicalPlan rewrite(LogicalPlan plan, const NameSet& above, const PlannerStatistics& statistics) {
  if (plan.is<Expand>() || plan.is<Filter>())
    if (auto m = match(plan, above)) {
      LogicalPlan out = std::move(m->join);
      // With no kept tests there is no predicate, and the join stands without a Filter.
      if (auto predicate = conjoin(std::move(m->kept)))
        return Filter{make_plan(std::move(out)), std::move(*predicate)};
      return out;
    }
  NameSet below = above;
  own_reads(plan, below);
  rewrite_children(plan, Reach::OuterOnly, [&below, &statistics](LogicalPlan child) {
    return rewrite(std::move(child), below, statistics);
  });
  return plan;
}

}  // namespace
}  // namespace multiway_join

LogicalPlan multiway_join_pass(LogicalPlan plan, const PlannerStatistics& statistics) {
  return multiway_join::rewrite(std::move(plan), NameSet{}, statistics);
}

}  // namespace korvel::optimize
