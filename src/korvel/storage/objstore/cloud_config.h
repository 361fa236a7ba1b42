// Settings of the cloud object stores as a store URI gives them. The builder
// starts from the process environment (credentials, region, endpoints) and
// then applies these on top.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "korvel/storage/objstore/object_store.h"

namespace korvel {

struct S3StoreConfig {
  std::string bucket;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  bool allow_http = false;
  friend bool operator==(const S3StoreConfig&, const S3StoreConfig&) = default;
};

struct GcsStoreConfig {
  std::string bucket;
  std::optional<std::string> service_account;  // path of a credentials file
  friend bool operator==(const GcsStoreConfig&, const GcsStoreConfig&) = default;
};

struct AzureStoreConfig {
  std::string account;
  std::string container;
  std::optional<std::string> endpoint;
  bool allow_http = false;
  bool use_emulator = false;
  friend bool operator==(const AzureStoreConfig&, const AzureStoreConfig&) = default;
};

using CloudStoreConfig = std::variant<S3StoreConfig, GcsStoreConfig, AzureStoreConfig>;

// Builds the cloud store that `config` names.
StoreResult<ObjectStorePtr> open_cloud_store(const CloudStoreConfig& config);

}  // namespace korvel
