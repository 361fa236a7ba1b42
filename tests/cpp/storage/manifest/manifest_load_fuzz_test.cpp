// Random damage to the catalog objects of a namespace: loading and claiming
// it either succeed or fail with an error that names the damaged object.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "catalog_samples.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/objstore/memory_store.h"

namespace korvel {
namespace {

const NamespacePaths kPaths{"", "acme"};

// Versions 0 to 3, the later ones carrying the sample catalog.
std::map<std::string, std::string> pristine_objects() {
  auto store = std::make_shared<InMemoryObjectStore>();
  ManifestStore ms(store, kPaths);
  auto state = ms.bootstrap(Uuid::new_v7());
  EXPECT_TRUE(state);
  for (int i = 0; i < 3; ++i) {
    Manifest next = testing::sample_manifest();
    next.version = state->manifest.version + 1;
    next.epoch = 0;
    auto c = ms.commit(std::move(next), WriterIdentity{Uuid::new_v7(), 0}, *state);
    EXPECT_TRUE(c) << c.error().to_string();
    state = std::move(c);
  }
  std::map<std::string, std::string> out;
  auto listed = store->list(kPaths.root());
  EXPECT_TRUE(listed);
  for (const ObjectMeta& meta : *listed) {
    out[meta.location] = store->get(meta.location)->to_string();
  }
  return out;
}

TEST(ManifestLoadFuzz, DamagedCatalogObjectsAreNamed) {
  const std::map<std::string, std::string> pristine = pristine_objects();
  const std::string mirror = kPaths.object_path({"manifest", "current.json"});
  const std::vector<std::string> targets = {kPaths.manifest_body(3), kPaths.manifest_pointer(3), mirror,
                                            kPaths.manifest_body(2), kPaths.manifest_pointer(2)};
  ClaimRetryPolicy fast;
  fast.initial_backoff = std::chrono::microseconds(0);
  fast.max_backoff = std::chrono::microseconds(0);
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 400; ++round) {
    auto store = std::make_shared<InMemoryObjectStore>();
    for (const auto& [k, v] : pristine) ASSERT_TRUE(store->put(k, Bytes(v), PutMode::create()));
    const std::string& target = targets[rng() % targets.size()];
    std::string bytes = pristine.at(target);
    const int how = static_cast<int>(rng() % 4);
    switch (how) {
      case 0: bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8)); break;
      case 1: bytes.resize(rng() % bytes.size()); break;
      case 2: bytes = pristine.at(targets[rng() % targets.size()]); break;
      default: break;
    }
    if (how == 3) {
      ASSERT_TRUE(store->del(target));
    } else {
      ASSERT_TRUE(store->put(target, Bytes(bytes), PutMode::overwrite()));
    }
    ManifestStore ms(store, kPaths);
    ms.set_claim_retry_policy(fast);
    auto claimed = ms.reconcile_on_open();
    if (claimed) continue;
    const std::string text = claimed.error().to_string();
    SCOPED_TRACE("round " + std::to_string(round) + ", damage " + std::to_string(how) + " to " + target);
    if (text.find(target) != std::string::npos) continue;
    // A pointer whose body name was damaged into an older version's body:
    // the load blames the body it read and says which version the pointer
    // holds.
    EXPECT_TRUE(target == kPaths.manifest_pointer(3) &&
                text.find(" does not match pointer version 3") != std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace korvel
