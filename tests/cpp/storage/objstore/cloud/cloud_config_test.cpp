// Settings from the environment and the builders' checks: plain HTTP only
// when allowed, credentials present, the emulator key as a default only.
#include "korvel/storage/objstore/cloud/cloud_config.h"

#include <gtest/gtest.h>

#include <map>

#include "korvel/storage/objstore/cloud/azure_shared_key.h"
#include "korvel/storage/objstore/cloud/azure_store.h"
#include "korvel/storage/objstore/cloud/gcs_store.h"
#include "korvel/storage/objstore/cloud/s3_store.h"
#include "storage/objstore/cloud/scripted_transport.h"

namespace korvel::cloud {
namespace {

// The returned function owns its copy of the map, so it may outlive the argument, and a name not
// in the map reads as unset. Settings of the real process never reach these tests.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CloudConfig, S3SettingsFromTheEnvironment) {
  // Only AWS_DEFAULT_REGION is set here, so it supplies the region, and the upper-case "TRUE"
  // shows that the flag ignores case.
  auto c = S3StoreConfig::from_env(env_of({{"AWS_ACCESS_KEY_ID", "AKID"},
                                           {"AWS_SECRET_ACCESS_KEY", "secret"},
                                           {"AWS_SESSION_TOKEN", "tok"},
                                           {"AWS_DEFAULT_REGION", "eu-west-2"},
                                           {"AWS_ENDPOINT_URL", "http://127.0.0.1:9000"},
                                           {"AWS_ALLOW_HTTP", "TRUE"}}));
  EXPECT_EQ(c.credentials.access_key_id, "AKID");
  EXPECT_EQ(c.credentials.secret_access_key, "secret");
  EXPECT_EQ(c.credentials.session_token, "tok");
  EXPECT_EQ(c.region, "eu-west-2");
  EXPECT_EQ(c.endpoint, "http://127.0.0.1:9000");
  EXPECT_TRUE(c.allow_http);
  // With both region variables set, AWS_REGION wins; with neither, the region falls back to
  // us-east-1.
  auto d = S3StoreConfig::from_env(env_of({{"AWS_REGION", "us-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-2"}}));
  EXPECT_EQ(d.region, "us-west-1");
  EXPECT_FALSE(d.allow_http);
  EXPECT_EQ(S3StoreConfig::from_env(env_of({})).region, "us-east-1");
}

TEST(CloudConfig, GcsAndAzureSettingsFromTheEnvironment) {
  // STORAGE_EMULATOR_HOST does two things: it becomes the endpoint and turns emulator mode on.
  auto g = GcsStoreConfig::from_env(env_of({{"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"},
                                            {"STORAGE_EMULATOR_HOST", "localhost:9023"}}));
  EXPECT_EQ(g.service_account, "/k.json");
  EXPECT_EQ(g.endpoint, "localhost:9023");
  EXPECT_TRUE(g.emulator);
  EXPECT_EQ(GcsStoreConfig::from_env(env_of({{"GOOGLE_SERVICE_ACCOUNT", "/a"}, {"GOOGLE_APPLICATION_CREDENTIALS", "/b"}}))
                .service_account,
            "/a");

  // Here the switch is written "yes", so flags take more spellings than "true".
  auto a = AzureStoreConfig::from_env(env_of({{"AZURE_STORAGE_ACCOUNT_NAME", "acct"},
                                              {"AZURE_STORAGE_ACCESS_KEY", "a2V5"},
                                              {"AZURE_STORAGE_USE_EMULATOR", "yes"},
                                              {"AZURITE_BLOB_STORAGE_URL", "http://127.0.0.1:1234"}}));
  EXPECT_EQ(a.account, "acct");
  EXPECT_EQ(a.access_key, "a2V5");
  EXPECT_TRUE(a.use_emulator);
  EXPECT_EQ(a.emulator_url, "http://127.0.0.1:1234");
  // The emulator's key and address are filled in even while use_emulator is off, so turning it on
  // later needs no other setting.
  auto plain = AzureStoreConfig::from_env(env_of({}));
  EXPECT_EQ(plain.emulator_key, kAzuriteAccountKey);
  EXPECT_EQ(plain.emulator_url, "http://127.0.0.1:10000");
  EXPECT_FALSE(plain.use_emulator);
}

// Each config is changed step by step and carries its state forward, so the order of the steps
// matters. Where several settings are wrong at once, the expected message also fixes which check
// comes first.
TEST(CloudConfig, BuildersRefuseUnsafeOrIncompleteSettings) {
  auto t = std::make_shared<testing::ScriptedTransport>();
  S3StoreConfig s3;
  s3.bucket = "b";
  s3.credentials = {"AKID", "secret-value-123", ""};
  s3.endpoint = "http://127.0.0.1:9000";
  EXPECT_EQ(make_s3_store(s3, t).error(),
            "S3 endpoint 'http://127.0.0.1:9000' uses plain HTTP, which allow_http does not permit");
  s3.allow_http = true;
  EXPECT_TRUE(make_s3_store(s3, t).has_value());
  // allow_http is still on here, so it admits plain HTTP but no other scheme.
  s3.endpoint = "ftp://x";
  EXPECT_EQ(make_s3_store(s3, t).error(), "invalid S3 endpoint 'ftp://x'");
  s3.endpoint.clear();
  s3.credentials = {};
  EXPECT_EQ(make_s3_store(s3, t).error(), "missing AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  // Credentials are still empty at this point, so the bucket must be checked before them.
  s3.bucket.clear();
  EXPECT_EQ(make_s3_store(s3, t).error(), "S3 store needs a bucket name");

  GcsStoreConfig gcs;
  gcs.bucket = "b";
  EXPECT_EQ(make_gcs_store(gcs, t).error(),
            "missing GCS credentials: set service_account, GOOGLE_APPLICATION_CREDENTIALS or GOOGLE_OAUTH_ACCESS_TOKEN");
  // The key file is read while the store is built, so a wrong path fails here and not on the first
  // request.
  gcs.service_account = "/nonexistent/key.json";
  EXPECT_EQ(make_gcs_store(gcs, t).error(), "cannot read service account file '/nonexistent/key.json'");
  gcs.service_account.clear();
  gcs.bearer_token = "tok";
  // The token now satisfies the credentials check, which lets the endpoint check be reached. GCS
  // has no allow_http step here; the message leaves plain HTTP to the emulator alone.
  gcs.endpoint = "http://127.0.0.1:1";
  EXPECT_EQ(make_gcs_store(gcs, t).error(), "GCS endpoint 'http://127.0.0.1:1' uses plain HTTP; only the emulator may");
  gcs.multipart_chunk_size = 1000;
  // Clears the refused endpoint so that the chunk size is the one fault left: 1000 is not a
  // multiple of 262144.
  gcs.endpoint.clear();
  EXPECT_EQ(make_gcs_store(gcs, t).error(), "GCS multipart chunk size must be a positive multiple of 256 KiB");

  AzureStoreConfig az;
  az.account = "acct";
  az.container = "c";
  EXPECT_EQ(make_azure_store(az, t).error(), "missing Azure credentials: set AZURE_STORAGE_ACCOUNT_KEY");
  az.access_key = "a2V5";
  // The key is present now, so the plain HTTP endpoint is what stops the build until allow_http is
  // set.
  az.endpoint = "http://acct.example:10000";
  EXPECT_EQ(make_azure_store(az, t).error(),
            "Azure endpoint 'http://acct.example:10000' uses plain HTTP, which allow_http does not permit");
  az.allow_http = true;
  EXPECT_TRUE(make_azure_store(az, t).has_value());
  az.container.clear();
  EXPECT_EQ(make_azure_store(az, t).error(), "Azure store needs a container");
}

// The emulator key signs only when no key is configured.
TEST(CloudConfig, AzureEmulatorKeyIsADefaultThatTheEnvironmentOverrides) {
  for (const bool override_key : {false, true}) {
    auto t = std::make_shared<testing::ScriptedTransport>();
    // The override supplies only AZURE_STORAGE_ACCOUNT_KEY and leaves emulator_key at its default,
    // so the test shows which of the two the emulator store signs with.
    AzureStoreConfig c = AzureStoreConfig::from_env(
        env_of(override_key ? std::map<std::string, std::string>{{"AZURE_STORAGE_ACCOUNT_KEY", "b3RoZXIta2V5"}}
                            : std::map<std::string, std::string>{}));
    c.account = "devstoreaccount1";
    c.container = "ctr";
    c.use_emulator = true;
    c.options.retry = testing::no_wait_retry(0);
    auto store = make_azure_store(c, t);
    ASSERT_TRUE(store.has_value()) << store.error();
    // The reply is queued before the call that consumes it. A 404 is enough, since only the
    // request that was sent is examined and the result of head is ignored.
    t->answer(404);
    (void)(*store)->head("k");
    ASSERT_EQ(t->sent.size(), 1u);
    const HttpRequest& sent = t->sent[0];
    // Signs with the key that should have been used. The string to sign is rebuilt from the sent
    // request, including its own x-ms-date, so the comparison does not depend on the clock.
    auto expected = AzureSharedKeySigner::create("devstoreaccount1",
                                                 override_key ? std::string_view("b3RoZXIta2V5") : kAzuriteAccountKey);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(*sent.header("authorization"),
              "SharedKey devstoreaccount1:" + expected->signature(expected->string_to_sign(
                                                  sent, "/devstoreaccount1/ctr/k", {})))
        << (override_key ? "override" : "default");
  }
}

}  // namespace
}  // namespace korvel::cloud
