// MERGE on one row: match the pattern head first, else create it; ON MATCH
// and ON CREATE items; the probes and the equality MERGE matches with.
#include "korvel/query/write/write_operators.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "korvel/core/profile.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/write/merge_staging.h"
#include "korvel/query/write/node_staging.h"
#include "korvel/query/write/storable_value.h"
#include "korvel/query/write/write_context.h"
#include "korvel/storage/memtable/edge_ranges.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/read/edges/edge_point.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::writer {

using namespace plan;

namespace {

// A subset test: labels the node has beyond the wanted ones do no harm, and an empty `want`
// accepts every node.
bool has_all_labels(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  return std::all_of(want.begin(), want.end(), [&](const std::string& l) {
    return std::find(have.begin(), have.end(), l) != have.end();
  });
}

// The full test behind every access path of find_node_matches. A lookup narrows by one label, id
// or key at most, so the other labels and properties of the pattern are checked here.
bool candidate_passes(const NodeValue& node, const std::vector<std::string>& labels,
                      const PatternProperties& props) {
  if (!has_all_labels(node.labels, labels)) return false;
  if (props.id && node.id != *props.id) return false;
  return pattern_matches(props.match, node.properties);
}

// The first indexed, non-unique property of one of the labels whose wanted
// value `take` accepts, as (label, property, what `take` made of the value).
template <class Take>
auto pick_indexed_property(const Schema& schema, const std::vector<std::string>& labels, const RuntimeMap& match,
                           Take take) -> std::optional<std::tuple<std::string, std::string,
                                                                  typename decltype(take(RuntimeValue()))::value_type>> {
  for (const std::string& label : labels) {
    const LabelDef* def = label_def(schema, label);
    if (def == nullptr) continue;
    for (const PropertyDef& p : def->properties) {
      // Unique properties are left to probe_covered_unique_keys, which find_node_matches asks
      // before it comes here.
      if (!p.indexed || p.unique) continue;
      auto it = match.find(p.name);
      if (it == match.end()) continue;
      // When `take` declines a value, the search goes on with the next property or label instead
      // of giving up.
      if (auto taken = take(it->second)) return std::tuple{label, p.name, std::move(*taken)};
    }
  }
  return std::nullopt;
}

// Declines every value that is not a text. find_node_matches then makes a second pass with
// index_keys_equal_to for the other kinds.
std::optional<std::string> text_of(const RuntimeValue& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  return std::nullopt;
}

// Gathers candidates by the first access path that applies: explicit id, covered unique key,
// indexed text, other indexed value, then a scan. The paths differ in cost, not in meaning,
// because each candidate still has to pass candidate_passes.
Result<std::vector<NodeValue>, QueryError> find_node_matches(const std::vector<std::string>& labels,
                                                             const PatternProperties& props,
                                                             NodeIdMap* cache, WriteRun& r) {
  const std::string first = labels.empty() ? std::string() : labels.front();
  std::vector<NodeRecord> records;
  std::vector<NodeValue> cached;
  if (props.id) {
    Snapshot snapshot = r.session.snapshot_with_staged();
    auto found = labels.empty() ? snapshot.lookup_node_by_id(*props.id, r.ctx.read)
                                : snapshot.lookup_node(first, *props.id, r.ctx.read);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    if (*found) records.push_back(std::move(**found));
  } else if (auto owners = KORVEL_TRY(probe_covered_unique_keys(r.session, labels, props.store))) {
    // An engaged but empty owner set is a definite answer: no node holds the key, so no match is
    // possible and the scan is spared. A probe that cannot answer returns nullopt and falls to the
    // next branch instead.
    if (owners->second.empty()) return std::vector<NodeValue>{};
    std::vector<NodeId> ids;
    for (const NodeId& id : owners->second) {
      if (cache != nullptr) {
        // An owner already in the caller's cache needs no lookup; the ids that miss are collected
        // and read in one batch.
        if (auto hit = cache->find(id); hit != cache->end()) {
          cached.push_back(hit->second);
          continue;
        }
      }
      ids.push_back(id);
    }
    if (!ids.empty()) {
      Snapshot snapshot = r.session.snapshot_with_staged();
      // `first` is a real label here: the probe records keys only for labels of the pattern, so
      // with no labels it returns nullopt and this branch is not entered.
      auto found = snapshot.batch_lookup_nodes(first, ids, r.ctx.read);
      if (!found) return unexpected(QueryError(std::move(found).error()));
      for (auto& f : *found)
        if (f) records.push_back(std::move(*f));
    }
  } else if (auto indexed = pick_indexed_property(schema_of(r), labels, props.match, text_of)) {
    Snapshot snapshot = r.session.snapshot_with_staged();
    auto found = snapshot.lookup_nodes_by_property(std::get<0>(*indexed), std::get<1>(*indexed),
                                                   std::get<2>(*indexed), r.ctx.read);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    records = std::move(*found);
  } else {
    Snapshot snapshot = r.session.snapshot_with_staged();
    // Two kinds of "nothing" must stay apart: nullopt means no index could be used and a scan is
    // needed, while an empty vector means the index was asked and found no node.
    std::optional<std::vector<NodeRecord>> keyed;
    // A value other than a text is looked up under every index key `=`
    // equates with it; the candidates are tested against the whole pattern.
    if (auto indexed = pick_indexed_property(schema_of(r), labels, props.match, value::index_keys_equal_to)) {
      auto found = snapshot.lookup_nodes_by_index_keys(std::get<0>(*indexed), std::get<1>(*indexed),
                                                       std::get<2>(*indexed), r.ctx.read);
      if (!found) return unexpected(QueryError(std::move(found).error()));
      keyed = std::move(*found);
    }
    if (keyed) {
      records = std::move(*keyed);
    } else {
      // The last resort reads every node of the first label, or every node of the graph when the
      // pattern has no label.
      auto found = labels.empty() ? snapshot.scan_all_nodes_filtered(std::nullopt, {}, r.ctx.read)
                                  : snapshot.scan_label(first, r.ctx.read);
      if (!found) return unexpected(QueryError(std::move(found).error()));
      records = std::move(*found);
    }
  }
  std::vector<NodeValue> out;
  for (NodeValue& node : cached) {
    if (candidate_passes(node, labels, props)) out.push_back(std::move(node));
  }
  for (NodeRecord& record : records) {
    NodeValue node = value::property_map_to_runtime(std::move(record));
    if (candidate_passes(node, labels, props)) out.push_back(std::move(node));
  }
  return out;
}

// src and dst follow the stored direction, not the order in the pattern. The properties may be
// left empty when the relationship has no variable, see the existence check in probe_relationship.
struct MergeEdge {
  NodeId src;
  NodeId dst;
  RuntimeMap properties;
};

// The live edges from `head` of `rel`'s type matching `match`, with their
// far node: the bound tail when given, else any node passing `tail_props`.
Result<std::vector<std::pair<MergeEdge, NodeValue>>, QueryError> probe_relationship(
    const Snapshot& snapshot, const CreateElement::Relationship& rel, const NodeId& head,
    const RuntimeMap& match, const NodeValue* bound_tail, const CreateElement::Node* tail_el,
    const PatternProperties* tail_props, const MergeHooks& hooks, const WriteRun& r) {
  const bool forward = rel.direction == Direction::Outgoing;
  std::vector<std::pair<MergeEdge, NodeValue>> out;
  if (bound_tail != nullptr) {
    // For (a)<-[:T]-(b) with head a and bound tail b, `forward` is false, so the key looked up is
    // src = b, dst = a.
    const NodeId src = forward ? head : bound_tail->id;
    const NodeId dst = forward ? bound_tail->id : head;
    // The cache is consulted only for the one edge the hooks name; an edge with another type or
    // other endpoints takes the normal lookups below.
    if (hooks.edge_key != nullptr && hooks.edge_cache != nullptr &&
        *hooks.edge_key == EdgeKey{rel.rel_type, src, dst}) {
      if (auto hit = hooks.edge_cache->find(*hooks.edge_key); hit != hooks.edge_cache->end()) {
        // The cache has three states: no entry means unknown and falls through to the lookup, an
        // entry holding nullopt means the edge does not exist, and an entry with a map carries its
        // current properties. The first test handles the second state, so the dereference after it
        // is valid.
        if (!hit->second || !pattern_matches(match, *hit->second)) return out;
        out.emplace_back(MergeEdge{src, dst, *hit->second}, *bound_tail);
        return out;
      }
    }
    // With no properties to compare and no variable to bind, existence is enough. The empty map
    // put into the MergeEdge is not read, because match_merge_pattern uses the properties only
    // when there is a variable.
    if (match.empty() && !rel.variable) {
      auto exists = snapshot.edge_point_lookup(rel.rel_type, src, dst);
      if (!exists) return unexpected(QueryError(std::move(exists).error()));
      if (*exists) out.emplace_back(MergeEdge{src, dst, {}}, *bound_tail);
      return out;
    }
    auto edge = snapshot.edge_point_lookup_with_properties(rel.rel_type, src, dst);
    if (!edge) return unexpected(QueryError(std::move(edge).error()));
    if (!*edge) return out;
    RuntimeMap props = to_runtime_map((*edge)->properties);
    if (pattern_matches(match, props)) out.emplace_back(MergeEdge{src, dst, std::move(props)}, *bound_tail);
    return out;
  }
  // No tail is bound, so `tail_el` and `tail_props` must both be set from here on. Each edge of
  // this type at the head is a candidate, and its far node is loaded and tested.
  auto edges = snapshot.edge_lookup_via_sst(rel.rel_type, head,
                                            forward ? EdgeDirection::Outgoing : EdgeDirection::Incoming);
  if (!edges) return unexpected(QueryError(std::move(edges).error()));
  for (const EdgeView& e : *edges) {
    const NodeId partner = forward ? e.dst : e.src;
    auto found = tail_el->labels.empty() ? snapshot.lookup_node_by_id(partner, r.ctx.read)
                                         : snapshot.lookup_node(tail_el->labels.front(), partner, r.ctx.read);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    // A far node that the lookup does not return cannot be a match, so its edge is passed over
    // without an error.
    if (!*found) continue;
    NodeValue node = value::property_map_to_runtime(std::move(**found));
    if (!candidate_passes(node, tail_el->labels, *tail_props)) continue;
    RuntimeMap props = to_runtime_map(e.properties);
    if (!pattern_matches(match, props)) continue;
    out.emplace_back(MergeEdge{e.src, e.dst, std::move(props)}, std::move(node));
  }
  return out;
}

// Extends rows step by step: it starts from the rows that bind the head, then each relationship
// replaces every partial row by one row per matching edge. An empty result means the pattern as a
// whole has no match, and execute_merge then creates it.
Result<Rows, QueryError> match_merge_pattern(const Merge& m, const Row& row, WriteRun& r,
                                             const MergeHooks& hooks) {
  std::map<std::string, const CreateElement::Node*, std::less<>> nodes;
  std::vector<const CreateElement::Relationship*> rels;
  for (const CreateElement& el : m.pattern) {
    if (const auto* n = std::get_if<CreateElement::Node>(&el.value)) nodes[n->variable] = n;
    if (const auto* e = std::get_if<CreateElement::Relationship>(&el.value)) rels.push_back(e);
  }
  auto probe_node = [&](const CreateElement::Node& el, const Row& base,
                        bool hooked) -> Result<Rows, QueryError> {
    std::vector<NodeValue> found;
    // Only the single-node form passes `hooked`, so that it can use properties the caller has
    // already evaluated, together with the caller's node cache. The head of a longer pattern is
    // evaluated from the row and goes without the cache.
    if (hooked && hooks.properties != nullptr) {
      found = KORVEL_TRY(find_node_matches(el.labels, *hooks.properties, hooks.node_cache, r));
    } else {
      PatternProperties props = KORVEL_TRY(eval_pattern_properties(el, base, r));
      found = KORVEL_TRY(find_node_matches(el.labels, props, nullptr, r));
    }
    Rows out;
    for (NodeValue& node : found) {
      // Each match gets its own copy of the base row, so three matching nodes give three rows that
      // differ in this one variable.
      Row copy = base;
      copy.insert_or_assign(el.variable, std::move(node));
      out.push_back(std::move(copy));
    }
    return out;
  };
  if (rels.empty()) {
    if (nodes.size() != 1 || m.pattern.size() != 1) {
      return unexpected(runtime("MERGE pattern must contain at least one node"));
    }
    return probe_node(*nodes.begin()->second, row, true);
  }
  Rows partial;
  // The path starts at the first relationship's source. If the pattern declares that node it is
  // searched for; otherwise it must already be a node in the incoming row, which then is the
  // single starting row.
  const std::string& head = rels.front()->source;
  if (auto it = nodes.find(head); it != nodes.end()) {
    partial = KORVEL_TRY(probe_node(*it->second, row, false));
  } else if (auto b = row.find(head); b != row.end() && b->second.get_if<NodeValue>() != nullptr) {
    partial.push_back(row);
  } else {
    return unexpected(runtime("MERGE head `" + head + "` not found in pattern or outer scope"));
  }
  // One snapshot serves every relationship, so all steps of the path are tested against the same
  // state.
  Snapshot snapshot = r.session.snapshot_with_staged();
  for (const CreateElement::Relationship* rel : rels) {
    const CreateElement::Node* tail_el = nullptr;
    const NodeValue* bound_tail = nullptr;
    if (auto it = nodes.find(rel->target); it != nodes.end()) {
      tail_el = it->second;
    } else if (auto b = row.find(rel->target); b != row.end() && b->second.get_if<NodeValue>()) {
      // Points into the caller's `row`, not into `partial`, so it stays valid when `partial` is
      // replaced at the end of each step.
      bound_tail = b->second.get_if<NodeValue>();
    } else {
      return unexpected(runtime("MERGE tail `" + rel->target + "` not found in pattern or outer scope"));
    }
    Rows next;
    for (const Row& p : partial) {
      // Evaluated for each partial row, because the expressions may use variables that earlier
      // steps bound differently from row to row.
      PatternProperties rel_props = KORVEL_TRY(eval_properties(
          rel->properties, rel->properties_param, p, r, "_id is not valid on a relationship MERGE", false));
      KORVEL_TRY(refuse_null_merge_properties(rel_props, "relationship"));
      std::optional<PatternProperties> tail_props;
      if (tail_el != nullptr) tail_props = KORVEL_TRY(eval_pattern_properties(*tail_el, p, r));
      auto h = p.find(rel->source);
      const NodeValue* head_node = h == p.end() ? nullptr : h->second.get_if<NodeValue>();
      if (head_node == nullptr) continue;
      if (rel->direction == Direction::Undirected) {
        return unexpected(runtime("MERGE relationship must be directed"));
      }
      auto matches = KORVEL_TRY(probe_relationship(snapshot, *rel, head_node->id, rel_props.match,
                                                   bound_tail, tail_el,
                                                   tail_props ? &*tail_props : nullptr, hooks, r));
      // The step works as a join: two partial rows with three matching edges each give six rows in
      // `next`. A partial row without a matching edge drops out.
      for (auto& [edge, tail] : matches) {
        Row copy = p;
        copy.insert_or_assign(rel->target, std::move(tail));
        if (rel->variable) {
          copy.insert_or_assign(*rel->variable,
                                RelValue{rel->rel_type, edge.src, edge.dst, std::move(edge.properties)});
        }
        next.push_back(std::move(copy));
      }
    }
    // Once this is empty, the remaining relationships have no rows to extend and the function
    // returns no match.
    partial = std::move(next);
  }
  return partial;
}

// Overwrites the cached copy of each node the pattern declares with the one in the finished row.
// Nodes that the pattern merely refers to by an outer variable are not added.
void remember_merged_nodes(NodeIdMap& cache, const Row& row, const Merge& m) {
  for (const CreateElement& e : m.pattern) {
    const auto* n = std::get_if<CreateElement::Node>(&e.value);
    if (n == nullptr) continue;
    auto it = row.find(n->variable);
    if (it == row.end()) continue;
    if (const auto* node = it->second.get_if<NodeValue>()) cache.insert_or_assign(node->id, *node);
  }
}

// Reads the edge back from the staged writes after MERGE has finished with a row. A staged
// deletion is cached as nullopt and a live edge as its properties; when nothing is staged for the
// key, the cache keeps what it had.
Result<void, QueryError> refresh_edge_state(WriterSession& session, const EdgeKey& key,
                                            EdgeStateCache& cache) {
  auto staged = memtable::lookup_edge(session.staged_overlay().map(), std::get<0>(key),
                                      std::get<1>(key), std::get<2>(key));
  if (!staged) return unexpected(QueryError(std::move(staged).error()));
  if (std::holds_alternative<EdgeDeleted>(*staged)) {
    cache.insert_or_assign(key, std::nullopt);
  } else if (const auto* live = std::get_if<LiveEdge>(&*staged)) {
    cache.insert_or_assign(key, to_runtime_map(live->properties));
  }
  return {};
}

}  // namespace

