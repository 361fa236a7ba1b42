// Factorised expansion: each followed relationship appends one node binding
// only the relationship and the target under the node it was reached from;
// the input's bindings are shared, never copied.
#include <algorithm>
#include <tuple>

#include "korvel/core/profile.h"
#include "korvel/query/exec/edge_fetch.h"
#include "korvel/query/exec/factor/factor.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/walker/expand.h"

namespace korvel::walker {
namespace {

using EdgeKey = std::tuple<std::string, NodeId, NodeId>;

// One path being grown from an input leaf: the node it has reached, the tree node under which its
// next hop is appended, and the relationships it has used. `keys` is filled only when paths may
// have two or more hops, and `rels` only when a relationship list is bound.
struct Entry {
  NodeId node;
  uint32_t parent;
  std::vector<EdgeKey> keys;
  RuntimeList rels;  // a variable-length relationship's list so far
};

// The binary search relies on `node.labels` being sorted. An empty `labels` list passes for every
// node.
bool has_all_labels(const NodeValue& node, const std::vector<std::string>& labels) {
  for (const std::string& l : labels)
    if (!std::binary_search(node.labels.begin(), node.labels.end(), l)) return false;
  return true;
}

}  // namespace

// Each input leaf is expanded breadth first, one level of the frontier per fetch. A two-hop path
// becomes the chain leaf, first hop, second hop, so paths with a common prefix share its nodes.
// Nodes that serve only as intermediate steps stay in `tree.nodes`; a node becomes a row only when
// its index reaches `out`.
Result<FactorTree, QueryError> execute_expand_factor(FactorTree tree, const plan::Expand& e,
                                                     const std::optional<plan::VarLength>& range,
                                                     const ExecContext& ctx, EdgeFetch fetch) {
  ProfileSpan span("walker::execute_expand_factor");
  const std::vector<std::string> types = KORVEL_TRY(expand_edge_types(e, ctx));
  const HopBounds hops = hop_bounds(range);
  // Zero-length matches are produced before the hop loop, whose depths start at 1. For a range of
  // 0 to 2 this gives 1, so both depths emit.
  const uint32_t emit_from = std::max<uint32_t>(hops.min, 1);
  // A path of at most one hop cannot repeat a relationship, so the copying of keys is skipped.
  const bool track_keys = hops.max >= 2;
  const Name dst_name = make_name(e.target);
  const std::optional<Name> rel_name =
      e.rel_variable ? std::optional<Name>(make_name(*e.rel_variable)) : std::nullopt;
  const Direction dir = e.direction;
  // A variable-length relationship binds the list of its relationships.
  const bool rel_list = e.var_length.has_value() && rel_name.has_value();

  // A bound target is left out because the chain already carries it. With no relationship variable
  // either, the list is empty, yet the appended node still counts as one row per match.
  auto hop_bindings = [&](RuntimeValue rel, RuntimeValue dst) {
    std::vector<std::pair<Name, RuntimeValue>> b;
    if (rel_name) b.emplace_back(*rel_name, std::move(rel));
    if (!e.target_bound) b.emplace_back(dst_name, std::move(dst));
    return b;
  };

  // An optional hop's tests see each match over its leaf's row; only the
  // matches that pass become nodes. One hop only (the caller's).
  const bool filtered = !e.predicates.empty();
  std::vector<HopMatch> matches;

  FarNodes far_nodes(ctx, e, hops.max);
  std::vector<uint32_t> out;
  const std::vector<uint32_t> input = std::move(tree.leaves);
  tree.leaves.clear();
  // A bound single hop first rules out, for all leaves at once, the pairs
  // no edge joins.
  std::vector<bool> unjoined;
  if (e.target_bound && hops.max == 1 && e.shortest == plan::PathSearch::Plain) {
    // `pairs` runs parallel to `input`, and so does the result read as `unjoined[li]`. A leaf
    // whose source or target is not a node keeps an empty slot here; the loop below decides
    // whether that is an error or merely no match.
    std::vector<std::optional<std::pair<NodeId, NodeId>>> pairs(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      const RuntimeValue* s = tree.lookup(input[i], e.source);
      const RuntimeValue* t = tree.lookup(input[i], e.target);
      const NodeValue* src = s == nullptr ? nullptr : s->get_if<NodeValue>();
      const NodeValue* dst = t == nullptr ? nullptr : t->get_if<NodeValue>();
      if (src != nullptr && dst != nullptr) pairs[i].emplace(src->id, dst->id);
    }
    unjoined = KORVEL_TRY(pairs_without_edges(ctx, pairs, types, dir));
  }
  for (size_t li = 0; li < input.size(); ++li) {
    const uint32_t leaf = input[li];
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    KORVEL_TRY(limits::row_cap_ok(ctx.read, out.size()));
    const RuntimeValue* src_v = tree.lookup(leaf, e.source);
    if (src_v == nullptr)
      return unexpected(QueryError::runtime("Expand source `" + e.source + "` is not bound in the input row"));
    const NodeValue* src_p = src_v->get_if<NodeValue>();
    // A null source (left by OPTIONAL MATCH) reaches nothing.
    if (src_p == nullptr && !src_v->is_null())
      return unexpected(QueryError::runtime("Expand source `" + e.source + "` is not a Node"));
    // For a null source this is a default node that is not matched on, because `can_match` is
    // false from the start.
    const NodeValue source = src_p == nullptr ? NodeValue{} : *src_p;

    bool can_match = src_p != nullptr;
    std::optional<NodeId> target;
    // A null target or one lacking a label only rules out matches, so an optional expand still
    // yields its null row. A target that is unbound or some other value is an error.
    if (e.target_bound) {
      const RuntimeValue* t = tree.lookup(leaf, e.target);
      if (t != nullptr && t->is_null()) {
        can_match = false;
      } else if (const NodeValue* n = t ? t->get_if<NodeValue>() : nullptr) {
        target = n->id;
        if (!has_all_labels(*n, e.target_labels)) can_match = false;
      } else {
        return unexpected(QueryError::runtime(
            "Expand back-reference target `" + e.target + "` is not a Node (got " +
            (t ? "Some(" + runtime_value_debug(*t) + ")" : std::string("None")) + ")"));
      }
    }

    std::vector<uint32_t> produced;
    // A path of length zero ends where it starts, so a bound target must be the source itself. Its
    // relationship variable gets an empty list when lists are bound, otherwise null.
    if (can_match && hops.min == 0 && has_all_labels(source, e.target_labels) &&
        (!target || *target == source.id)) {
      const NodeValue whole = KORVEL_TRY(zero_length_target(ctx, source, e.target_bound));
      RuntimeValue none = rel_list ? RuntimeValue(RuntimeList{}) : RuntimeValue{};
      produced.push_back(KORVEL_TRY(tree.append(leaf, hop_bindings(std::move(none), RuntimeValue(whole)))));
    }

    std::vector<Entry> frontier;
    if (can_match) frontier.push_back(Entry{source.id, leaf, {}, {}});
    for (uint32_t depth = 1; depth <= hops.max && !frontier.empty(); ++depth) {
      std::vector<NodeId> level;
      level.reserve(frontier.size());
      // `level` keeps the frontier's order, so `fetched[fi]` holds the edges of `frontier[fi]`,
      // even when two paths have reached the same node.
      for (const Entry& entry : frontier) level.push_back(entry.node);
      std::vector<std::vector<ExpandEdge>> fetched;
      if (!unjoined.empty() && unjoined[li])
        fetched.resize(level.size());
      else
        fetched = KORVEL_TRY(fetch_expand_level(ctx, level, e, target, hops.max, types, fetch, &far_nodes));

      std::vector<Entry> next;
      for (size_t fi = 0; fi < frontier.size(); ++fi) {
        const Entry& entry = frontier[fi];
        for (ExpandEdge& edge : fetched[fi]) {
          const NodeId far = far_end(edge, entry.node, dir);
          EdgeKey key{edge.edge_type, edge.src, edge.dst};
          // Within one path a relationship, identified by type and both ends, is used once, while
          // nodes may repeat. Going A to B and back over the same edge is skipped; going back over
          // a separate B to A edge is allowed.
          if (track_keys && std::find(entry.keys.begin(), entry.keys.end(), key) != entry.keys.end())
            continue;
          // Every hop looks its far node up: a dangling edge leads nowhere.
          std::optional<NodeValue> found = KORVEL_TRY(far_nodes.get(far));
          if (!found) continue;
          NodeValue far_node = std::move(*found);
          bool label_ok = e.target_bound || has_all_labels(far_node, e.target_labels);
          // With more hops allowed, a node lacking the labels may still lie in the middle of a
          // path, so it joins the frontier but is not produced.
          if (!label_ok && hops.max <= 1) continue;
          RuntimeValue rel(value::rel_property_map_to_runtime(std::move(edge)));
          // Matches are only collected here. Nothing enters `next`, so the loop ends after this
          // level and the tests run once over the whole batch.
          if (filtered) {
            if (depth >= emit_from && label_ok && (!target || far == *target))
              matches.push_back(HopMatch{std::move(rel), RuntimeValue(std::move(far_node))});
            continue;
          }
          RuntimeList rels;
          // Each node binds the complete list up to its own depth. After hops r1 and r2 the chain
          // holds [r1] and, nearer the leaf, [r1, r2], and the nearer one is what a row shows.
          // Sibling paths need their own copy because they extend it differently.
          if (rel_list) {
            rels = entry.rels;
            rels.push_back(std::move(rel));
            rel = RuntimeValue(rels);
          }
          uint32_t node = KORVEL_TRY(tree.append(entry.parent, hop_bindings(std::move(rel), RuntimeValue(std::move(far_node)))));
          Entry n{far, node, {}, std::move(rels)};
          if (track_keys) {
            n.keys = entry.keys;
            n.keys.push_back(std::move(key));
          }
          // A produced node also stays in the frontier: for a range of 1 to 3, a depth 1 node is a
          // row and the parent of the depth 2 nodes.
          if (depth >= emit_from && label_ok && (!target || far == *target)) produced.push_back(node);
          next.push_back(std::move(n));
        }
      }
      frontier = std::move(next);
    }
    if (filtered && !matches.empty()) {
      // A copy: the tests bind the hop's names over it.
      Row row = tree.row_of_leaf(leaf);
      KORVEL_TRY(keep_passing_matches(row, e, matches, ctx));
      for (HopMatch& m : matches)
        produced.push_back(KORVEL_TRY(tree.append(leaf, hop_bindings(std::move(m.rel), std::move(m.far)))));
      matches.clear();
    }

    // A leaf without matches drops out of the result unless the expand is optional. The null row
    // leaves a bound target at its existing value, since `hop_bindings` omits it.
    if (!produced.empty()) {
      out.insert(out.end(), produced.begin(), produced.end());
    } else if (e.optional) {
      out.push_back(KORVEL_TRY(tree.append(leaf, hop_bindings(RuntimeValue{}, RuntimeValue{}))));
    }
  }
  tree.leaves = std::move(out);
  return tree;
}

}  // namespace korvel::walker
