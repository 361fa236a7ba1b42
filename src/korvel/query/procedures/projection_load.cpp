#include "korvel/query/procedures/projection_load.h"

#include <algorithm>
#include <unordered_set>

#include "korvel/core/keyed_hash.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/procedures/procedure_args.h"
#include "korvel/storage/read/live_node_ids.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::walker {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool known(const std::vector<std::string>& names, const std::string& name) {
  return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace

Result<algo::GraphProjection, QueryError> load_graph_projection(const ExecContext& ctx,
                                                                const ProjectionOptions& options) {
  algo::GraphProjectionBuilder builder;
  using IdSet = std::unordered_set<NodeId, KeyedHash>;
  std::optional<IdSet> endpoints;
  IdSet deleted;
  if (options.labels) {
    const std::vector<std::string> names = read::label_names(ctx.snapshot);
    for (const std::string& label : *options.labels) {
      if (!known(names, label)) {
        return unexpected(procedure_error("unknown label `" + label +
                                          "` in algo projection (known: " + joined(names) + ")"));
      }
    }
    const std::optional<std::vector<std::string>> ids_only{std::vector<std::string>{}};
    for (const std::string& label : *options.labels) {
      std::vector<NodeRecord> records = KORVEL_TRY(scan_label(ctx, label, {}, ids_only));
      for (const NodeRecord& r : records) algo::projection_add_node(builder, r.id);
    }
    endpoints.emplace();
    endpoints->reserve(builder.node_count());
    for (const NodeId& id : builder.nodes()) endpoints->insert(id);
  } else {
    auto liveness = read::node_liveness(ctx.snapshot, ctx.read);
    if (!liveness) return unexpected(QueryError(std::move(liveness).error()));
    for (const NodeId& id : liveness->live) algo::projection_add_node(builder, id);
    deleted.reserve(liveness->deleted.size());
    for (const NodeId& id : liveness->deleted) deleted.insert(id);
  }

  const std::vector<std::string> types = read::edge_type_names(ctx.snapshot);
  std::vector<std::string> scan = types;
  if (options.edge_types) {
    for (const std::string& type : *options.edge_types) {
      if (!known(types, type)) {
        return unexpected(procedure_error("unknown edge type `" + type +
                                          "` in algo projection (known: " + joined(types) + ")"));
      }
    }
    scan = *options.edge_types;
  }
  for (const std::string& type : scan) {
    auto edges = ctx.snapshot.scan_edge_type(type, ctx.read);
    if (!edges) return unexpected(QueryError(std::move(edges).error()));
    for (const EdgeView& e : *edges) {
      if (endpoints && (!endpoints->contains(e.src) || !endpoints->contains(e.dst))) continue;
      if (!deleted.empty() && (deleted.contains(e.src) || deleted.contains(e.dst))) continue;
      algo::project_stored_edge(builder, e.src, e.dst, e.properties, options.direction);
    }
  }
  return std::move(builder).build();
}

}  // namespace korvel::walker
