/*
 * Reads the edges or far nodes that one hop follows from a node, and answers in bulk which node
 * pairs have no edge between them. Whole edges go through one_direction, which picks the read for
 * the fetch mode, while bare partners come either from a single call or from PartnerFetch, which
 * keeps its adjacency between nodes. For an undirected hop the outgoing side is read first and
 * self-loops are dropped from the incoming side, so that a loop is seen once. pairs_without_edges
 * builds on PartnerFetch and leaves what it cannot rule out to the point lookups.
 */
#include "korvel/query/exec/edge_fetch.h"

#include <algorithm>
#include <tuple>

#include "korvel/query/exec/limits.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::walker {
namespace {

// Fewer pairs than this are each looked up.
constexpr size_t kMinPairsPerRead = 16;
// The partners read per pair tested, and beyond that in all, before the
// remaining pairs are looked up: a lookup costs about as much as reading
// a few hundred partners.
constexpr uint64_t kPartnersPerPair = 64;
// With 100 pairs the two constants allow 64 * 100 + 65536 = 71936 partners in all.
constexpr uint64_t kPartnerSlack = 1 << 16;

QueryResult<std::vector<ExpandEdge>> one_direction(const ExecContext& ctx, const NodeId& node,
                                                   const std::string& type, bool incoming,
                                                   EdgeFetch fetch) {
  // These two modes have reads of their own; of the remaining modes only WithProperties asks the
  // edge read for properties.
  if (fetch == EdgeFetch::PartnersOnly) return sorted_partners_outer(ctx, node, type, incoming);
  if (fetch == EdgeFetch::EndsOnly) return edge_ends(ctx, node, type, incoming);
  const bool props = fetch == EdgeFetch::WithProperties;
  return incoming ? in_edges(ctx, node, type, props) : out_edges(ctx, node, type, props);
}

}  // namespace

void collect_expand_edges(std::vector<ExpandEdge>& out, std::vector<ExpandEdge> in) {
  // A self-loop has the node at both ends and so turns up in both directional reads; without this
  // test an undirected hop would follow it twice.
  for (ExpandEdge& e : in)
    if (e.src != e.dst) out.push_back(std::move(e));
}

QueryResult<std::vector<ExpandEdge>> fetch_expand_edges_of_type(const ExecContext& ctx,
                                                                const NodeId& node,
                                                                const std::string& edge_type,
                                                                Direction direction,
                                                                EdgeFetch fetch) {
  if (direction == Direction::Outgoing) return one_direction(ctx, node, edge_type, false, fetch);
  if (direction == Direction::Incoming) return one_direction(ctx, node, edge_type, true, fetch);
  // Outgoing must come first: the merge below drops self-loops from the incoming part on the
  // assumption that this read already gave them.
  auto out = KORVEL_TRY(one_direction(ctx, node, edge_type, false, fetch));
  auto in = KORVEL_TRY(one_direction(ctx, node, edge_type, true, fetch));
  collect_expand_edges(out, std::move(in));
  return out;
}

QueryResult<std::vector<ExpandEdge>> fetch_expand_edges(const ExecContext& ctx, const NodeId& node,
                                                        const std::vector<std::string>& edge_types,
                                                        Direction direction, EdgeFetch fetch) {
  // One type needs no merging, so its vector is returned as it is. An empty list falls through to
  // the loop and gives no edges; it does not mean every type.
  if (edge_types.size() == 1)
    return fetch_expand_edges_of_type(ctx, node, edge_types.front(), direction, fetch);
  std::vector<ExpandEdge> all;
  for (const std::string& type : edge_types) {
    auto edges = KORVEL_TRY(fetch_expand_edges_of_type(ctx, node, type, direction, fetch));
    for (ExpandEdge& e : edges) all.push_back(std::move(e));
  }
  return all;
}