Result<Rows, QueryError> execute_merge(const Merge& m, Row row, WriteRun& r,
                                       const MergeHooks& hooks) {
  Rows matched = KORVEL_TRY(match_merge_pattern(m, row, r, hooks));
  Rows out;
  // Runs after the ON MATCH or ON CREATE items of a row, so the caches take up the state those
  // items left. A later MERGE that hits the cache would otherwise match against old properties.
  auto finish = [&](Row x) -> Result<void, QueryError> {
    if (hooks.node_cache != nullptr) remember_merged_nodes(*hooks.node_cache, x, m);
    if (hooks.edge_key != nullptr && hooks.edge_cache != nullptr) {
      KORVEL_TRY(refresh_edge_state(r.session, *hooks.edge_key, *hooks.edge_cache));
    }
    out.push_back(std::move(x));
    return {};
  };
  if (!matched.empty()) {
    out.reserve(matched.size());
    for (Row& x : matched) {
      // Each item takes over the row and hands back the changed one, so a later item sees what the
      // earlier ones set.
      for (const SetItem& item : m.on_match) x = KORVEL_TRY(apply_set_item(item, std::move(x), r));
      KORVEL_TRY(finish(std::move(x)));
    }
    return out;
  }
  // The whole pattern is created from the incoming row, not from a partial match. For
  // (a:A)-[:T]->(b:B), a node that matched as `a` without a fitting edge is not reused: `a`, the
  // edge and `b` are all created. To reuse a node it must be bound before the MERGE.
  Row created = KORVEL_TRY(execute_create(m.pattern, std::move(row), r));
  for (const SetItem& item : m.on_create) created = KORVEL_TRY(apply_set_item(item, std::move(created), r));
  KORVEL_TRY(finish(std::move(created)));
  return out;
}

