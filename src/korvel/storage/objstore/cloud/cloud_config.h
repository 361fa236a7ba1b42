// Settings of the S3, GCS and Azure Blob stores and their builders. Each
// config starts from the process environment (from_env) and the store URI's
// settings are applied on top before the builder runs. Configs hold the
// credentials they resolved; display texts and errors never show them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/env.h"
#include "korvel/core/result.h"
#include "korvel/storage/objstore/cloud/http_client.h"
#include "korvel/storage/objstore/cloud/retry_policy.h"
#include "korvel/storage/objstore/cloud/sigv4_signer.h"
#include "korvel/storage/objstore/object_store.h"

namespace korvel::cloud {

// Reads one environment variable; nullopt when unset.
using EnvLookup = env::Lookup;
EnvLookup process_env();

// Environment booleans: true for "1", "true" or "yes" (any case).
bool env_flag(const EnvLookup& env, std::string_view name);

// Settings every cloud store shares.
struct CloudClientOptions {
  uint32_t list_page_size = 1000;  // objects per listing request
  RetryPolicy retry;
  HttpTimeouts timeouts;
};

// Environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
// AWS_REGION (else AWS_DEFAULT_REGION), AWS_ENDPOINT_URL_S3 (else
// AWS_ENDPOINT_URL, else AWS_ENDPOINT), AWS_ALLOW_HTTP.
struct S3StoreConfig {
  std::string bucket;
  std::string prefix;  // keys live under prefix + "/"; empty: the bucket root
  std::string region = "us-east-1";
  // Empty: the AWS endpoint of the region, virtual-hosted style. Otherwise
  // requests go path-style to this base URL (S3-compatible services).
  std::string endpoint;
  bool allow_http = false;
  AwsCredentials credentials;
  // Parts smaller than this are gathered until they reach it (S3 refuses
  // non-final parts under 5 MiB).
  uint64_t multipart_part_size = 5ull << 20;
  CloudClientOptions options;

  static S3StoreConfig from_env(const EnvLookup& env = process_env());
};

// Environment: GOOGLE_SERVICE_ACCOUNT, GOOGLE_SERVICE_ACCOUNT_PATH or
// GOOGLE_APPLICATION_CREDENTIALS (a service-account JSON file),
// GOOGLE_OAUTH_ACCESS_TOKEN (a ready bearer token) and STORAGE_EMULATOR_HOST
// (the emulator's address; requests then carry no credentials).
struct GcsStoreConfig {
  std::string bucket;
  std::string prefix;
  std::string service_account;  // path of a service-account JSON file
  std::string bearer_token;
  std::string endpoint;  // empty: https://storage.googleapis.com
  bool emulator = false;  // endpoint came from STORAGE_EMULATOR_HOST
  // Resumable uploads send chunks of this size (a multiple of 256 KiB).
  uint64_t multipart_chunk_size = 8ull << 20;
  CloudClientOptions options;

  static GcsStoreConfig from_env(const EnvLookup& env = process_env());
};

// The storage emulator's fixed development account (Azurite).
inline constexpr std::string_view kAzuriteAccount = "devstoreaccount1";
inline constexpr std::string_view kAzuriteAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
inline constexpr std::string_view kAzuriteBlobUrl = "http://127.0.0.1:10000";

// Environment: AZURE_STORAGE_ACCOUNT_NAME, AZURE_STORAGE_ACCOUNT_KEY (else
// AZURE_STORAGE_ACCESS_KEY), AZURE_STORAGE_ENDPOINT, AZURE_ALLOW_HTTP,
// AZURE_STORAGE_USE_EMULATOR and AZURITE_BLOB_STORAGE_URL.
struct AzureStoreConfig {
  std::string account;
  std::string container;
  std::string prefix;
  // The blob service URL of the account, e.g. https://acct.blob.core.windows.net
  // or http://127.0.0.1:10000/devstoreaccount1. Empty: derived from account
  // (and from emulator_url when use_emulator).
  std::string endpoint;
  bool allow_http = false;
  bool use_emulator = false;
  std::string access_key;  // base64 account key; empty: the emulator default
  std::string emulator_url = std::string(kAzuriteBlobUrl);
  std::string emulator_key = std::string(kAzuriteAccountKey);
  CloudClientOptions options;

  static AzureStoreConfig from_env(const EnvLookup& env = process_env());
};

// Builders: check the settings, resolve credentials, and return the store.
// Errors are plain texts for the store opener to wrap.
Result<ObjectStorePtr, std::string> make_s3_store(const S3StoreConfig& config);
Result<ObjectStorePtr, std::string> make_gcs_store(const GcsStoreConfig& config);
Result<ObjectStorePtr, std::string> make_azure_store(const AzureStoreConfig& config);

}  // namespace korvel::cloud
