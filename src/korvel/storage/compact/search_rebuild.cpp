#include "korvel/storage/compact/search_rebuild.h"

#include <type_traits>
#include <utility>

#include "korvel/core/hash.h"
#include "korvel/core/part_digests.h"
#include "korvel/core/release_memory.h"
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

// Index objects are read whole, so digests of the bytes let a search refuse
// a damaged object before decoding it: the whole object's for readers that
// know only that one, and its parts' for a check spread over threads.
SstDescriptor index_descriptor(const Uuid& id, SstKind kind, const std::string& name, uint32_t level,
                               const std::string& file, const Bytes& object, uint64_t lsn_bound) {
  SstDescriptor d;
  d.id = id;
  d.kind = kind;
  d.scope = name;
  d.level = level;
  d.path = sst_descriptor_path(level, file);
  d.created_at = UtcInstant::now();
  d.size_bytes = object.size();
  d.xxh3 = xxh3_64(object.span());
  d.xxh3_parts = xxh3_parts(object.span());
  d.max_lsn = lsn_bound;
  return d;
}

// Runs one build on the blocking pool. The outer error is the task's own
// (it fails the pass); the value is the build's outcome, error included.
template <class Build>
auto run_build(Runtime& runtime, Build build) {
  using Outcome = std::invoke_result_t<Build&>;
  return run_cpu(runtime, [build = std::move(build)]() mutable -> Result<Outcome, StorageError> {
    return Result<Outcome, StorageError>(std::in_place, build());
  });
}

}  // namespace

const SearchIndexBuilders& standard_search_index_builders() {
  static const SearchIndexBuilders builders{
      [](VectorIndexGather g) {
        return VectorGraph::build(std::move(g.descriptor), std::move(g.vectors), std::move(g.filters));
      },
      [](std::vector<TextDocument> docs) { return TextIndex::build(docs); }};
  return builders;
}

Result<GroupRewrite, StorageError> rebuild_search_indexes(Runtime& runtime, const StoreHandle& store,
                                                          const Manifest& basis,
                                                          std::vector<VectorIndexGather> vectors,
                                                          std::vector<TextIndexGather> texts,
                                                          uint32_t level, uint64_t lsn_bound,
                                                          const SearchIndexBuilders& builders) {
  GroupRewrite out;
  out.rebuilt_search_indexes = true;
  std::vector<std::pair<SstKind, std::string>> rebuilt;
  // A build error is dropped: the index loses its objects as when there is
  // nothing to index, and searches scan until a later build succeeds.
  for (VectorIndexGather& g : vectors) {
    const std::string name = g.descriptor.name;
    rebuilt.emplace_back(SstKind::VectorGraph, name);
    auto built = KORVEL_TRY(run_build(
        runtime, [&builders, g = std::move(g)]() mutable { return builders.vector(std::move(g)); }));
    if (built && *built) {
      const BuiltVectorGraph& b = **built;
      const Uuid id = sst_file::new_object_id();
      const std::string file = sst_file::vector_graph(id, name);
      KORVEL_TRY(flush::upload_parts(*store.store, store.paths.sst_object(level, file), flush::PutPayload{{b.bytes}}));
      SstDescriptor d = index_descriptor(id, SstKind::VectorGraph, name, level, file, b.bytes, lsn_bound);
      d.row_count = b.point_count;
      d.min_key = b.min_node_id.bytes;
      d.max_key = b.max_node_id.bytes;
      d.kind_specific.v = b.stats();
      out.new_ssts.push_back(std::move(d));
    }
    for (const Uuid& old : old_objects(basis, SstKind::VectorGraph, name)) out.removed_sst_ids.push_back(old);
  }
  for (TextIndexGather& g : texts) {
    const std::string name = g.descriptor.name;
    rebuilt.emplace_back(SstKind::TextIndex, name);
    auto built = KORVEL_TRY(run_build(runtime, [&builders, docs = std::move(g.documents)]() mutable {
      return builders.text(std::move(docs));
    }));
    if (built && *built) {
      const BuiltTextIndex& b = **built;
      const Uuid id = sst_file::new_object_id();
      const std::string file = sst_file::text_index(id, name);
      KORVEL_TRY(flush::upload_parts(*store.store, store.paths.sst_object(level, file), flush::PutPayload{{b.object}}));
      SstDescriptor d = index_descriptor(id, SstKind::TextIndex, name, level, file, b.object, lsn_bound);
      d.row_count = b.doc_count;
      d.min_key = b.min_key.bytes;
      d.max_key = b.max_key.bytes;
      d.kind_specific.v = TextIndexStats{b.doc_count, b.term_count, b.total_len};
      // Lets a first search walk only the entries around its terms.
      if (auto opened = TextIndex::open(b.object))
        d.term_directory = opened->term_directory(d.xxh3_parts->size());
      out.new_ssts.push_back(std::move(d));
    }
    for (const Uuid& old : old_objects(basis, SstKind::TextIndex, name)) out.removed_sst_ids.push_back(old);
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
  // The gathers and builds freed millions of small blocks from several
  // threads' arenas; merged now, they do not slow the first search.
  release_free_memory();
  return out;
}

}  // namespace korvel::compact