QueryResult<void> fetch_expand_partners(const ExecContext& ctx, const NodeId& node,
                                        const std::vector<std::string>& edge_types, Direction direction,
                                        std::vector<NodeId>& out) {
  // A type listed twice would append its partners twice, since nothing here removes duplicates. On
  // an error `out` keeps what was appended before it.
  for (const std::string& type : edge_types) {
    if (direction != Direction::Incoming) KORVEL_TRY(edge_partners(ctx, node, type, false, out));
    if (direction == Direction::Outgoing) continue;
    // The erase below must start here: `out` may already hold this node from the caller, an
    // earlier type or the outgoing read, and those entries have to stay.
    const size_t from = out.size();
    KORVEL_TRY(edge_partners(ctx, node, type, true, out));
    // A self-loop already came outgoing.
    if (direction != Direction::Incoming) out.erase(std::remove(out.begin() + static_cast<ptrdiff_t>(from), out.end(), node), out.end());
  }
  return {};
}

QueryResult<void> PartnerFetch::partners(size_t type, bool incoming, const NodeId& node, std::vector<NodeId>& out) {
  // The checks edge_partners makes: the deadline first, every call.
  KORVEL_TRY(limits::deadline_ok(ctx_.read));
  const EdgeDirection dir = incoming ? EdgeDirection::Incoming : EdgeDirection::Outgoing;
  // Type 1 read incoming uses slot 2 * 1 + 1 = 3, in both adjacency_ and reads_.
  auto& adjacency = adjacency_[2 * type + (incoming ? 1 : 0)];
  // The optional tells "not taken yet" apart from whatever pointer was returned, so a slot is
  // filled once. A failed read leaves it empty.
  if (!adjacency) {
    auto taken = ctx_.snapshot.partner_adjacency(types_[type], dir);
    if (!taken) return unexpected(QueryError(std::move(taken).error()));
    adjacency = std::move(*taken);
  }
  auto r = ctx_.snapshot.edge_partners_bulk(*adjacency, types_[type], node, dir,
                                            reads_[2 * type + (incoming ? 1 : 0)], out);
  if (!r) return unexpected(QueryError(std::move(r).error()));
  return {};
}

QueryResult<void> PartnerFetch::fetch(const NodeId& node, std::vector<NodeId>& out) {
  // Keeps the order of fetch_expand_partners: by type, outgoing before incoming, with self-loops
  // cut from the incoming part alone.
  for (size_t t = 0; t < types_.size(); ++t) {
    if (direction_ != Direction::Incoming) KORVEL_TRY(partners(t, false, node, out));
    if (direction_ == Direction::Outgoing) continue;
    const size_t from = out.size();
    KORVEL_TRY(partners(t, true, node, out));
    // A self-loop already came outgoing.
    if (direction_ != Direction::Incoming)
      out.erase(std::remove(out.begin() + static_cast<ptrdiff_t>(from), out.end(), node), out.end());
  }
  return {};
}

QueryResult<std::optional<ExpandEdge>> point_lookup_edge(const ExecContext& ctx, const NodeId& src,
                                                         const NodeId& dst,
                                                         const std::string& edge_type,
                                                         EdgeFetch fetch) {
  if (fetch == EdgeFetch::WithProperties)
    return edge_point_lookup_inverse_outer(ctx, edge_type, src, dst);
  // Without properties the lookup only says whether the edge exists, so the edge is put together
  // from the arguments and its properties stay unset.
  bool found = KORVEL_TRY(edge_point_lookup(ctx, edge_type, src, dst));
  if (!found) return std::optional<ExpandEdge>{};
  return std::optional<ExpandEdge>(ExpandEdge{edge_type, src, dst, std::nullopt});
}