// Unlike runtime_value_eq, this treats Null as equal to Null, and because it calls itself for
// elements, also inside lists and maps: [1, null] equals [1.0, null] here.
bool merge_values_equal(const RuntimeValue& a, const RuntimeValue& b) {
  if (a.is_null()) return b.is_null();
  if (const auto* i = a.get_if<int64_t>()) {
    if (const auto* j = b.get_if<int64_t>()) return *i == *j;
    // Mixed numbers are compared as doubles, so 3 equals 3.0. Two integers never take this way and
    // keep their full 64-bit precision.
    if (const auto* d = b.get_if<double>()) return static_cast<double>(*i) == *d;
    return false;
  }
  if (const auto* x = a.get_if<double>()) {
    // By the rules of floating point, NaN equals nothing, itself included, so a NaN in a pattern
    // matches no stored value.
    if (const auto* d = b.get_if<double>()) return *x == *d;
    if (const auto* j = b.get_if<int64_t>()) return *x == static_cast<double>(*j);
    return false;
  }
  // Numbers were dealt with above, so from here on different kinds are unequal. This check is also
  // what makes the unchecked dereferences of `b` below valid; a new branch for one kind has to
  // stay after it.
  if (a.kind() != b.kind()) return false;
  if (const auto* l = a.get_if<RuntimeList>()) {
    const auto& m = *b.get_if<RuntimeList>();
    if (l->size() != m.size()) return false;
    for (size_t k = 0; k < l->size(); ++k)
      if (!merge_values_equal((*l)[k], m[k])) return false;
    return true;
  }
  if (const auto* l = a.get_if<RuntimeMap>()) {
    const auto& m = *b.get_if<RuntimeMap>();
    if (l->size() != m.size()) return false;
    // The sizes are equal and keys are unique, so finding every key of one map in the other proves
    // that the key sets are the same.
    for (const auto& [k, v] : *l) {
      auto it = m.find(k);
      if (it == m.end() || !merge_values_equal(v, it->second)) return false;
    }
    return true;
  }
  // Nodes compare by identity: two copies of one node are equal even when their labels or
  // properties differ.
  if (const auto* n = a.get_if<NodeValue>()) return n->id == b.get_if<NodeValue>()->id;
  if (const auto* e = a.get_if<RelValue>()) {
    const auto* f = b.get_if<RelValue>();
    return e->edge_type == f->edge_type && e->src == f->src && e->dst == f->dst;
  }
  if (a.get_if<PathValue>() != nullptr) return false;
  if (const auto* v = a.get_if<std::vector<float>>()) {
    const auto& w = *b.get_if<std::vector<float>>();
    if (v->size() != w.size()) return false;
    // Elements compare as floats, so one NaN component makes two vectors unequal even if both hold
    // the same bits.
    for (size_t k = 0; k < v->size(); ++k)
      if (!((*v)[k] == w[k])) return false;
    return true;
  }
  if (const auto* q = a.get_if<VecI8>()) {
    const auto& p = *b.get_if<VecI8>();
    // The scale belongs to the value: equal codes under different scales are different vectors.
    return q->codes == p.codes && q->scale == p.scale;
  }
  // What is left is Bool, String, Date, DateTime and Bytes, none of them Null, so the Null rule of
  // runtime_value_eq plays no part here.
  return runtime_value_eq(a, b);
}

