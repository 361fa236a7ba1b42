// A namespace on a memory or local-directory store, seen through the
// fault-injecting store and the recording wrapper, with its ManifestStore.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../temp_dir.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/objstore/fault_store.h"
#include "korvel/storage/objstore/local.h"
#include "korvel/storage/objstore/memory_store.h"
#include "recording_store.h"

// Protocol logic that does not depend on the store runs on memory only:
// every durable put of the local store costs a flush to disk.
#define KORVEL_MEMORY_STORE_ONLY()                                            \
  if (GetParam() == ::korvel::testing::Backend::Local)                        \
  GTEST_SKIP() << "store-independent; covered on memory"

namespace korvel::testing {

enum class Backend { Memory, Local };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "Local";
}

class CatalogStoreTest : public ::testing::TestWithParam<Backend> {
 public:
  void SetUp() override {
    ObjectStorePtr& inner = inner_;
    if (GetParam() == Backend::Memory) {
      inner = std::make_shared<InMemoryObjectStore>();
    } else {
      auto local = LocalFileObjectStore::open(dir_.sub("root" + std::to_string(opened_++)));
      ASSERT_TRUE(local) << local.error().to_string();
      inner = *local;
    }
    faults_ = std::make_shared<FaultInjectingStore>(inner);
    recorder_ = std::make_shared<RecordingStore>(faults_);
    store_ = std::make_unique<ManifestStore>(recorder_, paths_);
    ClaimRetryPolicy fast;
    fast.initial_backoff = std::chrono::microseconds(0);
    fast.max_backoff = std::chrono::microseconds(0);
    store_->set_claim_retry_policy(fast);
  }

  // A second writer on the same namespace (no faults, no recording).
  ManifestStore other_writer() const { return ManifestStore(inner_, paths_); }

  std::string key(std::initializer_list<std::string_view> segments) const {
    return paths_.object_path(segments);
  }
  bool exists(const std::string& k) { return faults_->inner().head(k).has_value(); }
  std::string read(const std::string& k) {
    auto b = faults_->inner().get(k);
    return b ? b->to_string() : std::string("<missing>");
  }
  void write(const std::string& k, std::string body) {
    ASSERT_TRUE(faults_->inner().put(k, Bytes(std::move(body)), PutMode::overwrite()));
  }

  // Bootstraps and commits until the current version is `version`.
  ManifestState advance_to(uint64_t version, uint64_t epoch = 0) {
    auto s = store_->bootstrap(Uuid::new_v7());
    EXPECT_TRUE(s) << s.error().to_string();
    ManifestState state = std::move(*s);
    while (state.manifest.version < version) {
      Manifest next = state.manifest.successor(Uuid::new_v7());
      next.epoch = epoch;
      auto c = store_->commit(std::move(next), WriterIdentity{Uuid::new_v7(), epoch}, state);
      EXPECT_TRUE(c) << c.error().to_string();
      state = std::move(*c);
    }
    recorder_->clear();
    return state;
  }

  TempDir dir_;
  int opened_ = 0;
  NamespacePaths paths_{"", "acme"};
  ObjectStorePtr inner_;
  std::shared_ptr<FaultInjectingStore> faults_;
  std::shared_ptr<RecordingStore> recorder_;
  std::unique_ptr<ManifestStore> store_;
};

}  // namespace korvel::testing
