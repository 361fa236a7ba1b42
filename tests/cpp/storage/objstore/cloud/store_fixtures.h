// Stores over a scripted transport, shared by the request mapping tests and
// their randomised test.
#pragma once

#include <memory>
#include <string>

#include "korvel/storage/objstore/cloud/azure_store.h"
#include "korvel/storage/objstore/cloud/gcs_store.h"
#include "korvel/storage/objstore/cloud/s3_store.h"
#include "storage/objstore/cloud/scripted_transport.h"

namespace korvel::cloud {
namespace {

using testing::ScriptedTransport;

constexpr const char* kSecret = "s3cr3t-access-key-0123456789";

struct S3Fixture {
  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  ObjectStorePtr store;
  S3Fixture() {
    S3StoreConfig c;
    c.bucket = "bkt";
    c.prefix = "/pre/";
    c.endpoint = "http://127.0.0.1:9000";
    c.allow_http = true;
    c.credentials = {"AKID", kSecret, ""};
    c.options.retry = testing::no_wait_retry();
    store = *make_s3_store(c, t);
  }
};

struct GcsFixture {
  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  ObjectStorePtr store;
  explicit GcsFixture(std::string token = "") {
    GcsStoreConfig c;
    c.bucket = "bkt";
    c.prefix = "pre";
    if (token.empty()) {
      c.endpoint = "localhost:4443";
      c.emulator = true;
    } else {
      c.bearer_token = token;
    }
    c.options.retry = testing::no_wait_retry();
    store = *make_gcs_store(c, t);
  }
};

struct AzureFixture {
  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  ObjectStorePtr store;
  AzureFixture() {
    AzureStoreConfig c;
    c.account = "devstoreaccount1";
    c.container = "ctr";
    c.use_emulator = true;
    c.options.retry = testing::no_wait_retry();
    store = *make_azure_store(c, t);
  }
};

// `seed` after one to six random inserts (from `alphabet`), deletions or cuts.
template <class Rng>
std::string mutated(const std::string& seed, const std::string& alphabet, Rng& rng) {
  std::string doc = seed;
  for (int e = 1 + static_cast<int>(rng() % 6); e > 0; --e) {
    const size_t at = rng() % (doc.size() + 1);
    switch (rng() % 3) {
      case 0: doc.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      case 1: if (at < doc.size()) doc.erase(at, 1 + rng() % 5); break;
      default: doc.resize(at); break;
    }
  }
  return doc;
}

}  // namespace
}  // namespace korvel::cloud
