// The multiway join: binds the pattern's variables one level at a time; the
// first from a label scan, each later one from the leapfrog intersection of
// its bound neighbours' sorted partner lists; verifies every edge at the
// leaf, where the count of matching types gives the match's multiplicity
// (edges of one pattern that may not coincide are counted apart).
// Every index the plan gives is checked before use.
#include "korvel/core/profile.h"
#include "korvel/query/exec/factor/factor.h"
#include "korvel/query/exec/factor/leapfrog.h"
#include "korvel/query/exec/snapshot_reads.h"

namespace korvel::walker {
namespace {

// Shared by the whole recursion. bound and nodes are indexed by variable, not by level, and level
// reads bound to learn which neighbours can constrain a variable, so the slot of a variable not
// yet reached must be empty.
struct JoinState {
  const plan::MultiwayJoin& join;
  const ExecContext& ctx;
  std::vector<std::optional<NodeId>> bound;
  std::vector<std::optional<NodeValue>> nodes;
  std::vector<Name> names;
  std::vector<std::vector<size_t>> must_differ;
  // Set when some must_differ list has an entry; the leaf then counts assignments instead of
  // multiplying the types found.
  bool any_distinct = false;
  FactorTree tree = FactorTree::root_only();
};

QueryError bad_index(std::string_view what, uint64_t value, size_t vars) {
  return QueryError::runtime("MultiwayJoin: " + std::string(what) + " " + std::to_string(value) +
                             " is not an index into " + std::to_string(vars) + " variables");
}

// Tests ranges only. An order that repeats a variable passes here and is caught further down, by
// the checks for unbound variables.
Result<void, QueryError> check_indices(const plan::MultiwayJoin& join) {
  const size_t n = join.nodes.size();
  for (uint64_t v : join.order)
    if (v >= n) return unexpected(bad_index("ordering entry", v, n));
  for (const plan::JoinEdge& e : join.edges) {
    if (e.from_idx >= n) return unexpected(bad_index("from_idx", e.from_idx, n));
    if (e.to_idx >= n) return unexpected(bad_index("to_idx", e.to_idx, n));
    for (uint64_t d : e.distinct_from)
      if (d >= join.edges.size())
        return unexpected(QueryError::runtime("MultiwayJoin: distinct_from " + std::to_string(d) +
                                              " is not an index into " +
                                              std::to_string(join.edges.size()) + " edges"));
  }
  return {};
}

// For each edge, the earlier edges it may not coincide with, whichever of
// the two lists the other.
std::vector<std::vector<size_t>> earlier_distinct(const plan::MultiwayJoin& join) {
  // Each pair is filed under its later edge, because count has chosen a type for the earlier ones
  // by then. If edge 0 lists 2, out[2] gets 0. A pair listed from both sides appears twice, which
  // only repeats a test, and an edge that lists itself is ignored.
  std::vector<std::vector<size_t>> out(join.edges.size());
  for (size_t i = 0; i < join.edges.size(); ++i)
    for (uint64_t j : join.edges[i].distinct_from) {
      if (j < i) out[i].push_back(j);
      if (j > i) out[j].push_back(i);
    }
  return out;
}

// The sum would wrap exactly when a exceeds UINT64_MAX - b, and that subtraction cannot wrap
// itself.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Counts by backtracking over the pattern edges. ends and found run parallel to join.edges, and
// leaf must fill them and size chosen before it calls count(0).
struct LeafEdges {
  const plan::MultiwayJoin& join;
  const std::vector<std::vector<size_t>>& must_differ;
  std::vector<std::pair<NodeId, NodeId>> ends;   // (src, dst) per pattern edge
  std::vector<std::vector<size_t>> found;        // indexes of the types present
  // Index into rel_types picked for each edge. During count(i) only the entries below i are
  // meaningful.
  std::vector<size_t> chosen;

