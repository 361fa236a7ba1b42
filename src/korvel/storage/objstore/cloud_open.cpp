// Opens a cloud store: settings from the process environment first, then
// what the store URI says on top.
#include "korvel/core/overloaded.h"
#include "korvel/storage/objstore/cloud/cloud_config.h"
#include "korvel/storage/objstore/cloud_config.h"

namespace korvel {

namespace {

// A failure text from the cloud layer becomes a generic ObjectStoreError labelled with `store`; on
// success the pointer is moved out of `r`.
StoreResult<ObjectStorePtr> built(const char* store, Result<ObjectStorePtr, std::string> r) {
  if (!r) return unexpected(ObjectStoreError::generic(store, r.error()));
  return std::move(*r);
}

}  // namespace

StoreResult<ObjectStorePtr> open_cloud_store(const CloudStoreConfig& config) {
  return std::visit(
      Overloaded{
          [](const S3StoreConfig& uri) {
            // The environment fills `c` first, so what the URI sets wins. An optional that the URI
            // leaves empty keeps the environment's value, while the bucket is overwritten in every
            // case.
            auto c = cloud::S3StoreConfig::from_env();
            c.bucket = uri.bucket;
            if (uri.region) c.region = *uri.region;
            if (uri.endpoint) c.endpoint = *uri.endpoint;
            // The flag is only switched on here: false in the URI config leaves a true from the
            // environment in place.
            if (uri.allow_http) c.allow_http = true;
            return built("S3", cloud::make_s3_store(c));
          },
          [](const GcsStoreConfig& uri) {
            auto c = cloud::GcsStoreConfig::from_env();
            c.bucket = uri.bucket;
            if (uri.service_account) c.service_account = *uri.service_account;
            return built("GCS", cloud::make_gcs_store(c));
          },
          [](const AzureStoreConfig& uri) {
            auto c = cloud::AzureStoreConfig::from_env();
            c.account = uri.account;
            c.container = uri.container;
            if (uri.endpoint) c.endpoint = *uri.endpoint;
            if (uri.allow_http) c.allow_http = true;
            // As with allow_http, false here does not undo the environment's choice.
            if (uri.use_emulator) c.use_emulator = true;
            return built("MicrosoftAzure", cloud::make_azure_store(c));
          },
      },
      config);
}

}  // namespace korvel
