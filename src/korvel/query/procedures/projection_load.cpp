#include "korvel/query/procedures/projection_load.h"

#include <algorithm>

#include "korvel/core/parallel_parts.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/procedures/procedure_args.h"
#include "korvel/storage/read/edges/edge_ends.h"
#include "korvel/storage/read/nodes/live_node_ids.h"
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

// Edges per piece of a parallel edge scan: below it a thread costs more
// than it saves.
constexpr uint64_t kEdgesPerPiece = 65536;

constexpr algo::Position kUnresolved = ~algo::Position{0};

// One scanned edge as (src, dst, weight), its ends as positions
// (kUnresolved: not yet projected) and its weight 1.0 without one.
using ResolvedEdge = algo::GraphProjectionBuilder::Entry;

// The ids of an edge with an unresolved end; `at` is the edge's index in
// its piece.
struct MissingEnds {
  size_t at;
  NodeId src;
  NodeId dst;
};

struct ResolvedPiece {
  std::vector<ResolvedEdge> entries;
  std::vector<MissingEnds> missing;
  std::optional<StorageError> failure;
};

// Scans one piece and looks its ends up in the builder, which no thread
// changes meanwhile; with `drop_unresolved` an edge with an end not
// projected is left out at once. Ends wait in small batches whose slots are
// prefetched together: looked up one at a time, every lookup waited on
// memory.
ResolvedPiece resolve_piece(const read::EdgeEndsPieces& pieces, size_t piece,
                            const algo::GraphProjectionBuilder& builder, bool drop_unresolved) {
  ResolvedPiece out;
  struct Pending {
    NodeId src;
    NodeId dst;
    double weight;
    uint64_t dst_hash;
  };
  constexpr size_t kBatch = 64;
  Pending batch[kBatch];
  size_t batched = 0;
  std::optional<std::pair<NodeId, algo::Position>> last_source;
  const auto flush = [&] {
    for (size_t i = 0; i < batched; ++i) {
      batch[i].dst_hash = algo::NodeIndex::hash_of(batch[i].dst);
      builder.prefetch_hash(batch[i].dst_hash);
    }
    for (size_t i = 0; i < batched; ++i) {
      const Pending& e = batch[i];
      algo::Position src;
      if (last_source && algo::same_id(last_source->first, e.src)) {
        src = last_source->second;
      } else {
        src = builder.find(e.src).value_or(kUnresolved);
        last_source.emplace(e.src, src);
      }
      const algo::Position dst = builder.find(e.dst, e.dst_hash).value_or(kUnresolved);
      if (src == kUnresolved || dst == kUnresolved) {
        if (drop_unresolved) continue;
        out.missing.push_back({out.entries.size(), e.src, e.dst});
      }
      out.entries.push_back(ResolvedEdge{src, dst, e.weight});
    }
    batched = 0;
  };
  auto scanned = pieces.visit(piece, [&](const NodeId& src, const NodeId& dst, const PropertyValue* weight) {
    batch[batched++] = Pending{src, dst, algo::edge_weight_value(weight).value_or(1.0), 0};
    if (batched == kBatch) flush();
  });
  flush();
  if (!scanned) out.failure = std::move(scanned).error();
  return out;
}

}  // namespace

Result<algo::GraphProjection, QueryError> load_graph_projection(const ExecContext& ctx,
                                                                const ProjectionOptions& options,
                                                                bool with_weights, size_t pieces) {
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
    builder.add_distinct_nodes(liveness->live);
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
    // A type named twice is projected once, as a label named twice is:
    // its edges would otherwise count twice in every algorithm.
    scan.clear();
    for (const std::string& type : *options.edge_types)
      if (std::find(scan.begin(), scan.end(), type) == scan.end()) scan.push_back(type);
  }
  const auto is_deleted = [&](const NodeId& id) {
    return std::binary_search(deleted.begin(), deleted.end(), id);
  };
  const std::optional<std::string_view> weight_property =
      with_weights ? std::optional<std::string_view>("weight") : std::nullopt;
  for (const std::string& type : scan) {
    const read::EdgeEndsPieces split = KORVEL_TRY(read::split_edge_ends(
        ctx.snapshot, type, weight_property, ctx.read,
        pieces != 0 ? pieces : parts_for(UINT64_MAX, 1), pieces != 0 ? 1 : kEdgesPerPiece));
    // Each piece resolves its ends against the nodes projected so far on a
    // thread of its own; only ends not yet projected wait for the pass in
    // scan order below, which adds them exactly as a serial load would.
    std::vector<ResolvedPiece> resolved(split.size());
    run_parts(split.size(), [&](size_t piece) {
      resolved[piece] = resolve_piece(split, piece, builder, filter_endpoints);
    });
    for (ResolvedPiece& piece : resolved) {
      if (piece.failure) return unexpected(QueryError(std::move(*piece.failure)));
    }
    // Ends not yet projected, in scan order: each joins (or drops its edge)
    // exactly as in a serial load. A dropped edge keeps no position.
    for (ResolvedPiece& piece : resolved) {
      for (const MissingEnds& m : piece.missing) {
        ResolvedEdge& e = piece.entries[m.at];
        // A deleted end drops the edge; any other end joins.
        if ((e.from == kUnresolved && is_deleted(m.src)) || (e.to == kUnresolved && is_deleted(m.dst))) {
          e.from = kUnresolved;
          e.to = kUnresolved;
          continue;
        }
        if (options.direction == algo::ProjectionDirection::Reverse) {
          if (e.to == kUnresolved) e.to = algo::projection_add_node(builder, m.dst);
          if (e.from == kUnresolved) e.from = algo::projection_add_node(builder, m.src);
        } else {
          if (e.from == kUnresolved) e.from = algo::projection_add_node(builder, m.src);
          if (e.to == kUnresolved) e.to = algo::projection_add_node(builder, m.dst);
        }
      }
    }
    // Each piece's edges become its entries in the direction asked.
    run_parts(resolved.size(), [&](size_t p) {
      ResolvedPiece& piece = resolved[p];
      std::vector<ResolvedEdge>& edges = piece.entries;
      if (!piece.missing.empty()) {
        std::erase_if(edges, [](const ResolvedEdge& e) { return e.from == kUnresolved; });
      }
      switch (options.direction) {
        case algo::ProjectionDirection::Natural:
          break;
        case algo::ProjectionDirection::Reverse:
          for (ResolvedEdge& e : edges) std::swap(e.from, e.to);
          break;
        case algo::ProjectionDirection::Undirected: {
          std::vector<ResolvedEdge> both;
          both.reserve(edges.size() * 2);
          for (const ResolvedEdge& e : edges) {
            both.push_back(e);
            if (e.from != e.to) both.push_back({e.to, e.from, e.weight});
          }
          edges = std::move(both);
          break;
        }
      }
    });
    for (ResolvedPiece& piece : resolved) builder.add_entries(std::move(piece.entries));
  }
  return std::move(builder).build();
}

}  // namespace korvel::walker