// A one-way test: {a: 1} matches a stored {a: 1.0, b: 2}, since extra stored properties are
// ignored. An empty `match` accepts everything, and a wanted property that is missing from
// `stored` fails even if the wanted value is Null.
bool pattern_matches(const RuntimeMap& match, const RuntimeMap& stored) {
  for (const auto& [k, v] : match) {
    auto it = stored.find(k);
    if (it == stored.end() || !merge_values_equal(v, it->second)) return false;
  }
  return true;
}

// Lists the forms in which a key may be stored when MERGE treats 1 and 1.0 as equal: each number
// that has a counterpart contributes two alternatives, and the result is their cross product. The
// key (a = 1, b = 2.5, c = "x") gives two variants, with a = 1 and a = 1.0. nullopt means that the
// variants cannot be listed and the caller must find its answer another way.
std::optional<std::vector<std::vector<PropertyPair>>> numeric_key_variants(
    const std::vector<PropertyPair>& key) {
  // This is 2^53. From there on, neighbouring integers can round to the same double, as 2^53 + 1
  // rounds to 2^53, so a float no longer has one integer counterpart.
  constexpr double kExact = 9007199254740992.0;
  // Eight numbers with two forms each make exactly 256 variants and still pass; a ninth would make
  // 512 and gives nullopt.
  constexpr size_t kMaxVariants = 256;
  // Starts with one empty combination rather than none, so that the first property has something
  // to extend; with an empty list the product would stay empty.
  std::vector<std::vector<PropertyPair>> combos(1);
  for (const auto& [name, value] : key) {
    std::vector<PropertyValue> alts;
    if (const auto* i = value.get_if<int64_t>()) {
      alts = {value, PropertyValue(static_cast<double>(*i))};
    } else if (const auto* d = value.get_if<double>()) {
      if (std::isnan(*d)) return std::nullopt;
      // A float with a fraction, such as 2.5, or an infinity equals no integer, so it stands for
      // itself alone. The finite test also keeps infinities away from the integer cast.
      if (std::isfinite(*d) && std::trunc(*d) == *d) {
        if (std::fabs(*d) >= kExact) return std::nullopt;
        alts = {value, PropertyValue(static_cast<int64_t>(*d))};
      } else {
        alts = {value};
      }
    } else {
      alts = {value};
    }
    if (combos.size() * alts.size() > kMaxVariants) return std::nullopt;
    std::vector<std::vector<PropertyPair>> next;
    for (const auto& combo : combos) {
      for (const PropertyValue& alt : alts) {
        auto extended = combo;
        extended.emplace_back(name, alt);
        next.push_back(std::move(extended));
      }
    }
    combos = std::move(next);
  }
  return combos;
}

