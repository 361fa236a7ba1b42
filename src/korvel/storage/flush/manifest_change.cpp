/*
 * Commits through ManifestStore and, after a failure other than fencing, reads the store back to
 * learn whether the change landed.
 */
#include "korvel/storage/flush/manifest_change.h"

#include "korvel/storage/manifest/manifest_doc.h"

namespace korvel::flush {

Result<ManifestState, StorageError> commit_manifest_change(const StoreHandle& store, Manifest next,
                                                           const WriterIdentity& identity,
                                                           const ManifestState& base) {
  ManifestStore ms(store);
  auto committed = ms.commit(next, identity, base);
  if (committed || committed.error().is<StorageError::Fenced>()) return committed;

  auto loaded = ms.load_current();
  // A matching version alone proves nothing, since another manifest could hold that number; the
  // contents must be equal too.
  if (loaded && loaded->pointer.version == next.version && loaded->manifest == next) {
    return std::move(*loaded);
  }
  // Not published: free the version's body key if it holds our bytes.
  auto pointer = store.store->head(store.paths.manifest_pointer(next.version));
  // Only a definite not-found allows the delete: after any other head error the pointer may exist
  // and need this body.
  if (!pointer && pointer.error().is_not_found()) {
    const std::string key = store.paths.manifest_body(next.version);
    auto body = store.store->get(key);
    auto mine = manifest::encode_manifest(next);
    if (body && mine && body->view() == *mine) (void)store.store->del(key);
  }
  return committed;
}

}  // namespace korvel::flush
