#include "korvel/storage/compact/prepare.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

#include "korvel/core/parallel_parts.h"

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

// Group rewrites run at the same time. Each holds its inputs mapped and its
// outputs in spill buffers, and one rewrite is mostly one thread, so a few
// at once keep the cores busy without stacking up memory.
constexpr size_t kGroupsAtOnce = 4;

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

  // Every group's rewrite is planned first and then run beside the others,
  // a few at a time: they share no input or output. Their results are
  // taken in plan order, so the prepared compaction and the first error
  // reported are those of one rewrite after the other.
  std::deque<CompactionPick> picks;
  std::vector<std::function<Result<GroupRewrite, StorageError>()>> rewrites;
  size_t node_rewrites = 0;  // the first rewrites planned
  for (SstKind kind : {SstKind::Nodes, SstKind::EdgesFwd, SstKind::EdgesInv}) {
    for (const CompactionGroup& g : groups) {
      if (g.kind != kind) continue;
      if (kind != SstKind::Nodes) {
        auto pick = pick_edges(g.members, base, ratio, edge_point_cut_charge(kind == SstKind::EdgesInv),
                               edge_output_cut_bytes(kind == SstKind::EdgesInv));
        if (!pick) continue;
        const CompactionPick* p = &picks.emplace_back(std::move(*pick));
        rewrites.push_back([&runtime, &store, &basis, &g, p, kind, stop] {
          return rewrite_edges(runtime, store, basis.schema, g.scope, *p, kind == SstKind::EdgesInv, stop);
        });
        continue;
      }
      const LabelDef label = scope_label(basis.schema, g.scope);
      const std::vector<PropertyDefRepr> defs = group_property_defs(basis.schema, g.scope);
      auto pick = plan(g.members, base, ratio, defs, force);
      if (!pick) continue;
      const CompactionPick* p = &picks.emplace_back(std::move(*pick));
      if (p->inputs.size() == 1 && !has_current_locator(*p->inputs[0]) &&
          !sst_needs_index_upgrade(*p->inputs[0], defs) && !force) {
        rewrites.push_back([&runtime, &store, label, p] { return rebuild_locator(runtime, store, label, *p->inputs[0]); });
        continue;
      }
      NodeRewriteSpec spec;
      spec.scope = g.scope;
      spec.label = label;
      spec.defs = defs;
      spec.pick = p;
      spec.drop_tombstones = node_scopes <= 1 && p->is_bottom;
      spec.rebuild_indexes = spec.drop_tombstones && force;
      // A group that needs no rewrite of its own, picked only because its
      // search indexes are stale, is read for their builds and left as it is.
      spec.keep_nodes = spec.rebuild_indexes && !plan(g.members, base, ratio, defs, false);
      spec.stop = stop;
      rewrites.push_back([&runtime, &store, &basis, spec] { return rewrite_nodes(runtime, store, basis, spec); });
    }
    if (kind == SstKind::Nodes) node_rewrites = rewrites.size();
  }

  std::vector<Result<GroupRewrite, StorageError>> results;
  results.reserve(rewrites.size());
  for (size_t i = 0; i < rewrites.size(); ++i) results.emplace_back(unexpected(StorageError::invariant(kPassCancelled)));
  // Node rewrites (planned first) run before the edge rewrites, not beside
  // them: a large node merge is itself cut into ranges that fill the cores,
  // and their memory would add up with the edge merges'.
  for (size_t first = 0; first < rewrites.size();) {
    if (stop.stop_requested()) return unexpected(StorageError::invariant(kPassCancelled));
    const size_t end = first < node_rewrites ? node_rewrites : rewrites.size();
    const size_t count = std::min(kGroupsAtOnce, end - first);
    run_parts(count, [&](size_t k) {
      if (stop.stop_requested()) return;
      results[first + k] = rewrites[first + k]();
    });
    // A failed rewrite ends the pass before later groups start.
    for (size_t k = 0; k < count; ++k) {
      if (!results[first + k]) return unexpected(std::move(results[first + k]).error());
    }
    first += count;
  }
  PreparedCompaction out;
  for (Result<GroupRewrite, StorageError>& r : results) append(out, std::move(*r));
  out.schema = basis.schema;
  out.vector_indexes = basis.vector_indexes;
  out.text_indexes = basis.text_indexes;
  out.basis_version = basis.version;
  return out;
}

}  // namespace korvel::compact
