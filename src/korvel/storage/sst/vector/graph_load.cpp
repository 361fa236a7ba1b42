// VectorGraph::load: the search-index cache in front of fetch and decode.
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/sst/vector/graph.h"

namespace korvel {

namespace {

constexpr std::string_view kIndexKind = "vector";

StorageError refuse(CacheSet& cache, std::string object_key, uint64_t charge) {
  CacheStats::add(cache.stats().vector_index_capacity_refusals);
  return StorageError::CacheCapacity{kIndexKind, std::move(object_key), charge,
                                     cache.budgets().search_index};
}

// Whether the object is one searched in place, by its magic.
Result<bool, StorageError> in_place_object(const VectorGraphSource& source, const SstDescriptor& d) {
  if (!source.magic) return false;
  const std::optional<std::string> magic = KORVEL_TRY(source.magic(d));
  return magic && *magic == kInPlaceVectorGraphMagic;
}

}  // namespace

Result<std::shared_ptr<const VectorGraph>, StorageError> VectorGraph::load(
    const VectorGraphSource& source, const SstDescriptor& descriptor) {
  const std::string object_key = source.namespace_root + "/" + descriptor.path;
  CacheSet* cache = source.cache_set.get();
  std::string key;
  if (cache != nullptr) {
    key = source.cache_root ? source.cache_root->object_key(descriptor.path) : object_key;
    // An entry of another kind under the key is a miss.
    if (auto hit = cache->get_search_index<VectorGraph>(key)) return hit;
    const auto* stats = std::get_if<VectorGraphStats>(&descriptor.kind_specific.v);
    if (stats == nullptr) return nullptr;
    // Refuse before fetching what the manifest already says cannot fit,
    // unless the object is searched in place: its rows stay where they are.
    const uint64_t charge = vector_graph::charge(
        key.size(), vector_graph::estimate(stats->dim, stats->point_count, stats->r));
    if (charge > cache->budgets().search_index && !KORVEL_TRY(in_place_object(source, descriptor))) {
      StorageError error = refuse(*cache, object_key, charge);
      const bool exists = KORVEL_TRY(source.exists(descriptor));
      if (!exists) return nullptr;
      return unexpected(std::move(error));
    }
  }

  std::optional<VectorGraphSource::Fetched> fetched = KORVEL_TRY(source.fetch(descriptor));
  if (!fetched) return nullptr;
  const bool in_place = fetched->bytes.view().starts_with(kInPlaceVectorGraphMagic);
  auto decoded = in_place ? VectorGraph::open_in_place(std::move(fetched->bytes), fetched->mapped)
                          : VectorGraph::decode(fetched->bytes.span());
  // An object that does not decode is absent, never an error.
  if (!decoded) return nullptr;
  auto graph = std::make_shared<const VectorGraph>(std::move(*decoded));
  if (cache == nullptr) return graph;

  const uint64_t weight = graph->held_bytes();
  const uint64_t charge = vector_graph::charge(key.size(), weight);
  if (charge > cache->budgets().search_index) return unexpected(refuse(*cache, object_key, charge));
  // Admission against retired SSTs, the insert and the key's tracking happen
  // under the cache set's bookkeeping lock; a key that is not admitted leaves
  // the graph uncached but still returned.
  cache->insert_search_index(std::move(key), graph, std::max<uint64_t>(weight, 200));
  return graph;
}

}  // namespace korvel
