// The batched MERGE paths: they read ahead for all rows (keys, candidate
// nodes, edge states), then run MERGE row by row on what they prepared.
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

// The first unique property, over the labels in pattern order, that the
// store map gives as a string.
std::optional<std::tuple<std::string, std::string, std::string>> single_string_unique_key(
    const Schema& schema, const std::vector<std::string>& labels, const PropertyMap& store) {
  // A non-string value does not end the search: with unique properties id = 7 and email = "a", the
  // result is email. A row with no string key gets nullopt and joins no lookup group, but the
  // later probe over all prepared rows still sees it.
  for (const std::string& label : labels) {
    for (const std::string& p : unique_properties(schema, label)) {
      auto it = store.find(p);
      if (it == store.end()) continue;
      if (const auto* s = it->second.get_if<std::string>()) return std::tuple{label, p, *s};
    }
  }
  return std::nullopt;
}

// The batch's rows merged in order on what was prepared for them
// (`hooks_of(i)` for row i): each row's ON CREATE and ON MATCH read what
// the rows before it changed, and its rows show what the statement has
// changed so far.
template <typename HooksOf>
Result<std::optional<Rows>, QueryError> merge_rows_in_order(const Merge& m, Rows& input, WriteRun& r,
                                                            bool keep_rows, HooksOf hooks_of) {
  Rows out;
  if (keep_rows) out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // Checked for each row here, not every 1024 as in the read-ahead, because each step runs a
    // whole merge.
    KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    refresh_changed(input[i], r);
    // The input row is given away here, so a caller can no longer fall back to another path once
    // this loop has begun. hooks_of must work from the index alone and not read the row.
    Rows rows = KORVEL_TRY(execute_merge(m, std::move(input[i]), r, hooks_of(i)));
    if (keep_rows) {
      for (Row& x : rows) {
        // The row's own merge may have changed nodes it shows, hence a second refresh. Rows
        // already in `out` are not refreshed again when later rows change the same entities.
        refresh_changed(x, r);
        out.push_back(std::move(x));
      }
    }
  }
  // The optional is engaged even when keep_rows is false and no rows were collected: an empty
  // result means the batch ran, while nullopt from the callers below means it did not apply.
  return std::optional<Rows>(std::move(out));
}

}  // namespace

// Handles a pattern of exactly one node with a uniqueness rule on at least one label. It evaluates
// every row's properties, fills one node cache by key lookups and candidate reads, then merges the
// rows in order. Nullopt means the path does not apply, and is returned before any input row is
// touched.
Result<std::optional<Rows>, QueryError> merge_single_node_batch(const Merge& m, Rows& input,
                                                                WriteRun& r, bool keep_rows) {
  // Held in an optional so that reset() can end the span before the merges start, which keeps
  // their time out of the preparation figure. On an early return the destructor ends it.
  std::optional<ProfileSpan> span(std::in_place, "writer::prepare_single_node_merge_batch");
  if (m.pattern.size() != 1 || input.empty()) return std::optional<Rows>();
  const auto* el = std::get_if<CreateElement::Node>(&m.pattern.front().value);
  if (el == nullptr) return std::optional<Rows>();
  const Schema& schema = schema_of(r);
  // The read-ahead finds nodes through unique keys only, so without a constraint or unique
  // property on some label there is nothing to prepare.
  const bool keyed = std::any_of(el->labels.begin(), el->labels.end(), [&](const std::string& l) {
    return std::any_of(schema.constraints.begin(), schema.constraints.end(),
                       [&](const Constraint& c) { return c.label == l; }) ||
           !unique_properties(schema, l).empty();
  });
  if (!keyed) return std::optional<Rows>();

  std::vector<PatternProperties> prepared;
  prepared.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (i % 1024 == 0) KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    // Entry i belongs to input row i. The hooks later take pointers to these entries, so the
    // vector must not grow once merging starts.
    prepared.push_back(KORVEL_TRY(eval_pattern_properties(*el, input[i], r)));
  }
  NodeIdMap cache;
  auto remember = [&](NodeRecord record) {
    NodeValue node = value::property_map_to_runtime(std::move(record));
    // The id is copied out first because the node is moved in the same call that uses the id as
    // key. A node found by several lookups keeps one entry, the last one written.
    NodeId id = node.id;
    cache.insert_or_assign(id, std::move(node));
  };
  // String keys of a single unique property resolve in one lookup per
  // (label, property).
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
  for (const PatternProperties& p : prepared) {
    if (auto key = single_string_unique_key(schema, el->labels, p.store)) {
      // Equal values are kept, so rows with "a", "b", "a" for one property make a single call with
      // three values.
      groups[{std::get<0>(*key), std::get<1>(*key)}].push_back(std::get<2>(*key));
    }
  }
  for (const auto& [key, values] : groups) {
    auto hits = r.session.register_unique_keys_batch(key.first, key.second, values);
    if (!hits) return unexpected(QueryError(std::move(hits).error()));
    for (auto& hit : *hits)
      if (hit) remember(std::move(*hit));
  }
  // The set folds together rows that point at the same node, so an id is fetched once per label
  // however many rows name it.
  std::map<std::string, std::set<NodeId>> candidates;
  for (const PatternProperties& p : prepared) {
    auto owners = KORVEL_TRY(probe_covered_unique_keys(r.session, el->labels, p.store));
    if (owners) candidates[owners->first].insert(owners->second.begin(), owners->second.end());
  }
  if (!candidates.empty()) {
    Snapshot snapshot = r.session.snapshot_with_staged();
    for (const auto& [label, ids] : candidates) {
      std::vector<NodeId> wanted;
      // Nodes that the key lookup or an earlier label already cached are skipped: with candidates
      // 1, 2, 3 and 2 in the cache, only 1 and 3 are read.
      for (const NodeId& id : ids)
        if (!cache.contains(id)) wanted.push_back(id);
      if (wanted.empty()) continue;
      auto found = snapshot.batch_lookup_nodes(label, wanted, r.ctx.read);
      if (!found) return unexpected(QueryError(std::move(found).error()));
      // The lookup must answer with one slot per id, and an id without a node is an empty slot,
      // not a shorter list. Any other count is an error before a row has been merged.
      if (found->size() != wanted.size()) {
        return unexpected(runtime("batch MERGE hydration returned " + std::to_string(found->size()) +
                                  " results for " + std::to_string(wanted.size()) + " ids"));
      }
      for (auto& f : *found)
        if (f) remember(std::move(*f));
    }
  }
  span.reset();

  // The hooks point into `prepared` and `cache`, locals that outlive the call. All rows share the
  // one cache, while each has its own prepared properties.
  return merge_rows_in_order(m, input, r, keep_rows,
                             [&](size_t i) { return MergeHooks{&prepared[i], &cache, nullptr, nullptr}; });
}