  // The ways to give every pattern edge one present edge, no two pattern
  // edges that must differ sharing one: an edge is its (type, src, dst).
  uint64_t count(size_t i) {
    // Each edge has its type, so this is one complete assignment.
    if (i == found.size()) return 1;
    uint64_t total = 0;
    for (size_t t : found[i]) {
      const std::string& type = join.edges[i].rel_types[t];
      bool clash = false;
      // Two edges between the same nodes, each with types A and B present, give a product of 4. If
      // they must differ, A with A and B with B clash, leaving 2.
      for (size_t j : must_differ[i])
        if (ends[j] == ends[i] && join.edges[j].rel_types[chosen[j]] == type) {
          clash = true;
          break;
        }
      if (clash) continue;
      // Needs no undoing: the next type overwrites it, and deeper calls read only entries of
      // earlier edges.
      chosen[i] = t;
      total = saturating_add(total, count(i + 1));
    }
    return total;
  }
};

Result<void, QueryError> level(JoinState& s, size_t lvl);

Result<void, QueryError> bind_and_descend(JoinState& s, size_t lvl, size_t v, NodeRecord record) {
  // The id is taken before the record is moved away on the next line.
  s.bound[v] = record.id;
  s.nodes[v] = value::property_map_to_runtime(std::move(record));
  return level(s, lvl + 1);
}

// Checks one full binding against the edges and appends it to the tree. It covers what level did
// not use as a constraint, such as an edge from a variable to itself.
Result<void, QueryError> leaf(JoinState& s) {
  uint64_t multiplicity = 1;
  LeafEdges edges{s.join, s.must_differ, {}, {}, {}};
  for (const plan::JoinEdge& e : s.join.edges) {
    // Reached with an empty slot when the order repeats a variable: {0, 1, 1} over three variables
    // leaves 2 unbound.
    if (!s.bound[e.from_idx])
      return unexpected(QueryError::runtime("MultiwayJoin: from_idx not bound at leaf level"));
    if (!s.bound[e.to_idx])
      return unexpected(QueryError::runtime("MultiwayJoin: to_idx not bound at leaf level"));
    NodeId src, dst;
    // Turns the pattern's direction into the stored one, so that src is the node the relationship
    // leaves.
    if (e.direction == cypher::Direction::Outgoing) {
      src = *s.bound[e.from_idx];
      dst = *s.bound[e.to_idx];
    } else if (e.direction == cypher::Direction::Incoming) {
      src = *s.bound[e.to_idx];
      dst = *s.bound[e.from_idx];
    } else {
      return unexpected(QueryError::runtime("MultiwayJoin v0: undirected edges not supported"));
    }
    std::vector<size_t> present;
    for (size_t t = 0; t < e.rel_types.size(); ++t)
      if (KORVEL_TRY(edge_point_lookup(s.ctx, e.rel_types[t], src, dst))) present.push_back(t);
    // Multiplied in 128 bits, so an overflow shows up and is capped at UINT64_MAX instead of
    // wrapping.
    unsigned __int128 m = static_cast<unsigned __int128>(multiplicity) * present.size();
    multiplicity = m > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(m);
    // One edge with no type present rules the binding out, whatever the remaining edges hold.
    if (multiplicity == 0) return {};
    edges.ends.emplace_back(src, dst);
    edges.found.push_back(std::move(present));
  }
  if (s.any_distinct) {
    edges.chosen.assign(edges.found.size(), 0);
    // Replaces the product, which also counts assignments where two edges share one relationship.
    multiplicity = edges.count(0);
    if (multiplicity == 0) return {};
  }
  std::vector<std::pair<Name, RuntimeValue>> bindings;
  for (size_t i = 0; i < s.join.nodes.size(); ++i) {
    if (!s.nodes[i])
      return unexpected(QueryError::runtime("MultiwayJoin: variable `" + s.join.nodes[i].variable +
                                            "` not materialised at leaf level"));
    // Copied, not moved: the outer variables' nodes are used again by the next matches below the
    // same binding.
    bindings.emplace_back(s.names[i], RuntimeValue(*s.nodes[i]));
  }
  uint32_t node = KORVEL_TRY(s.tree.append(0, std::move(bindings)));
  // The node is stored once and its index repeated, so a multiplicity of 3 costs three leaf
  // entries, not three sets of bindings. The size test inside also ends the loop when the
  // multiplicity is very large.
  for (uint64_t i = 0; i < multiplicity; ++i) {
    if (s.tree.leaves.size() >= s.tree.max_nodes) return unexpected(tree_full_error());
    s.tree.leaves.push_back(node);
  }
  return {};
}

// Binds the variable at position lvl of the order and recurses for each value that passes. A value
// kept here fits the edges to variables already bound; edges to later ones constrain those levels
// in turn.
Result<void, QueryError> level(JoinState& s, size_t lvl) {
  if (lvl == s.join.nodes.size()) return leaf(s);
  const size_t v = s.join.order[lvl];
  const plan::JoinNode& var = s.join.nodes[v];

  struct Constraint {
    bool incoming;
    NodeId partner;
    const std::vector<std::string>* types;
  };
  std::vector<Constraint> constraints;
  for (const plan::JoinEdge& e : s.join.edges) {
    // Whether the partner's incoming relationships are to be read. The branches below set it as if
    // the edge pointed from to_idx to from_idx, and an Outgoing edge then flips it. For (a)-->(v)
    // with a bound, it starts true and becomes false, so a's outgoing partners are read.
    bool incoming;
    size_t partner;
    if (e.from_idx == v && e.to_idx != v && s.bound[e.to_idx]) {
      partner = e.to_idx;
      incoming = false;
    } else if (e.to_idx == v && e.from_idx != v && s.bound[e.from_idx]) {
      partner = e.from_idx;
      incoming = true;
    } else {
      continue;
    }
    if (e.direction == cypher::Direction::Outgoing) {
      incoming = !incoming;
    } else if (e.direction != cypher::Direction::Incoming) {
      return unexpected(QueryError::runtime(
          "MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection pass "
          "should canonicalise to Right or Left"));
    }
    constraints.push_back(Constraint{incoming, *s.bound[partner], &e.rel_types});
  }

  // Holds at level 0, where nothing is bound yet. Further down it would mean a cross product,
  // which is refused.
  if (constraints.empty()) {
    if (lvl > 0)
      return unexpected(QueryError::runtime("MultiwayJoin: variable `" + var.variable + "` at level " +
                                            std::to_string(lvl) +
                                            " has no edge to a prior variable; planner emitted an "
                                            "unconnected ordering"));
    if (!var.label)
      return unexpected(QueryError::runtime("MultiwayJoin v0: outer variable `" + var.variable +
                                            "` requires a label"));
    auto records = KORVEL_TRY(scan_label(s.ctx, *var.label, var.predicates, std::nullopt));
    for (NodeRecord& r : records) KORVEL_TRY(bind_and_descend(s, lvl, v, std::move(r)));
    // Clears the slot once the loop is over; left set, it would pass for a bound neighbour when an
    // earlier level moves to its next value and comes down again.
    s.bound[v].reset();
    s.nodes[v].reset();
    return {};
  }

  std::vector<std::vector<NodeId>> lists;
  lists.reserve(constraints.size());
  for (const Constraint& c : constraints) {
    // A single type's list is already sorted and goes in as it is. Several are merged first, since
    // a partner reached by any one of the types qualifies and the intersection needs one
    // repeat-free list per edge.
    if (c.types->size() == 1) {
      lists.push_back(KORVEL_TRY(sorted_partners_for_join(s.ctx, c.partner, c.types->front(), c.incoming)));
    } else {
      std::vector<std::vector<NodeId>> per_type;
      for (const std::string& t : *c.types)
        per_type.push_back(KORVEL_TRY(sorted_partners_for_join(s.ctx, c.partner, t, c.incoming)));
      lists.push_back(union_sorted_lists(per_type));
    }
  }
  const std::vector<NodeId> candidates = leapfrog_intersection(lists);
  const std::vector<PropertyPredicate> preds = to_property_predicates(var.predicates);
  for (const NodeId& id : candidates) {
    // Reads the node for its properties and, when the variable has a label, under that label. Ids
    // that give no record are skipped, not reported as errors.
    std::optional<NodeRecord> found = var.label ? KORVEL_TRY(lookup_node(s.ctx, *var.label, id))
                                                : KORVEL_TRY(lookup_node_by_id(s.ctx, id));
    if (!found) continue;
    bool ok = true;
    for (const PropertyPredicate& p : preds) {
      auto it = found->properties.find(p.property);
      // A missing property is passed as null, leaving the predicate to decide what absence means.
      if (!predicates::matches_value(p, it == found->properties.end() ? nullptr : &it->second)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    KORVEL_TRY(bind_and_descend(s, lvl, v, std::move(*found)));
  }
  s.bound[v].reset();
  s.nodes[v].reset();
  return {};
}

}  // namespace

Result<FactorTree, QueryError> execute_multiway_join_factor(const plan::MultiwayJoin& join,
                                                            const ExecContext& ctx) {
  ProfileSpan span("walker::execute_multiway_join_factor");
  if (join.nodes.empty()) return FactorTree::unit();
  // level stops at nodes.size() and reads order[lvl] before that, so a shorter order would be read
  // past its end.
  if (join.order.size() != join.nodes.size())
    return unexpected(QueryError::runtime("MultiwayJoin: ordering length " +
                                          std::to_string(join.order.size()) +
                                          " does not match vars length " +
                                          std::to_string(join.nodes.size())));
  // Must come before earlier_distinct, which uses the distinct_from entries as indexes without
  // testing them.
  KORVEL_TRY(check_indices(join));
  JoinState s{join, ctx, {}, {}, {}, earlier_distinct(join)};
  for (const auto& list : s.must_differ) s.any_distinct |= !list.empty();
  s.bound.resize(join.nodes.size());
  s.nodes.resize(join.nodes.size());
  for (const plan::JoinNode& n : join.nodes) s.names.push_back(make_name(n.variable));
  KORVEL_TRY(level(s, 0));
  return std::move(s.tree);
}

}  // namespace korvel::walker
