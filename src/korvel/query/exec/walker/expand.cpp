#include "korvel/query/exec/walker/expand.h"

#include <algorithm>
#include <bit>
#include <tuple>
#include <unordered_map>

#include "korvel/core/profile.h"
#include "korvel/query/exec/edge_fetch.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/walker/aggregate_expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/row_index.h"
#include "korvel/query/exec/walker/row_operators.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/storage/read/nodes/node_columns.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel {

RelValue value::rel_property_map_to_runtime(walker::ExpandEdge edge) {
  RelValue rel;
  rel.edge_type = std::move(edge.edge_type);
  rel.src = edge.src;
  rel.dst = edge.dst;
  if (edge.properties)
    for (auto& [name, stored] : *edge.properties)
      rel.properties.emplace_hint(rel.properties.end(), name,
                                  property_value_to_runtime(std::move(stored)));
  return rel;
}

namespace walker {

Result<uint32_t, QueryError> resolve_var_length_bound(const std::string& name,
                                                      const QueryParams& params) {
  auto it = params.find(name);
  if (it == params.end())
    return unexpected(QueryError::runtime("variable-length bound parameter `$" + name + "` not provided"));
  const int64_t* i = it->second.get_if<int64_t>();
  if (i == nullptr)
    return unexpected(QueryError::runtime("variable-length bound `$" + name +
                                          "` must be an integer, got " +
                                          std::string(runtime_value_type_name(it->second))));
  if (*i < 0)
    return unexpected(QueryError::runtime("variable-length bound `$" + name + "` must be non-negative"));
  // A bound beyond 32 bits cannot be reached; it reads as no bound rather
  // than as its low bits.
  if (static_cast<uint64_t>(*i) >= plan::VarLength::kUnbounded) return plan::VarLength::kUnbounded;
  return static_cast<uint32_t>(*i);
}

Result<std::optional<plan::VarLength>, QueryError> resolve_var_length_range(
    const std::optional<plan::VarLength>& var_length, const QueryParams& params) {
  if (!var_length) return std::optional<plan::VarLength>{};
  plan::VarLength out;
  out.min = var_length->min_param ? KORVEL_TRY(resolve_var_length_bound(*var_length->min_param, params))
                                  : var_length->min;
  out.max = var_length->max_param ? KORVEL_TRY(resolve_var_length_bound(*var_length->max_param, params))
                                  : var_length->max;
  if (out.max != plan::VarLength::kUnbounded && out.max < out.min)
    return unexpected(QueryError::runtime("variable-length range resolves to *" +
                                          std::to_string(out.min) + ".." + std::to_string(out.max) +
                                          " (max < min)"));
  return std::optional<plan::VarLength>(out);
}

HopBounds hop_bounds(const std::optional<plan::VarLength>& resolved) {
  if (!resolved) return HopBounds{1, 1};
  return HopBounds{resolved->min, resolved->max == plan::VarLength::kUnbounded ? kMaxUnboundedHops
                                                                               : resolved->max};
}

QueryResult<std::vector<std::string>> expand_edge_types(const plan::Expand& expand,
                                                        const ExecContext& ctx) {
  if (expand.rel_types) return *expand.rel_types;
  return collect_expand_candidates(ctx);
}

QueryResult<std::vector<std::vector<ExpandEdge>>> fetch_expand_level(
    const ExecContext& ctx, const std::vector<NodeId>& frontier, const plan::Expand& expand,
    const std::optional<NodeId>& target, uint32_t max_hops, const std::vector<std::string>& types,
    EdgeFetch fetch, FarNodes* far_nodes) {
  const cypher::Direction dir = expand.direction;
  std::vector<std::vector<ExpandEdge>> fetched;
  fetched.reserve(frontier.size());
  NodeIdSet seen;
  std::vector<NodeId> prefetch;
  for (const NodeId& node : frontier) {
    std::vector<ExpandEdge> edges =
        (expand.target_bound && max_hops == 1)
            ? KORVEL_TRY(point_lookup_expand_edges(ctx, node, *target, types, dir, fetch))
            : KORVEL_TRY(fetch_expand_edges(ctx, node, types, dir, fetch));
    if (!(expand.target_bound && max_hops == 1)) {
      for (const ExpandEdge& edge : edges) {
        const NodeId far = far_end(edge, node, dir);
        if (far_nodes != nullptr && far_nodes->known(far)) continue;
        if (!seen.insert(far)) prefetch.push_back(far);
      }
    }
    fetched.push_back(std::move(edges));
  }
  // Every far node is looked up (a dangling edge leads nowhere): one batched
  // read per level serves those lookups from the snapshot's memo, where one
  // lookup per node would search its SST row group once each (a path towards
  // a bound node too). The scope is the one the hop asks: the label for
  // single hops, any label otherwise.
  if (!prefetch.empty()) {
    const bool labelled = !expand.target_labels.empty() && max_hops <= 1;
    const std::string_view label = labelled ? std::string_view(expand.target_labels.front()) : "";
    if (far_nodes != nullptr && far_nodes->projected()) {
      if (KORVEL_TRY(far_nodes->read_by_scan(prefetch))) return fetched;
      // Only the properties the query reads are decoded.
      auto found = KORVEL_TRY(batch_lookup_nodes_projected(ctx, label, prefetch, far_nodes->projection()));
      far_nodes->keep(prefetch, std::move(found));
    } else {
      auto found = KORVEL_TRY(batch_lookup_nodes(ctx, label, prefetch));
      if (far_nodes != nullptr) far_nodes->keep(prefetch, std::move(found));
    }
  }
  return fetched;
}

FarNodes::FarNodes(const ExecContext& ctx, const plan::Expand& e, uint32_t max_hops)
    : ctx_(ctx), projection_(ctx.usage.far_properties(e)) {
  if (!e.target_bound && !e.target_labels.empty() && max_hops <= 1) label_ = e.target_labels.front();
  if (!e.target_bound && max_hops <= 1) {
    scan_labels_.emplace(e.target_labels);
    std::sort(scan_labels_->begin(), scan_labels_->end());
    scan_labels_->erase(std::unique(scan_labels_->begin(), scan_labels_->end()), scan_labels_->end());
  }
}

// Every node carrying the hop's labels, as columns of the projected
// properties, with an index from id to row. The scan gives no labels: each
// other label of the dictionary is scanned for its ids (ids alone), a bit
// per row.
struct FarNodes::Scanned {
  // More labels than this besides the hop's and the far nodes are looked up.
  static constexpr size_t kMaxOtherLabels = 16;

