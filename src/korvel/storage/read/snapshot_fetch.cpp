// Whole-object reads of a snapshot through its cache set.
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel {

Result<Bytes, StorageError> Snapshot::fetch_sst_bytes(const std::string& path) const {
  // Cached under the store's identity too: two stores holding a namespace of
  // the same name never see each other's objects.
  const std::string cache_key = cache_root_.object_key(path);
  if (caches_) {
    if (std::optional<Bytes> hit = caches_->get_sst_bytes(cache_key)) return *hit;
  }
  auto body = store_->get(paths_.resolve_descriptor_path(path));
  if (!body) return unexpected(StorageError(std::move(body).error()));
  if (caches_) caches_->insert_sst_bytes(cache_key, *body);
  return std::move(*body);
}

Result<Bytes, StorageError> Snapshot::get_object_scoped(const SstDescriptor& descriptor,
                                                        const ReadContext* ctx) const {
  if (ReadContext::check(ctx) != ReadContext::Status::Ok) {
    return unexpected(StorageError(StorageError::Timeout{}));
  }
  return fetch_sst_bytes(descriptor.path);
}

}  // namespace korvel
