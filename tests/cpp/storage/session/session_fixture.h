// A namespace on a memory or local-directory store, seen through the
// fault-injecting store, and helpers to open writer sessions on it and to
// build nodes and records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../temp_dir.h"
#include "korvel/core/runtime.h"
#include "korvel/storage/objstore/fault_store.h"
#include "korvel/storage/objstore/local.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::testing {

inline Runtime& session_runtime() {
  static Runtime runtime(RuntimeOptions{2, 16, std::chrono::milliseconds(1000)});
  return runtime;
}

// A node id whose last eight bytes hold n (big-endian), so ids sort like n.
inline NodeId node_n(uint64_t n) {
  NodeId id;
  id.bytes[0] = 0x01;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

inline NodeWriteRecord node_record(PropertyMap props) {
  NodeWriteRecord r;
  r.properties = std::move(props);
  return r;
}

inline EdgeWriteRecord edge_record(PropertyMap props) {
  EdgeWriteRecord r;
  r.properties = std::move(props);
  return r;
}

enum class Backend { Memory, Local };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "Local";
}

// One namespace "ns" on one store, reopened as often as a test likes.
class SessionStore {
 public:
  explicit SessionStore(Backend backend) {
    if (backend == Backend::Memory) {
      inner_ = std::make_shared<InMemoryObjectStore>();
    } else {
      auto local = LocalFileObjectStore::open(dir_.sub("root"));
      EXPECT_TRUE(local) << local.error().to_string();
      inner_ = *local;
    }
    faults_ = std::make_shared<FaultInjectingStore>(inner_);
  }

  StoreHandle handle() const { return StoreHandle{faults_, paths_}; }
  StoreHandle inner_handle() const { return StoreHandle{inner_, paths_}; }
  FaultInjectingStore& faults() { return *faults_; }
  ObjectStore& inner() { return *inner_; }
  const NamespacePaths& paths() const { return paths_; }

  std::unique_ptr<WriterSession> open() {
    auto s = WriterSession::open(handle(), session_runtime());
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? std::move(*s) : nullptr;
  }

  Result<std::unique_ptr<WriterSession>, StorageError> try_open() {
    return WriterSession::open(handle(), session_runtime());
  }

  bool exists(const std::string& key) { return inner_->head(key).has_value(); }

 private:
  TempDir dir_;
  NamespacePaths paths_{"", "ns"};
  ObjectStorePtr inner_;
  std::shared_ptr<FaultInjectingStore> faults_;
};

// The live nodes of a session's committed state, ascending by id.
inline std::vector<NodeRecord> committed_nodes(const WriterSession& s) {
  auto nodes = s.snapshot().scan_all_nodes_filtered(std::nullopt, {});
  EXPECT_TRUE(nodes) << nodes.error().to_string();
  return nodes ? std::move(*nodes) : std::vector<NodeRecord>{};
}

}  // namespace korvel::testing