  NodeColumns columns;
  std::vector<std::string> names;                     // projected, sorted
  std::vector<const std::vector<ColumnCell>*> cells;  // per name
  std::vector<std::string> labels;                    // the hop's, every row's
  std::vector<std::string> others;                    // a bit each in other_bits
  std::vector<uint16_t> other_bits;                   // per row; empty: no other label
  RowIndex rows;

  void index() { rows = RowIndex(columns.ids); }

  std::optional<size_t> row_of(const NodeId& id) const {
    const size_t row = rows.find_at(id, rows.slot_of(id));
    if (row == RowIndex::kNone) return std::nullopt;
    return row;
  }

  NodeValue value(size_t row) const {
    NodeValue node;
    node.labels = labels;
    if (!other_bits.empty() && other_bits[row] != 0) {
      for (size_t b = 0; b < others.size(); ++b)
        if ((other_bits[row] >> b) & 1U) node.labels.push_back(others[b]);
      std::sort(node.labels.begin(), node.labels.end());
    }
    set_node_cells(node, columns, names, cells, row);
    return node;
  }
};

QueryResult<bool> FarNodes::read_by_scan(std::span<const NodeId> ids) {
  if (scanned_ != nullptr) return true;
  if (!projected() || !scan_labels_) return false;
  asked_ += ids.size();
  // Measured at 1e6 stored nodes: a batched lookup of a far node costs
  // 6-30 µs, a scanned row well under 0.1 µs.
  constexpr uint64_t kScanShare = 64;
  if (!scan_far_nodes(ctx_.snapshot, asked_, kScanShare)) return false;
  std::vector<std::string> names(projection_->begin(), projection_->end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto s = std::make_shared<Scanned>();
  s->labels = *scan_labels_;
  for (const std::string& l : ctx_.snapshot.label_dictionary())
    if (!std::binary_search(s->labels.begin(), s->labels.end(), l)) s->others.push_back(l);
  if (s->others.size() > Scanned::kMaxOtherLabels) {
    scan_labels_.reset();
    return false;
  }
  s->columns = KORVEL_TRY(scan_node_columns(ctx_, s->labels, {}, names));
  s->names = std::move(names);
  if (s->columns.size() >= UINT32_MAX) {
    scan_labels_.reset();
    return false;
  }
  for (const std::string& n : s->names) s->cells.push_back(s->columns.column(n));
  for (size_t b = 0; b < s->others.size(); ++b) {
    std::vector<std::string> both = s->labels;
    both.push_back(s->others[b]);
    const NodeColumns holders = KORVEL_TRY(scan_node_columns(ctx_, both, {}, {}));
    if (holders.size() == 0) continue;
    if (s->other_bits.empty()) s->other_bits.assign(s->columns.size(), 0);
    // Both ascend by id, and every holder is among the scanned rows.
    size_t r = 0;
    for (const NodeId& id : holders.ids) {
      while (r < s->columns.size() && s->columns.ids[r] < id) ++r;
      if (r < s->columns.size() && s->columns.ids[r] == id) s->other_bits[r] |= static_cast<uint16_t>(1U << b);
    }
  }
  s->index();
  scanned_ = std::move(s);
  return true;
}

FarNodes::FarNodes(const ExecContext& ctx, const plan::Expand& e, uint32_t max_hops, LabelsOnly)
    : FarNodes(ctx, e, max_hops) {
  static const std::vector<std::string> kNoProperties;
  projection_ = &kNoProperties;
}

NodeValue FarNodes::cut(NodeRecord record) const {
  PropertyMap kept;
  for (const std::string& name : *projection_) {
    auto it = record.properties.find(name);
    if (it != record.properties.end()) kept.emplace(name, std::move(it->second));
  }
  record.properties = std::move(kept);
  return value::property_map_to_runtime(std::move(record));
}

void FarNodes::keep(std::span<const NodeId> ids, std::vector<std::optional<NodeRecord>> found) {
  if (!projected() || found.size() != ids.size()) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (seen_.size() >= kMaxKept) return;
    std::optional<NodeValue> v;
    if (found[i]) v = cut(std::move(*found[i]));
    seen_.insert_or_assign(ids[i], std::move(v));
  }
}

QueryResult<std::optional<NodeValue>> FarNodes::get(const NodeId& id) {
  if (scanned_ != nullptr) {
    const std::optional<size_t> row = scanned_->row_of(id);
    if (!row) return std::optional<NodeValue>{};
    return std::optional<NodeValue>(scanned_->value(*row));
  }
  if (projected()) {
    auto it = seen_.find(id);
    if (it != seen_.end()) return it->second;
  }
  std::optional<NodeRecord> found = label_.empty() ? KORVEL_TRY(lookup_node_by_id(ctx_, id))
                                                   : KORVEL_TRY(lookup_node(ctx_, label_, id));
  const bool room = seen_.size() < kMaxKept;
  if (!found) {
    if (projected() && room) seen_.insert_or_assign(id, std::nullopt);
    return std::optional<NodeValue>{};
  }
  if (!projected()) return std::optional<NodeValue>(value::property_map_to_runtime(std::move(*found)));
  std::optional<NodeValue> v = cut(std::move(*found));
  if (room) seen_.insert_or_assign(id, v);
  return v;
}

QueryResult<NodeValue> zero_length_target(const ExecContext& ctx, const NodeValue& source,
                                          bool target_bound) {
  if (target_bound) return source;
  std::optional<NodeRecord> found = KORVEL_TRY(lookup_node_by_id(ctx, source.id));
  if (!found) return source;
  return value::property_map_to_runtime(std::move(*found));
}

namespace {

using EdgeKey = std::tuple<std::string, NodeId, NodeId>;

struct FrontierEntry {
  RuntimeList path;
  RuntimeList rels;  // a variable-length relationship's list so far
  std::vector<EdgeKey> keys;
  NodeId node;
  Row row;
};

bool has_all_labels(const NodeValue& node, const std::vector<std::string>& labels) {
  for (const std::string& l : labels)
    if (!std::binary_search(node.labels.begin(), node.labels.end(), l)) return false;
  return true;
}

std::string debug_of(const RuntimeValue* v) {
  if (v == nullptr) return "None";
  return "Some(" + runtime_value_debug(*v) + ")";
}

}  // namespace

namespace {

// One side of a search from both ends: the nodes it reached, each with its
// depth and the edge it was first reached by (from its parent).
struct SearchSide {
  struct Step {
    NodeId parent;
    uint32_t depth = 0;
    std::optional<ExpandEdge> edge;  // none at the side's own end
  };
  cypher::Direction direction;
  std::unordered_map<NodeId, Step, KeyedHash> reached;
  std::vector<NodeId> frontier;
  uint32_t depth = 0;
};

// A shortest path between two bound, distinct nodes, searched from both
// ends a level at a time (always the smaller frontier), by ids alone: each
// side reaches only what its half of the path needs, where a search from
// one end reaches every node nearer than the other end. The nodes are
// tested live a level at a time (a dangling edge leads nowhere). Gives the
// path's nodes and edges from source to target, or none within `max_hops`.
struct FoundPath {
  std::vector<NodeId> nodes;
  std::vector<ExpandEdge> edges;
};

QueryResult<std::optional<FoundPath>> shortest_between(const ExecContext& ctx, const plan::Expand& e,
                                                       const NodeId& source, const NodeId& target,
                                                       uint32_t max_hops, const std::vector<std::string>& types,
                                                       EdgeFetch fetch) {
  const plan::Expand from_target = plan::walked_back(e);
  const plan::Expand from_source = plan::walked_back(from_target);
  SearchSide sides[2];
  sides[0].direction = e.direction;
  sides[1].direction = cypher::flipped(e.direction);
  sides[0].reached.emplace(source, SearchSide::Step{source, 0, std::nullopt});
  sides[1].reached.emplace(target, SearchSide::Step{target, 0, std::nullopt});
  sides[0].frontier.push_back(source);
  sides[1].frontier.push_back(target);
  FarNodes live(ctx, e, max_hops, FarNodes::LabelsOnly{});
  while (sides[0].depth + sides[1].depth < max_hops && !sides[0].frontier.empty() && !sides[1].frontier.empty()) {
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    const size_t s = sides[1].frontier.size() < sides[0].frontier.size() ? 1 : 0;
    SearchSide& side = sides[s];
    const SearchSide& other = sides[1 - s];
    auto fetched = KORVEL_TRY(fetch_expand_level(ctx, side.frontier, s == 0 ? from_source : from_target,
                                                 std::nullopt, max_hops, types, fetch, &live));
    ++side.depth;
    std::vector<NodeId> next;
    std::optional<NodeId> meet;
    uint32_t best = UINT32_MAX;
    for (size_t i = 0; i < side.frontier.size(); ++i) {
      const NodeId& from = side.frontier[i];
      for (ExpandEdge& edge : fetched[i]) {
        const NodeId far = far_end(edge, from, side.direction);
        if (side.reached.contains(far)) continue;
        if (!KORVEL_TRY(live.get(far))) continue;
        side.reached.emplace(far, SearchSide::Step{from, side.depth, std::move(edge)});
        next.push_back(far);
        if (auto it = other.reached.find(far); it != other.reached.end() && side.depth + it->second.depth < best) {
          best = side.depth + it->second.depth;
          meet = far;
        }
      }
    }
    if (meet) {
      FoundPath path;
      // Source to the meeting node, then on to the target.
      for (NodeId at = *meet; at != source;) {
        const SearchSide::Step& step = sides[0].reached.at(at);
        path.nodes.push_back(at);
        path.edges.push_back(*step.edge);
        at = step.parent;
      }
      path.nodes.push_back(source);
      std::reverse(path.nodes.begin(), path.nodes.end());
      std::reverse(path.edges.begin(), path.edges.end());
      for (NodeId at = *meet; at != target;) {
        const SearchSide::Step& step = sides[1].reached.at(at);
        path.edges.push_back(*step.edge);
        at = step.parent;
        path.nodes.push_back(at);
      }
      return std::optional<FoundPath>(std::move(path));
    }
    side.frontier = std::move(next);
  }
  return std::optional<FoundPath>{};
}

}  // namespace

Result<void, QueryError> keep_passing_matches(Row& row, const plan::Expand& e, std::vector<HopMatch>& matches,
                                              const ExecContext& ctx) {
  const auto take = [&row](const std::string& name) {
    auto it = row.find(name);
    RuntimeValue v = std::move(it->second);
    row.erase(it);
    return v;
  };
  for (const cypher::Expr& predicate : e.predicates) {
    size_t kept = 0;
    for (size_t i = 0; i < matches.size(); ++i) {
      KORVEL_TRY(limits::deadline_ok_at(ctx.read, i));
      HopMatch& m = matches[i];
      if (e.rel_variable) row.insert_or_assign(*e.rel_variable, std::move(m.rel));
      row.insert_or_assign(e.target, std::move(m.far));
      auto v = eval(predicate, row, ctx.params, ctx.deleted);
      m.far = take(e.target);
      if (e.rel_variable) m.rel = take(*e.rel_variable);
      if (!v) return unexpected(std::move(v).error());
      if (!is_true(*v)) continue;
      if (kept != i) matches[kept] = std::move(m);
      ++kept;
    }
    matches.resize(kept);
  }
  return {};
}

struct ExpandRun {
  const plan::Expand& e;
  const ExecContext& ctx;
  EdgeFetch fetch;
  HopBounds hops;
  std::vector<std::string> types;
  bool shortest;
  FarNodes far_nodes;
  // A variable-length relationship binds the list of its relationships.
  bool rel_list = e.var_length.has_value() && e.rel_variable.has_value();

