#include "korvel/storage/compact/download.h"

#include "korvel/core/str_cat.h"

namespace korvel::compact {

Result<Bytes, StorageError> download_input(const StoreHandle& store, const SstDescriptor& input) {
  auto body = store.store->get(store.paths.resolve_descriptor_path(input.path));
  if (!body) return unexpected(StorageError(std::move(body).error()));
  if (body->size() != input.size_bytes) {
    return unexpected(StorageError::corrupted(
        input.path, str_cat("SST object size ", body->size(), " disagrees with manifest size ", input.size_bytes)));
  }
  if (body->empty()) return unexpected(StorageError::corrupted(input.path, "SST body is empty"));
  return std::move(*body);
}

}  // namespace korvel::compact