// Handles a pattern with one directed relationship whose two ends are already bound in the input
// rows. All edge states are read in one lookup and handed to the row merges through a cache keyed
// by type and endpoints. Nullopt again leaves the input unmoved.
Result<std::optional<Rows>, QueryError> merge_bound_relationship_batch(const Merge& m, Rows& input,
                                                                       WriteRun& r, bool keep_rows) {
  std::optional<ProfileSpan> span(std::in_place, "writer::prepare_bound_relationship_merge_batch");
  if (input.empty()) return std::optional<Rows>();
  // Variables that the pattern itself introduces as nodes. An end found among them has no bound
  // node to look up ahead.
  std::set<std::string, std::less<>> node_vars;
  const CreateElement::Relationship* rel = nullptr;
  size_t rel_count = 0;
  for (const CreateElement& e : m.pattern) {
    if (const auto* n = std::get_if<CreateElement::Node>(&e.value)) {
      node_vars.insert(n->variable);
    } else {
      rel = &std::get<CreateElement::Relationship>(e.value);
      ++rel_count;
    }
  }
  // The count test has to come first: with no relationship in the pattern `rel` is null, and the
  // short circuit keeps it from being dereferenced. An undirected relationship has no single (src,
  // dst) pair to ask for.
  if (rel_count != 1 || node_vars.contains(rel->source) || node_vars.contains(rel->target) ||
      rel->direction == Direction::Undirected) {
    return std::optional<Rows>();
  }
  const bool forward = rel->direction == Direction::Outgoing;
  std::vector<EdgeKey> requests;
  std::vector<EdgePointKey> points;
  requests.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (i % 1024 == 0) KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    auto s = input[i].find(rel->source);
    auto t = input[i].find(rel->target);
    const NodeValue* source = s == input[i].end() ? nullptr : s->second.get_if<NodeValue>();
    const NodeValue* target = t == input[i].end() ? nullptr : t->second.get_if<NodeValue>();
    // One row whose end is absent or not a node, such as null, turns down the whole batch, not
    // just that row.
    if (source == nullptr || target == nullptr) return std::optional<Rows>();
    // Keys run in the stored direction. For source a and target b, an outgoing pattern asks for
    // (a, b) and an incoming one for (b, a).
    const NodeId src = forward ? source->id : target->id;
    const NodeId dst = forward ? target->id : source->id;
    requests.emplace_back(rel->rel_type, src, dst);
    points.push_back(EdgePointKey::of(src, dst));
  }
  EdgeStateCache cache;
  {
    Snapshot snapshot = r.session.snapshot_with_staged();
    auto found = snapshot.batch_edge_point_lookup_via_sst(rel->rel_type, points, true);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    if (found->size() != requests.size()) {
      return unexpected(runtime("batch relationship MERGE returned " + std::to_string(found->size()) +
                                " results for " + std::to_string(requests.size()) + " endpoint pairs"));
    }
    for (size_t i = 0; i < requests.size(); ++i) {
      std::optional<RuntimeMap> state;
      // A missing edge is cached as an empty state, which differs from having no entry: the pair
      // was looked up and nothing was there. Rows with the same endpoints share one entry.
      if ((*found)[i]) state = to_runtime_map((*found)[i]->properties);
      cache.insert_or_assign(requests[i], std::move(state));
    }
  }
  span.reset();

  return merge_rows_in_order(m, input, r, keep_rows,
                             [&](size_t i) { return MergeHooks{nullptr, nullptr, &requests[i], &cache}; });
}

}  // namespace korvel::writer