  // `first`, when given, holds the edges of the row's source already
  // fetched (with its far nodes looked up) for the first depth.
  Result<void, QueryError> expand_row(Row row, Rows& out, std::vector<ExpandEdge>* first = nullptr);
};

Result<void, QueryError> ExpandRun::expand_row(Row row, Rows& out, std::vector<ExpandEdge>* first) {
  auto src_it = row.find(e.source);
  const NodeValue* src = src_it == row.end() ? nullptr : src_it->second.get_if<NodeValue>();
  // A null source (left by OPTIONAL MATCH) reaches nothing.
  const bool null_source = src_it != row.end() && src_it->second.is_null();
  if (src == nullptr && !null_source)
    return unexpected(QueryError::runtime("Expand source `" + e.source + "` is not a Node"));
  const NodeValue source = null_source ? NodeValue{} : *src;

  bool can_match = !null_source;
  std::optional<NodeId> target;
  if (e.target_bound) {
    auto it = row.find(e.target);
    const RuntimeValue* t = it == row.end() ? nullptr : &it->second;
    if (t != nullptr && t->is_null()) {
      can_match = false;
    } else if (const NodeValue* n = t ? t->get_if<NodeValue>() : nullptr) {
      target = n->id;
      if (!has_all_labels(*n, e.target_labels)) can_match = false;
    } else {
      return unexpected(QueryError::runtime("Expand back-reference target `" + e.target +
                                            "` is not a Node (got " + debug_of(t) + ")"));
    }
  }

  Rows produced;
  const bool track_keys = hops.max >= 2;
  // An optional hop's tests run on its matches before any becomes a row.
  const bool tested = !e.predicates.empty() && hops.min == 1 && hops.max == 1 && !shortest &&
                      !e.target_bound && !e.path_variable && !rel_list && !row.contains(e.target) &&
                      !(e.rel_variable && row.contains(*e.rel_variable));
  std::vector<HopMatch> matches;
  if (can_match && hops.min == 0 && has_all_labels(source, e.target_labels) &&
      (!target || *target == source.id)) {
    Row zero = row;
    const NodeValue whole = KORVEL_TRY(zero_length_target(ctx, source, e.target_bound));
    if (!e.target_bound) zero.insert_or_assign(e.target, RuntimeValue(whole));
    if (e.rel_variable)
      zero.insert_or_assign(*e.rel_variable, rel_list ? RuntimeValue(RuntimeList{}) : RuntimeValue{});
    // A zero-length match is the one-node path, so later reads of it work.
    if (e.path_variable)
      zero.insert_or_assign(*e.path_variable, RuntimeValue(PathValue{RuntimeList{RuntimeValue(whole)}}));
    produced.push_back(std::move(zero));
  }

  // Shortest-path search gives each target it reaches its shortest paths:
  // one (shortestPath) or every one of the least length (allShortestPaths).
  // A bound target ends the search once it is reached; a free one goes on
  // for the others. `ended` holds the targets whose length is settled.
  const bool all_shortest = e.shortest == plan::PathSearch::AllShortest;
  NodeIdSet ended;
  std::vector<NodeId> ending;
  // A shortest path of length zero is the shortest there is.
  if (shortest && !produced.empty()) ended.insert(source.id);
  bool done = shortest && !produced.empty() && e.target_bound;
  // One shortest path to a bound node: searched from both ends by ids, and
  // only its own nodes and edges made values.
  if (can_match && !done && shortest && !all_shortest && target && *target != source.id && hops.min <= 1) {
    done = true;
    auto found = KORVEL_TRY(shortest_between(ctx, e, source.id, *target, hops.max, types, fetch));
    if (found) {
      RuntimeList path{RuntimeValue(source)};
      RuntimeList rels;
      for (size_t i = 0; i < found->edges.size(); ++i) {
        RuntimeValue rel(value::rel_property_map_to_runtime(std::move(found->edges[i])));
        if (e.path_variable) {
          path.push_back(rel);
          // Found live in this snapshot a moment ago.
          std::optional<NodeValue> node = KORVEL_TRY(far_nodes.get(found->nodes[i + 1]));
          if (!node) return unexpected(QueryError::runtime("a node of a shortest path was not found again"));
          path.push_back(RuntimeValue(std::move(*node)));
        }
        rels.push_back(std::move(rel));
      }
      Row emitted = row;
      if (e.rel_variable) emitted.insert_or_assign(*e.rel_variable, rel_list ? RuntimeValue(std::move(rels)) : rels.front());
      if (e.path_variable) emitted.insert_or_assign(*e.path_variable, RuntimeValue(PathValue{std::move(path)}));
      produced.push_back(std::move(emitted));
    }
  }
  std::vector<FrontierEntry> frontier;
  if (can_match && !done) {
    FrontierEntry first;
    if (e.path_variable) first.path.push_back(RuntimeValue(source));
    first.node = source.id;
    first.row = row;
    frontier.push_back(std::move(first));
  }
  NodeIdSet visited;
  const bool use_visited = shortest && hops.min < 2;
  if (use_visited) visited.insert(source.id);
  const Direction dir = e.direction;
  const uint32_t emit_from = std::max<uint32_t>(hops.min, 1);

  for (uint32_t depth = 1; depth <= hops.max && !frontier.empty(); ++depth) {
    std::vector<NodeId> level;
    level.reserve(frontier.size());
    for (const FrontierEntry& entry : frontier) level.push_back(entry.node);
    std::vector<std::vector<ExpandEdge>> fetched;
    if (depth == 1 && first != nullptr && level.size() == 1) {
      fetched.push_back(std::move(*first));
    } else {
      fetched = KORVEL_TRY(fetch_expand_level(ctx, level, e, target, hops.max, types, fetch, &far_nodes));
    }

    std::vector<FrontierEntry> next;
    NodeIdSet reached;
    bool stop = false;
    for (size_t fi = 0; fi < frontier.size() && !stop; ++fi) {
      const FrontierEntry& entry = frontier[fi];
      for (ExpandEdge& edge : fetched[fi]) {
        const NodeId far = far_end(edge, entry.node, dir);
        if (use_visited && visited.contains(far)) continue;
        // shortestPath keeps the first edge to reach a node at a depth.
        if (shortest && !all_shortest && reached.insert(far)) continue;
        EdgeKey key;
        if (track_keys) {
          key = EdgeKey{edge.edge_type, edge.src, edge.dst};
          if (std::find(entry.keys.begin(), entry.keys.end(), key) != entry.keys.end()) continue;
        }
        // Every hop looks its far node up: a dangling edge leads nowhere.
        const bool labelled_hop = !e.target_bound && !e.target_labels.empty() && hops.max <= 1;
        std::optional<NodeValue> found = KORVEL_TRY(far_nodes.get(far));
        if (!found) continue;
        NodeValue far_node = std::move(*found);
        bool label_ok = true;
        if (!e.target_bound && !e.target_labels.empty()) label_ok = has_all_labels(far_node, e.target_labels);
        if (labelled_hop && !label_ok) continue;
        RuntimeValue rel;
        if (e.rel_variable || e.path_variable) rel = RuntimeValue(value::rel_property_map_to_runtime(std::move(edge)));
        // At the last depth a match only emits its row: nothing goes on.
        const bool last = depth == hops.max;
        const bool emits = depth >= emit_from && label_ok && (!target || far == *target) &&
                           !(shortest && ended.contains(far));
        if (last && !emits) continue;
        if (tested) {
          matches.push_back(HopMatch{std::move(rel), RuntimeValue(std::move(far_node))});
          continue;
        }

        FrontierEntry n;
        n.row = entry.row;
        if (rel_list) {
          n.rels = entry.rels;
          n.rels.push_back(rel);
        } else if (e.rel_variable) {
          n.row.insert_or_assign(*e.rel_variable, rel);
        }
        if (e.path_variable) {
          n.path = entry.path;
          n.path.push_back(rel);
          n.path.push_back(RuntimeValue(far_node));
        }
        if (!e.target_bound) n.row.insert_or_assign(e.target, RuntimeValue(std::move(far_node)));
        if (track_keys) {
          n.keys = entry.keys;
          n.keys.push_back(std::move(key));
        }
        n.node = far;
        if (emits) {
          Row emitted = last ? std::move(n.row) : n.row;
          if (rel_list)
            emitted.insert_or_assign(*e.rel_variable, RuntimeValue(last ? std::move(n.rels) : n.rels));
          if (e.path_variable)
            emitted.insert_or_assign(*e.path_variable, RuntimeValue(PathValue{n.path}));
          produced.push_back(std::move(emitted));
          if (shortest && !all_shortest) {
            ended.insert(far);
            if (e.target_bound) {
              stop = true;
              break;
            }
          } else if (all_shortest) {
            ending.push_back(far);
          }
        }
        if (!last) next.push_back(std::move(n));
      }
    }
    for (const NodeId& id : ending) ended.insert(id);
    ending.clear();
    if (stop || (shortest && e.target_bound && !produced.empty())) break;
    if (use_visited)
      for (const FrontierEntry& n : next) visited.insert(n.node);
    frontier = std::move(next);
  }

  // Each test runs on the matches the tests before it kept, as Filters
  // over the hop run per row.
  if (tested && !matches.empty()) {
    KORVEL_TRY(keep_passing_matches(row, e, matches, ctx));
    for (HopMatch& m : matches) {
      Row r = row;
      if (e.rel_variable) r.insert_or_assign(*e.rel_variable, std::move(m.rel));
      r.insert_or_assign(e.target, std::move(m.far));
      produced.push_back(std::move(r));
    }
  }
  if (!tested)
    for (const cypher::Expr& predicate : e.predicates) KORVEL_TRY(keep_passing_rows(produced, predicate, ctx));
  if (!produced.empty()) {
    for (Row& r : produced) out.push_back(std::move(r));
  } else if (e.optional) {
    if (e.rel_variable) row.insert_or_assign(*e.rel_variable, RuntimeValue{});
    if (!e.target_bound) row.insert_or_assign(e.target, RuntimeValue{});
    if (e.path_variable) row.insert_or_assign(*e.path_variable, RuntimeValue{});
    out.push_back(std::move(row));
  }
  return {};
}

Expansion::Expansion(std::unique_ptr<ExpandRun> run) : run_(std::move(run)) {}
Expansion::Expansion(Expansion&&) noexcept = default;
Expansion::~Expansion() = default;

Result<Expansion, QueryError> Expansion::open(const plan::Expand& expand,
                                              const std::optional<plan::VarLength>& resolved,
                                              const ExecContext& ctx, EdgeFetch fetch) {
  const HopBounds hops = hop_bounds(resolved);
  auto run = std::unique_ptr<ExpandRun>(new ExpandRun{expand, ctx, fetch, hops, {},
                                                      expand.shortest != plan::PathSearch::Plain,
                                                      FarNodes(ctx, expand, hops.max)});
  run->types = KORVEL_TRY(expand_edge_types(expand, ctx));
  return Expansion(std::move(run));
}

Result<void, QueryError> Expansion::run(Rows input, Rows& out, uint64_t emitted,
                                        std::optional<uint64_t> row_limit) {
  ProfileSpan span("walker::execute_expand");
  ExpandRun& run = *run_;
  const plan::Expand& expand = run.e;
  const ExecContext& ctx = run.ctx;
  const size_t base = out.size();
  const auto produced = [&] { return emitted + (out.size() - base); };
  // With the target free, the first depth of many rows is fetched at once,
  // so their far nodes are looked up in one batch rather than one per row.
  const bool chunked = !expand.target_bound && !run.shortest;
  // A bound single hop (a pattern closing on a node it bound before) first
  // rules out, for many rows at once, the pairs no edge joins.
  const bool closing = expand.target_bound && !run.shortest && run.hops.max == 1;
  const size_t chunk = row_limit ? kRowLimitChunkRows : kChunkRows;
  std::vector<ExpandEdge> no_edges;
  for (size_t start = 0; start < input.size(); start += chunk) {
    const size_t end = std::min(input.size(), start + chunk);
    std::vector<std::vector<ExpandEdge>> firsts;
    std::vector<size_t> first_of(end - start, SIZE_MAX);
    std::vector<bool> unjoined;
    if (closing) {
      std::vector<std::optional<std::pair<NodeId, NodeId>>> pairs(end - start);
      for (size_t i = start; i < end; ++i) {
        auto s = input[i].find(expand.source), t = input[i].find(expand.target);
        const NodeValue* src = s == input[i].end() ? nullptr : s->second.get_if<NodeValue>();
        const NodeValue* dst = t == input[i].end() ? nullptr : t->second.get_if<NodeValue>();
        if (src != nullptr && dst != nullptr) pairs[i - start].emplace(src->id, dst->id);
      }
      KORVEL_TRY(limits::deadline_ok(ctx.read));
      unjoined = KORVEL_TRY(pairs_without_edges(ctx, pairs, run.types, expand.direction));
    }
    if (chunked) {
      std::vector<NodeId> sources;
      for (size_t i = start; i < end; ++i) {
        auto it = input[i].find(expand.source);
        const NodeValue* src = it == input[i].end() ? nullptr : it->second.get_if<NodeValue>();
        if (src == nullptr) continue;
        first_of[i - start] = sources.size();
        sources.push_back(src->id);
      }
      KORVEL_TRY(limits::deadline_ok(ctx.read));
      firsts = KORVEL_TRY(fetch_expand_level(ctx, sources, expand, std::nullopt, run.hops.max, run.types,
                                             run.fetch, &run.far_nodes));
    }
    for (size_t i = start; i < end; ++i) {
      KORVEL_TRY(limits::deadline_ok(ctx.read));
      KORVEL_TRY(limits::row_cap_ok(ctx.read, produced()));
      if (row_limit && produced() >= *row_limit) return {};
      const size_t f = first_of[i - start];
      if (closing && unjoined[i - start]) {
        no_edges.clear();
        KORVEL_TRY(run.expand_row(std::move(input[i]), out, &no_edges));
        continue;
      }
      KORVEL_TRY(run.expand_row(std::move(input[i]), out, f == SIZE_MAX ? nullptr : &firsts[f]));
    }
  }
  return {};
}

Result<Rows, QueryError> execute_expand(Rows input, const plan::Expand& expand,
                                        const std::optional<plan::VarLength>& resolved,
                                        const ExecContext& ctx, EdgeFetch fetch,
                                        std::optional<uint64_t> row_limit) {
  Expansion expansion = KORVEL_TRY(Expansion::open(expand, resolved, ctx, fetch));
  Rows out;
  KORVEL_TRY(expansion.run(std::move(input), out, 0, row_limit));
  return out;
}

Result<Rows, QueryError> execute_expand_plan(const plan::Expand& expand, const ExecContext& ctx,
                                             const Row* outer) {
  Rows in = KORVEL_TRY(execute_plan(*expand.input, ctx, outer));
  auto range = KORVEL_TRY(resolve_var_length_range(expand.var_length, ctx.params));
  return execute_expand(std::move(in), expand, range, ctx, expand_fetch(expand, ctx), std::nullopt);
}

EdgeFetch expand_fetch(const plan::Expand& expand, const ExecContext& ctx) {
  EdgeFetch fetch = ctx.usage.relationship_mode(expand.rel_variable, expand.path_variable.has_value());
  if (fetch == EdgeFetch::Default && !expand.rel_variable && !expand.path_variable) fetch = EdgeFetch::EndsOnly;
  return fetch;
}

}  // namespace walker
}  // namespace korvel
