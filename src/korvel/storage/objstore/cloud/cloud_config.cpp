/*
 * Builds the S3, GCS and Azure settings from a lookup function, so the values can come from the
 * process environment or from a caller's own source. Each from_env starts with the struct's
 * defaults and overwrites a text field only when first_of finds a value for it.
 */
#include "korvel/storage/objstore/cloud/cloud_config.h"

#include "korvel/storage/objstore/cloud/ascii_text.h"

namespace korvel::cloud {
namespace {

// The order of names is their precedence, and a variable set to an empty text counts as unset.
// With AWS_REGION empty and AWS_DEFAULT_REGION "eu-west-1", the result is "eu-west-1".
std::optional<std::string> first_of(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    auto v = env(n);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

EnvLookup process_env() { return env::process(); }

bool env_flag(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v) return false;
  const std::string s = ascii_lower(*v);
  return s == "1" || s == "true" || s == "yes";
}

S3StoreConfig S3StoreConfig::from_env(const EnvLookup& env) {
  S3StoreConfig c;
  if (auto v = first_of(env, {"AWS_ACCESS_KEY_ID"})) c.credentials.access_key_id = *v;
  if (auto v = first_of(env, {"AWS_SECRET_ACCESS_KEY"})) c.credentials.secret_access_key = *v;
  if (auto v = first_of(env, {"AWS_SESSION_TOKEN"})) c.credentials.session_token = *v;
  // Without a match the region stays at the struct's "us-east-1".
  if (auto v = first_of(env, {"AWS_REGION", "AWS_DEFAULT_REGION"})) c.region = *v;
  if (auto v = first_of(env, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "AWS_ENDPOINT"})) c.endpoint = *v;
  c.allow_http = env_flag(env, "AWS_ALLOW_HTTP");
  return c;
}

GcsStoreConfig GcsStoreConfig::from_env(const EnvLookup& env) {
  GcsStoreConfig c;
  if (auto v = first_of(env, {"GOOGLE_SERVICE_ACCOUNT", "GOOGLE_SERVICE_ACCOUNT_PATH", "GOOGLE_APPLICATION_CREDENTIALS"}))
    c.service_account = *v;
  if (auto v = first_of(env, {"GOOGLE_OAUTH_ACCESS_TOKEN"})) c.bearer_token = *v;
  // The address and the flag are set together, so an endpoint applied later from elsewhere does
  // not by itself turn on emulator mode.
  if (auto v = first_of(env, {"STORAGE_EMULATOR_HOST"})) {
    c.endpoint = *v;
    c.emulator = true;
  }
  return c;
}

AzureStoreConfig AzureStoreConfig::from_env(const EnvLookup& env) {
  AzureStoreConfig c;
  if (auto v = first_of(env, {"AZURE_STORAGE_ACCOUNT_NAME"})) c.account = *v;
  if (auto v = first_of(env, {"AZURE_STORAGE_ACCOUNT_KEY", "AZURE_STORAGE_ACCESS_KEY"})) c.access_key = *v;
  if (auto v = first_of(env, {"AZURE_STORAGE_ENDPOINT"})) c.endpoint = *v;
  if (auto v = first_of(env, {"AZURITE_BLOB_STORAGE_URL"})) c.emulator_url = *v;
  c.allow_http = env_flag(env, "AZURE_ALLOW_HTTP");
  c.use_emulator = env_flag(env, "AZURE_STORAGE_USE_EMULATOR");
  return c;
}

}  // namespace korvel::cloud
