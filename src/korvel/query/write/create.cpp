// CREATE: one pattern on one row.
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

// std::unique drops only neighbouring duplicates, so the sort has to come first: {"B", "A", "B"}
// becomes {"A", "B", "B"}, then {"A", "B"}. The result meets the set form that NodeValue::labels
// requires.
std::vector<std::string> sorted_labels(std::vector<std::string> labels) {
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

// Evaluates the pattern's properties once and uses them in two forms: `props.store` goes to the
// uniqueness check and to staging, `props.match` into the node bound in the row.
Result<void, QueryError> create_node(const CreateElement::Node& el, Row& row, WriteRun& r) {
  // A variable that is already bound refers to that binding, so nothing is staged or counted and
  // the element's properties are not even evaluated.
  if (row.contains(el.variable)) return {};
  PatternProperties props =
      KORVEL_TRY(eval_properties(el.properties, el.properties_param, row, r, nullptr, true));
  NodeId id;
  if (props.id) {
    Snapshot snapshot = r.session.snapshot_with_staged();
    auto found = snapshot.lookup_node_by_id(*props.id, r.ctx.read);
    if (!found) return unexpected(QueryError(std::move(found).error()));
    if (*found) {
      return unexpected(QueryError::constraint_violation(
          "CREATE with _id " + props.id->to_string() + " conflicts with an existing node"));
    }
    id = *props.id;
  } else {
    id = NodeId::new_v7();
  }
  // Runs before stage_node, so a uniqueness error returns with nothing staged or counted for this
  // node.
  KORVEL_TRY(check_node_uniqueness(r.session, el.labels, props.store));
  // Staging holds the version to the not-null and dimension rules; the
  // bound node keeps the evaluated values.
  NodeValue node{id, sorted_labels(el.labels), std::move(props.match)};
  KORVEL_TRY(stage_node(r, node, std::move(props.store)));
  ++r.state.nodes_created;
  // An id the statement changed before (and deleted, to create it again)
  // now names this node: rows and later reads must not get the old one.
  if (r.changed_nodes.contains(id)) refresh_node_bindings(row, node, r);
  // Comes last because it moves `node` away, which the refresh above still reads. Later
  // relationship elements find their endpoints through this binding.
  row.insert_or_assign(el.variable, std::move(node));
  return {};
}

// Reads the id out of the row, so a node element has to run before the relationships that name its
// variable, unless the incoming row already binds it.
Result<NodeId, QueryError> endpoint(const Row& row, const std::string& variable) {
  auto it = row.find(variable);
  if (it == row.end()) {
    return unexpected(runtime("CREATE/MERGE source/target `" + variable + "` is not bound"));
  }
  const auto* n = it->second.get_if<NodeValue>();
  if (n == nullptr) {
    return unexpected(runtime("CREATE/MERGE source/target `" + variable + "` must be a Node, got " +
                              std::string(runtime_value_type_name(it->second))));
  }
  return n->id;
}

Result<void, QueryError> create_relationship(const CreateElement::Relationship& el, Row& row,
                                             WriteRun& r) {
  const NodeId source = KORVEL_TRY(endpoint(row, el.source));
  const NodeId target = KORVEL_TRY(endpoint(row, el.target));
  // Source and target are known here but not which of them is src, so the pattern is refused
  // before its properties are evaluated or anything is staged.
  if (el.direction == Direction::Undirected) {
    return unexpected(runtime("CREATE relationship must be directed"));
  }
  const bool forward = el.direction == Direction::Outgoing;
  PatternProperties props = KORVEL_TRY(eval_properties(
      el.properties, el.properties_param, row, r, "_id is not valid on a relationship CREATE", true));
  // The pattern order is turned into the stored direction: for (a)<-[:T]-(b), source is a and
  // target is b, `forward` is false, and the edge becomes src = b, dst = a.
  RelValue rel{el.rel_type, forward ? source : target, forward ? target : source,
               std::move(props.match)};
  KORVEL_TRY(stage_edge(r, rel, std::move(props.store)));
  ++r.state.relationships_created;
  // The graph holds one relationship per (type, src, dst): one the
  // statement changed before now carries these properties.
  if (r.changed_rels.contains(std::make_tuple(rel.edge_type, rel.src, rel.dst))) {
    refresh_rel_bindings(row, rel, r);
  }
  // An anonymous relationship is staged and counted like a named one but leaves no binding. The
  // move has to follow the refresh, which still reads `rel`.
  if (el.variable) row.insert_or_assign(*el.variable, std::move(rel));
  return {};
}

}  // namespace

Result<Row, QueryError> execute_create(const std::vector<CreateElement>& elements, Row row,
                                       WriteRun& r) {
  // Elements run in pattern order on one shared row, which is how a relationship sees the nodes
  // created just before it. The first error ends the loop.
  for (const CreateElement& el : elements) {
    if (const auto* n = std::get_if<CreateElement::Node>(&el.value)) {
      KORVEL_TRY(create_node(*n, row, r));
    } else {
      KORVEL_TRY(create_relationship(std::get<CreateElement::Relationship>(el.value), row, r));
    }
  }
  return row;
}

}  // namespace korvel::writer