QueryResult<std::vector<ExpandEdge>> point_lookup_expand_edges(
    const ExecContext& ctx, const NodeId& node, const NodeId& target,
    const std::vector<std::string>& edge_types, Direction direction, EdgeFetch fetch) {
  std::vector<ExpandEdge> out;
  // Adds at most one edge per call, and an edge that is not there is no error.
  auto look = [&](const NodeId& s, const NodeId& d, const std::string& type) -> QueryResult<void> {
    auto e = KORVEL_TRY(point_lookup_edge(ctx, s, d, type, fetch));
    if (e) out.push_back(std::move(*e));
    return {};
  };
  for (const std::string& type : edge_types) {
    if (direction == Direction::Incoming) {
      KORVEL_TRY(look(target, node, type));
    } else {
      KORVEL_TRY(look(node, target, type));
      // The reverse lookup is skipped when both ends are the same node, since it would find the
      // same self-loop again.
      if (direction != Direction::Outgoing && node != target) KORVEL_TRY(look(target, node, type));
    }
  }
  return out;
}

QueryResult<std::vector<bool>> pairs_without_edges(
    const ExecContext& ctx, std::span<const std::optional<std::pair<NodeId, NodeId>>> pairs,
    const std::vector<std::string>& edge_types, Direction direction) {
  // False leaves the decision to the point lookup, so returning early from any point below costs
  // time but never a wrong answer.
  std::vector<bool> none(pairs.size(), false);
  // (end, other end, pair index) for the end read and the end tested.
  std::vector<std::tuple<NodeId, NodeId, size_t>> sources, targets;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // An absent pair joins neither list, so its flag stays false.
    if (!pairs[i]) continue;
    sources.emplace_back(pairs[i]->first, pairs[i]->second, i);
    targets.emplace_back(pairs[i]->second, pairs[i]->first, i);
  }
  // Counts the distinct first ends, and also leaves the list sorted, which the reading loop needs
  // to find all rows of one end side by side. Ends A, A, B count as 2.
  const auto distinct = [](auto& v) {
    std::sort(v.begin(), v.end());
    size_t n = 0;
    for (size_t i = 0; i < v.size(); ++i)
      if (i == 0 || std::get<0>(v[i]) != std::get<0>(v[i - 1])) ++n;
    return n;
  };
  // With 100 pairs, 10 distinct sources pass the test below (20 is not above 100), while 60 on the
  // better side fail it (120 is) and everything is left to lookups.
  const size_t from_sources = distinct(sources), from_targets = distinct(targets);
  const bool by_target = from_targets < from_sources;
  // Reading a node's partners pays where several rows share it; for pairs
  // of distinct ends (or a few rows of a node of high degree) point lookups
  // cost less.
  if (2 * std::min(from_sources, from_targets) > sources.size() || sources.size() < kMinPairsPerRead)
    return none;
  // The partners of a target are its edges' sources: the hop walked back.
  Direction read = direction;
  // An undirected hop reads both ways from either end, so it needs no turning.
  if (by_target && direction != Direction::Undirected)
    read = direction == Direction::Outgoing ? Direction::Incoming : Direction::Outgoing;
  const auto& ends = by_target ? targets : sources;
  PartnerFetch fetch(ctx, edge_types, read);
  std::vector<NodeId> partners;
  // Ends of high degree with few rows each read more partners than the
  // lookups they spare: past this many, the rest are looked up.
  uint64_t budget = kPartnersPerPair * ends.size() + kPartnerSlack;
  // The inner loop moves `i` past the whole group of one end, so each distinct end is read once.
  for (size_t i = 0; i < ends.size();) {
    const NodeId& end = std::get<0>(ends[i]);
    partners.clear();
    KORVEL_TRY(fetch.fetch(end, partners));
    // The size is known only after the read. On breaking off, this end's pairs and the later ones
    // stay false, while the groups already tested keep their answers.
    if (partners.size() > budget) break;
    budget -= partners.size();
    // The partners arrive by type and direction, not in one overall order, and the binary search
    // needs them sorted.
    std::sort(partners.begin(), partners.end());
    // The flag goes to the pair's original index, because sorting has moved the entries.
    for (; i < ends.size() && std::get<0>(ends[i]) == end; ++i)
      none[std::get<2>(ends[i])] = !std::binary_search(partners.begin(), partners.end(), std::get<1>(ends[i]));
  }
  return none;
}

}  // namespace korvel::walker
