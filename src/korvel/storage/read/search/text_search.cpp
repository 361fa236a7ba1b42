// TextIndex::search: the trust checks that decide whether a stored full-text
// index may answer for a snapshot, its load through the search-index cache,
// and the BM25 ranking once it is trusted.
#include <algorithm>

#include "korvel/core/saturating.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/read/nodes/memtable_nodes.h"
#include "korvel/storage/read/search/search_sidecar.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/text/bm25.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel {

namespace {

constexpr std::string_view kIndexKind = "full-text";
constexpr uint64_t kMinWeight = 112;

// What a full-text index is charged, without its key: the term entries and
// document ids it holds, and its object only when that lives in the
// process (a mapped object stays in the page cache).
uint64_t text_index_charge(uint64_t docs, uint64_t terms, uint64_t resident_object_bytes) {
  return std::max(kMinWeight, sat_add(TextIndex::held_bytes_for(docs, terms), resident_object_bytes));
}

using IndexPtr = std::shared_ptr<const TextIndex>;

StorageError refuse(CacheSet& cache, const std::string& object_key, uint64_t required) {
  CacheStats::add(cache.stats().text_index_capacity_refusals);
  return StorageError::CacheCapacity{kIndexKind, object_key, required, cache.budgets().search_index};
}

Result<IndexPtr, StorageError> fetch_and_open(const Snapshot& snapshot, const SstDescriptor& d,
                                              const ReadContext* ctx, uint64_t* resident_bytes) {
  // An object with part digests is checked by its open: through its term
  // directory part by part as searches reach them, else in the open's own
  // pass over its bytes. Otherwise the open reads the term entries while the
  // fetch checks the digest.
  const std::optional<std::vector<uint64_t>>& parts = d.xxh3_parts;
  const std::optional<std::vector<uint64_t>>& directory = d.term_directory;
  std::optional<Result<TextIndex, StorageError>> opened;
  std::optional<read::SidecarObject> object = KORVEL_TRY(read::fetch_sidecar_object(
      snapshot, d, ctx, parts ? kTextIndexMagic : std::string_view(),
      [&](const Bytes& bytes, bool fetch_checks) {
        if (parts && directory)
          opened.emplace(TextIndex::open_directed(bytes, *parts, *directory, fetch_checks));
        else
          opened.emplace(fetch_checks ? TextIndex::open(bytes) : TextIndex::open_checked(bytes, *parts));
      }));
  if (!object) return IndexPtr();
  *resident_bytes = object->mapped ? 0 : object->bytes.size();
  // An object that does not decode is an unusable index rather than an
  // error; so is a posting list that breaks its rules, found when read.
  if (!opened || !*opened) return IndexPtr();
  return std::make_shared<const TextIndex>(std::move(**opened));
}

// The opened index, from the search-index cache when the snapshot has one;
// null when it is missing, undecodable or has no full-text statistics.
Result<IndexPtr, StorageError> load_text_index(const Snapshot& snapshot, const SstDescriptor& d,
                                               const ReadContext* ctx) {
  uint64_t resident_bytes = 0;
  CacheSet* cache = snapshot.cache_set().get();
  if (cache == nullptr) return fetch_and_open(snapshot, d, ctx, &resident_bytes);

  const std::string key = snapshot.cache_root().object_key(d.path);
  // An entry of another kind under the key is a miss.
  if (IndexPtr hit = cache->get_search_index<TextIndex>(key)) return hit;
  const auto* stats = std::get_if<TextIndexStats>(&d.kind_specific.v);
  if (stats == nullptr) return IndexPtr();
  const uint64_t budget = cache->budgets().search_index;
  // Refuse before fetching what the manifest already says cannot fit.
  const uint64_t estimate = sat_add(key.size(), text_index_charge(stats->doc_count, stats->term_count, 0));
  if (estimate > budget) {
    StorageError error = refuse(*cache, read::search_object_key(snapshot, d), estimate);
    const bool exists = KORVEL_TRY(read::sidecar_object_exists(snapshot, d, ctx));
    if (!exists) return IndexPtr();
    return unexpected(std::move(error));
  }

  IndexPtr index = KORVEL_TRY(fetch_and_open(snapshot, d, ctx, &resident_bytes));
  if (!index) return index;
  const uint64_t charge = text_index_charge(index->doc_count(), index->term_count(), resident_bytes);
  const uint64_t weight = sat_add(key.size(), charge);
  if (weight > budget) return unexpected(refuse(*cache, read::search_object_key(snapshot, d), weight));
  // Admission against retired SSTs, the insert and the key's tracking happen
  // under the cache set's bookkeeping lock; a key that is not admitted leaves
  // the index uncached but usable.
  cache->insert_search_index(key, index, charge);
  return index;
}

}  // namespace

Result<std::optional<std::vector<TextHit>>, StorageError> TextIndex::search(
    const Snapshot& snapshot, std::string_view name, std::string_view label,
    const TextQuery& query, std::optional<uint64_t> limit, const ReadContext* ctx) {
  using Hits = std::optional<std::vector<TextHit>>;
  const ManifestState& state = snapshot.manifest_state();
  const auto positions = read::find_by_id_and_name(*state.index, SstKind::TextIndex, name);
  if (!positions || positions->size() != 1) return Hits();
  if (read::search_index_stale(state, name, SstKind::TextIndex)) return Hits();

  // A memtable document of the label is one the object lacks; any other
  // memtable node only matters if the object holds an older version of it.
  const std::optional<uint32_t> label_id = snapshot.manifest().label_dict.id_of(label);
  std::vector<NodeId> memtable_ids;
  const bool trusted = KORVEL_TRY(read::walk_memtable_nodes(
      snapshot, [&](const NodeId& id, const MemValue& entry) -> Result<bool, StorageError> {
        if (entry.payload) {
          NodeWriteRecord record = KORVEL_TRY(NodeWriteRecord::from_json(*entry.payload));
          if (label_id && std::find(record.labels.begin(), record.labels.end(), *label_id) !=
                              record.labels.end()) {
            return false;
          }
        }
        memtable_ids.push_back(id);
        return true;
      }));
  if (!trusted) return Hits();

  const SstDescriptor& descriptor = snapshot.manifest().ssts[(*positions)[0]];
  const IndexPtr index = KORVEL_TRY(load_text_index(snapshot, descriptor, ctx));
  if (!index || index->damaged()) return Hits();
  for (const NodeId& id : memtable_ids) {
    if (index->contains_node(id)) return Hits();
  }
  auto hits = bm25::rank(*index, query, limit);
  // Parts checked on the way that failed void the answer read from them.
  if (!hits || index->damaged()) return Hits();
  return Hits(std::move(*hits));
}

}  // namespace korvel
