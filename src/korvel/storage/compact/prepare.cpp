#include "korvel/storage/compact/prepare.h"

#include "korvel/storage/compact/edge_merge.h"
#include "korvel/storage/compact/group_rewrite.h"
#include "korvel/storage/compact/planning.h"
#include "korvel/storage/compact/run_pass.h"

namespace korvel::compact {

namespace {

void append(PreparedCompaction& out, GroupRewrite r) {
  for (SstDescriptor& d : r.new_ssts) out.new_ssts.push_back(std::move(d));
  for (const Uuid& id : r.removed_sst_ids) out.removed_sst_ids.push_back(id);
  out.bloom_sidecars_written += r.bloom_sidecars_written;
  if (r.rebuilt_search_indexes) out.search_index_builds = std::move(r.search_index_builds);
}

LabelDef scope_label(const Schema& schema, const std::string& scope) {
  auto it = schema.labels.find(scope);
  if (it != schema.labels.end()) return it->second;
  return LabelDef{scope, {}};
}

bool has_current_locator(const SstDescriptor& d) {
  return d.node_locator && d.node_locator->path.size() >= 6 &&
         d.node_locator->path.compare(d.node_locator->path.size() - 6, 6, ".nloc2") == 0;
}

}  // namespace

bool has_work(const Manifest& basis, uint64_t base, uint64_t ratio) {
  const bool force = force_flag(basis);
  for (const CompactionGroup& g : compaction_groups(basis)) {
    if (g.kind == SstKind::Nodes) {
      if (plan(g.members, base, ratio, group_property_defs(basis.schema, g.scope), force)) return true;
    } else if (pick_edges(g.members, base, ratio, edge_point_cut_charge(g.kind == SstKind::EdgesInv),
                          edge_output_cut_bytes(g.kind == SstKind::EdgesInv))) {
      return true;
    }
  }
  return false;
}

Result<PreparedCompaction, StorageError> prepare(Runtime& runtime, const Manifest& basis,
                                                 uint64_t session_epoch, const StoreHandle& store,
                                                 uint64_t base, uint64_t ratio, std::stop_token stop) {
  if (basis.epoch > session_epoch) {
    return unexpected(StorageError(StorageError::Fenced{session_epoch, basis.epoch}));
  }
  const std::vector<CompactionGroup> groups = compaction_groups(basis);
  size_t node_scopes = 0;
  for (const CompactionGroup& g : groups) node_scopes += g.kind == SstKind::Nodes;
  const bool force = force_flag(basis);

  PreparedCompaction out;
  for (SstKind kind : {SstKind::Nodes, SstKind::EdgesFwd, SstKind::EdgesInv}) {
    for (const CompactionGroup& g : groups) {
      if (g.kind != kind) continue;
      if (stop.stop_requested()) return unexpected(StorageError::invariant(kPassCancelled));
      if (kind != SstKind::Nodes) {
        auto pick = pick_edges(g.members, base, ratio, edge_point_cut_charge(kind == SstKind::EdgesInv),
                               edge_output_cut_bytes(kind == SstKind::EdgesInv));
        if (!pick) continue;
        append(out, KORVEL_TRY(rewrite_edges(runtime, store, basis.schema, g.scope, *pick,
                                             kind == SstKind::EdgesInv, stop)));
        continue;
      }
      const LabelDef label = scope_label(basis.schema, g.scope);
      const std::vector<PropertyDefRepr> defs = group_property_defs(basis.schema, g.scope);
      auto pick = plan(g.members, base, ratio, defs, force);
      if (!pick) continue;
      if (pick->inputs.size() == 1 && !has_current_locator(*pick->inputs[0]) &&
          !sst_needs_index_upgrade(*pick->inputs[0], defs) && !force) {
        append(out, KORVEL_TRY(rebuild_locator(runtime, store, label, *pick->inputs[0])));
        continue;
      }
      NodeRewriteSpec spec;
      spec.scope = g.scope;
      spec.label = label;
      spec.defs = defs;
      spec.pick = &*pick;
      spec.drop_tombstones = node_scopes <= 1 && pick->is_bottom;
      spec.rebuild_indexes = spec.drop_tombstones && force;
      // A group that needs no rewrite of its own, picked only because its
      // search indexes are stale, is read for their builds and left as it is.
      spec.keep_nodes = spec.rebuild_indexes && !plan(g.members, base, ratio, defs, false);
      spec.stop = stop;
      append(out, KORVEL_TRY(rewrite_nodes(runtime, store, basis, spec)));
    }
  }
  out.schema = basis.schema;
  out.vector_indexes = basis.vector_indexes;
  out.text_indexes = basis.text_indexes;
  out.basis_version = basis.version;
  return out;
}

}  // namespace korvel::compact
