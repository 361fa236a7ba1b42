#include "korvel/storage/compact/search_rebuild.h"

#include "korvel/core/rfc3339.h"
#include "korvel/storage/compact/cpu_task.h"
#include "korvel/storage/compact/search_index_staleness.h"
#include "korvel/storage/flush/upload.h"

namespace korvel::compact {

namespace {

std::vector<Uuid> old_objects(const Manifest& basis, SstKind kind, const std::string& name) {
  std::vector<Uuid> out;
  for (const SstDescriptor& d : basis.ssts) {
    if (d.kind == kind && d.scope == name) out.push_back(d.id);
  }
  return out;
}

SstDescriptor index_descriptor(const Uuid& id, SstKind kind, const std::string& name, uint32_t level,
                               const std::string& file, uint64_t size, uint64_t lsn_bound) {
  SstDescriptor d;
  d.id = id;
  d.kind = kind;
  d.scope = name;
  d.level = level;
  d.path = sst_descriptor_path(level, file);
  d.created_at = UtcInstant::now();
  d.size_bytes = size;
  d.max_lsn = lsn_bound;
  return d;
}

}  // namespace

Result<GroupRewrite, StorageError> rebuild_search_indexes(Runtime& runtime, const StoreHandle& store,
                                                          const Manifest& basis,
                                                          std::vector<VectorIndexGather> vectors,
                                                          std::vector<TextIndexGather> texts,
                                                          uint32_t level, uint64_t lsn_bound) {
  GroupRewrite out;
  out.rebuilt_search_indexes = true;
  std::vector<std::pair<SstKind, std::string>> rebuilt;
  for (VectorIndexGather& g : vectors) {
    const std::string name = g.descriptor.name;
    auto built = KORVEL_TRY((run_cpu(
        runtime, [g = std::move(g)]() mutable {
          return VectorGraph::build(std::move(g.descriptor), std::move(g.vectors), std::move(g.filters));
        })));
    if (built) {
      const Uuid id = sst_file::new_object_id();
      const std::string file = sst_file::vector_graph(id, name);
      KORVEL_TRY(flush::upload_parts(*store.store, store.paths.sst_object(level, file), flush::PutPayload{{built->bytes}}));
      SstDescriptor d = index_descriptor(id, SstKind::VectorGraph, name, level, file, built->bytes.size(), lsn_bound);
      d.row_count = built->point_count;
      d.min_key = built->min_node_id.bytes;
      d.max_key = built->max_node_id.bytes;
      d.kind_specific.v = built->stats();
      out.new_ssts.push_back(std::move(d));
    }
    for (const Uuid& old : old_objects(basis, SstKind::VectorGraph, name)) out.removed_sst_ids.push_back(old);
    rebuilt.emplace_back(SstKind::VectorGraph, name);
  }
  for (TextIndexGather& g : texts) {
    const std::string name = g.descriptor.name;
    auto built = KORVEL_TRY((run_cpu(
        runtime, [docs = std::move(g.documents)]() { return TextIndex::build(docs); })));
    if (built) {
      const Uuid id = sst_file::new_object_id();
      const std::string file = sst_file::text_index(id, name);
      KORVEL_TRY(flush::upload_parts(*store.store, store.paths.sst_object(level, file), flush::PutPayload{{built->object}}));
      SstDescriptor d = index_descriptor(id, SstKind::TextIndex, name, level, file, built->object.size(), lsn_bound);
      d.row_count = built->doc_count;
      d.min_key = built->min_key.bytes;
      d.max_key = built->max_key.bytes;
      d.kind_specific.v = TextIndexStats{built->doc_count, built->term_count, built->total_len};
      out.new_ssts.push_back(std::move(d));
    }
    for (const Uuid& old : old_objects(basis, SstKind::TextIndex, name)) out.removed_sst_ids.push_back(old);
    rebuilt.emplace_back(SstKind::TextIndex, name);
  }
  auto was_rebuilt = [&](SstKind k, const std::string& n) {
    for (const auto& [kind, name] : rebuilt) {
      if (kind == k && name == n) return true;
    }
    return false;
  };
  for (const VectorIndexDescriptor& v : basis.vector_indexes) {
    if (!was_rebuilt(SstKind::VectorGraph, v.name)) continue;
    out.search_index_builds.push_back(
        {SstKind::VectorGraph, v.name, vector_index_catalog_signature(v, basis.schema), lsn_bound});
  }
  for (const TextIndexDescriptor& t : basis.text_indexes) {
    if (!was_rebuilt(SstKind::TextIndex, t.name)) continue;
    out.search_index_builds.push_back({SstKind::TextIndex, t.name, text_index_catalog_signature(t), lsn_bound});
  }
  return out;
}

}  // namespace korvel::compact
