// DELETE and DETACH DELETE: tombstones, and for DETACH every edge of the
// node in both directions, of every edge type the namespace knows.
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

// Gathers the types from two sources into one set, so a type that is both staged and already known
// to the snapshot is visited once by detach_edges.
Result<std::set<std::string, std::less<>>, QueryError> known_edge_types(WriteRun& r) {
  std::set<std::string, std::less<>> types;
  // The schema, the committed memtable and the SSTs come from the snapshot;
  // the staged batch's types are added here, one seek per type.
  const MemMap& staged = r.session.staged_overlay().map();
  auto it = staged.lower_bound(MemKey::edge(std::string(), NodeId{}, NodeId{}));
  while (it != staged.end()) {
    const MemKey::Edge* edge = it.key().as_edge();
    // The first key that is not an edge ends the walk, which relies on edge keys lying next to
    // each other in the map.
    if (edge == nullptr) break;
    types.insert(edge->edge_type);
    // Jumps past all entries of the type just recorded instead of stepping through them, so a type
    // with 10,000 staged edges takes one turn of the loop.
    it = memtable::edge_type_range(staged, edge->edge_type).end;
  }
  Snapshot snapshot = r.session.snapshot_with_staged();
  ExecContext ctx{snapshot, r.params, r.ctx.usage, r.ctx.read, r.deletions()};
  for (std::string& t : KORVEL_TRY(walker::collect_expand_candidates(ctx))) types.insert(std::move(t));
  return types;
}

// Works type by type: it first collects the endpoint pairs of both directions, then stages a
// tombstone for each pair. An error or a passed deadline returns at once and leaves the remaining
// types untouched.
Result<void, QueryError> detach_edges(const NodeId& id, WriteRun& r) {
  auto types = KORVEL_TRY(known_edge_types(r));
  for (const std::string& type : types) {
    KORVEL_TRY(limits::deadline_ok(r.ctx.read));
    std::vector<std::pair<NodeId, NodeId>> pairs;
    {
      // The inner block ends the life of the snapshot and of the edge views before the first
      // tombstone is staged. Only the copied id pairs outlive it, so the loop below does not read
      // from a view while the session changes.
      Snapshot snapshot = r.session.snapshot_with_staged();
      auto out = snapshot.out_edges(type, id);
      if (!out) return unexpected(QueryError(std::move(out).error()));
      for (const EdgeView& e : *out) pairs.emplace_back(e.src, e.dst);
      auto in = snapshot.in_edges(type, id);
      if (!in) return unexpected(QueryError(std::move(in).error()));
      for (const EdgeView& e : *in) pairs.emplace_back(e.src, e.dst);
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
      // A node can have very many edges of one type, so the deadline is tested again at i = 0,
      // 1024, 2048 and so on, not just once per type.
      if (i % 1024 == 0) KORVEL_TRY(limits::deadline_ok(r.ctx.read));
      auto lsn = r.session.tombstone_edge(type, pairs[i].first, pairs[i].second);
      if (!lsn) return unexpected(QueryError(std::move(lsn).error()));
      ++r.state.relationships_deleted;
      // A relationship has no id, so the statement's record of deletions holds its full (type,
      // src, dst) triple.
      r.deleted.relationships.emplace(type, pairs[i].first, pairs[i].second);
    }
  }
  return {};
}

}  // namespace

Result<void, QueryError> execute_delete(const std::vector<cypher::Expr>& targets, bool detach,
                                        const Row& row, WriteRun& r) {
  for (const cypher::Expr& target : targets) {
    // Targets are evaluated one at a time, each after the previous one has been staged. The row is
    // const here, so its bindings stay as they were.
    RuntimeValue v = KORVEL_TRY(eval(target, row, r));
    // A NULL target is a no-op, not an error, and does not count as a deletion. An OPTIONAL MATCH
    // that found nothing gives such a value.
    if (v.is_null()) continue;
    if (const auto* e = v.get_if<RelValue>()) {
      auto lsn = r.session.tombstone_edge(e->edge_type, e->src, e->dst);
      if (!lsn) return unexpected(QueryError(std::move(lsn).error()));
      ++r.state.relationships_deleted;
      r.deleted.relationships.emplace(e->edge_type, e->src, e->dst);
      continue;
    }
    if (const auto* n = v.get_if<NodeValue>()) {
      // The edges go first, so a failure while detaching returns before the node's own tombstone
      // is staged.
      if (detach) KORVEL_TRY(detach_edges(n->id, r));
      // Staging the tombstone also releases the node's unique keys.
      auto lsn = r.session.tombstone_node(n->id);
      if (!lsn) return unexpected(QueryError(std::move(lsn).error()));
      ++r.state.nodes_deleted;
      r.deleted.nodes.insert(n->id);
      continue;
    }
    // Any other kind is an error: DELETE n.name on a text property ends here and reports STRING.
    return unexpected(runtime("DELETE target must be a Node, Relationship or NULL, got " +
                              std::string(runtime_value_type_name(v))));
  }
  return {};
}

}  // namespace korvel::writer
