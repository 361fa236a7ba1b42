#include "korvel/query/procedures/projection_load.h"

#include <algorithm>

#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/procedures/procedure_args.h"
#include "korvel/storage/read/edge_ends.h"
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
                                                                const ProjectionOptions& options,
                                                                bool with_weights) {
  algo::GraphProjectionBuilder builder;
  // With labels, only nodes of the label scans are projected, and edges
  // whose ends are both projected add none: the builder's own node index is
  // the endpoint set.
  const bool filter_endpoints = options.labels.has_value();
  std::vector<NodeId> deleted;  // ascending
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
  } else {
    auto liveness = read::node_liveness(ctx.snapshot, ctx.read);
    if (!liveness) return unexpected(QueryError(std::move(liveness).error()));
    for (const NodeId& id : liveness->live) algo::projection_add_node(builder, id);
    deleted = std::move(liveness->deleted);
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
  const auto is_deleted = [&](const NodeId& id) {
    return std::binary_search(deleted.begin(), deleted.end(), id);
  };
  const std::optional<std::string_view> weight_property =
      with_weights ? std::optional<std::string_view>("weight") : std::nullopt;
  // Edges wait in small batches whose node lookups are prefetched together:
  // taken one at a time, every lookup waited on memory.
  struct PendingEdge {
    NodeId src;
    NodeId dst;
    std::optional<double> weight;
  };
  constexpr size_t kBatch = 256;
  std::vector<PendingEdge> batch;
  batch.reserve(kBatch);
  const auto project_batch = [&] {
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i == 0 || !algo::same_id(batch[i].src, batch[i - 1].src)) {
        algo::projection_prefetch(builder, batch[i].src);
      }
      algo::projection_prefetch(builder, batch[i].dst);
    }
    for (const PendingEdge& e : batch) {
      if (filter_endpoints && (!builder.contains(e.src) || !builder.contains(e.dst))) continue;
      if (!deleted.empty() && (is_deleted(e.src) || is_deleted(e.dst))) continue;
      algo::project_edge(builder, e.src, e.dst, e.weight, options.direction);
    }
    batch.clear();
  };
  for (const std::string& type : scan) {
    KORVEL_TRY(read::scan_edge_ends(
        ctx.snapshot, type, weight_property, ctx.read,
        [&](const NodeId& src, const NodeId& dst, const PropertyValue* weight) {
          batch.push_back({src, dst, algo::edge_weight_value(weight)});
          if (batch.size() == kBatch) project_batch();
        }));
    project_batch();
  }
  return std::move(builder).build();
}

}  // namespace korvel::walker
