// Builds without cloud backends: opening a cloud store fails cleanly.
#include "korvel/storage/cloud_config.h"

namespace korvel {

StoreResult<ObjectStorePtr> open_cloud_store(const CloudStoreConfig& config) {
  struct Names {
    const char* store;
    const char* scheme;
  };
  static constexpr Names kNames[] = {{"S3", "s3"}, {"GCS", "gs"}, {"MicrosoftAzure", "az"}};
  const Names& n = kNames[config.index()];
  return unexpected(ObjectStoreError::generic(
      n.store, std::string("the ") + n.scheme + ":// backend is not available in this build"));
}

}  // namespace korvel