// Asks the unique keys that the pattern fully covers, one after another, and returns the first
// that gives a definite answer, with its label and owners. The owners are candidates, not matches:
// find_node_matches still tests them against the rest of the pattern.
Result<std::optional<std::pair<std::string, std::set<NodeId>>>, QueryError>
probe_covered_unique_keys(WriterSession& session, const std::vector<std::string>& labels,
                          const PropertyMap& store) {
  const Schema& schema = session.manifest_state().manifest.schema;
  std::set<std::pair<std::string, std::vector<std::string>>> recorded;
  auto present = [&](const std::string& p) { return store.find(p) != store.end(); };
  for (const Constraint& c : schema.constraints) {
    if (std::find(labels.begin(), labels.end(), c.label) == labels.end()) continue;
    std::vector<std::string> names = c.properties;
    // Sorted names give a key one form, so constraints on (b, a) and (a, b) of the same label, or
    // a one-property constraint that repeats a unique property, land in `recorded` once.
    std::sort(names.begin(), names.end());
    // A constraint counts only when the pattern gives a value for each of its properties; part of
    // a key does not identify an owner.
    if (std::all_of(names.begin(), names.end(), present)) recorded.emplace(c.label, names);
  }
  for (const std::string& label : labels) {
    for (const std::string& p : unique_properties(schema, label)) {
      if (present(p)) recorded.emplace(label, std::vector<std::string>{p});
    }
  }
  struct Key {
    std::string label;
    std::vector<PropertyPair> pairs;
  };
  std::vector<Key> keys;
  for (const auto& [label, names] : recorded) {
    Key k{label, {}};
    // The lookup cannot miss: a name gets into `recorded` only after `present` has found it in
    // `store`.
    for (const std::string& n : names) k.pairs.emplace_back(n, store.at(n));
    keys.push_back(std::move(k));
  }
  auto single_string = [](const Key& k) {
    return k.pairs.size() == 1 && k.pairs[0].second.get_if<std::string>() != nullptr;
  };
  // Keys made of a single text are tried first, since they have exactly one variant to check. Then
  // come keys with more properties before those with fewer, then labels in byte order; the stable
  // sort keeps the order of `recorded` among the rest.
  std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (single_string(a) != single_string(b)) return single_string(a);
    if (a.pairs.size() != b.pairs.size()) return a.pairs.size() > b.pairs.size();
    return a.label < b.label;
  });
  for (const Key& key : keys) {
    auto variants = numeric_key_variants(key.pairs);
    // A key whose variants cannot be listed gives no complete answer, so the next key is tried.
    if (!variants) continue;
    std::set<NodeId> owners;
    bool answered = true;
    for (const auto& variant : *variants) {
      auto outcome = session.check_unique_keys(key.label, variant, std::nullopt);
      if (!outcome) return unexpected(QueryError(std::move(outcome).error()));
      // One undecided variant spoils the whole key, since an owner might be hidden behind it. The
      // owners found so far are dropped with it, and the next key starts with an empty set.
      if (outcome->state == CheckOutcome::State::Undecided) {
        answered = false;
        break;
      }
      // Variants can have different holders, for instance one node with 1 and another with 1.0, so
      // a unique key may yield more than one owner; the set removes repeats.
      if (outcome->state == CheckOutcome::State::Taken) owners.insert(outcome->holder);
    }
    if (answered) return std::optional(std::pair{key.label, std::move(owners)});
  }
  // No covered key gave a definite answer, or none was covered at all. This differs from an empty
  // owner set, which says that no node holds the key.
  return std::optional<std::pair<std::string, std::set<NodeId>>>();
}

}  // namespace korvel::writer
