// The SST build step of a flush: the rows taken out of the memtable become
// one level-0 node SST for every label (all properties in the overflow
// column) with its bloom, equality, label-index and node-locator sidecars,
// and a forward and an inverse edge SST per edge type. Nothing is uploaded
// here, but each finished object can be handed on at once (ObjectSink) so
// that its upload overlaps the rest of the build.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/label_dict.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/flush/upload.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/manifest/sst_descriptor.h"
#include "korvel/storage/objstore/paths.h"

namespace korvel {
class ReadContext;
}

namespace korvel::flush {

struct FlushNodeRow {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<Bytes> payload;  // absent for a tombstone
};

struct FlushEdgeRow {
  NodeId src;
  NodeId dst;
  uint64_t lsn = 0;
  std::optional<Bytes> payload;
};

// Edge rows per type name (byte order), each list in (src, dst) order.
using FlushEdgeGroups = std::map<std::string, std::vector<FlushEdgeRow>>;

struct PendingSidecar {
  std::string object_path;
  UploadBody body;
};

struct BuiltSst {
  SstDescriptor descriptor;
  std::string body_key;
  Bytes body;
  std::optional<std::string> bloom_key;
  std::optional<Bytes> bloom_body;
  std::vector<PendingSidecar> sidecars;
};

// Takes one finished object (its key and body); called from build threads,
// possibly several at once, each object exactly once.
using ObjectSink = std::function<void(std::string key, UploadBody body)>;

struct BuildInput {
  NamespacePaths paths;
  std::vector<FlushNodeRow> node_rows;  // ascending id
  Schema schema;
  LabelDict label_dict;
  FlushEdgeGroups edge_groups;
  // Threads each independent output may use; 0: one per processor. The
  // built bytes are the same for every count.
  size_t threads = 0;
  // When set, gives the edge groups; called once the node SST's build has
  // started, so gathering the edges overlaps it.
  std::function<FlushEdgeGroups()> edge_source;
  // When set, every object goes to it as soon as it is final and the
  // returned BuiltSsts keep only their descriptors. The objects are the same
  // as without it; on a failure some may have been handed on already.
  ObjectSink sink;
  // Tested between batches of rows and between edge types; a stopped build
  // fails with kBuildCancelled.
  const ReadContext* ctx = nullptr;
};

inline constexpr const char* kBuildCancelled = "flush build cancelled";

// The node SST (when there are node rows) first, then per edge type its
// forward and inverse SSTs. On any error nothing is returned.
Result<std::vector<BuiltSst>, StorageError> build_ssts(BuildInput input);

// The node SST of the rows at `level` (flush: 0), named after one fresh id.
// With a sink, the sidecars that do not wait for the Parquet body go to it
// while the body is still being written, and the rest once it is done.
Result<BuiltSst, StorageError> build_node_sst(const NamespacePaths& paths,
                                              std::vector<FlushNodeRow> rows, const Schema& schema,
                                              const LabelDict& label_dict, size_t threads = 0,
                                              const ObjectSink* sink = nullptr,
                                              const ReadContext* ctx = nullptr);

// Hands every object of `sst` to `sink`, leaving the descriptor.
void hand_off(BuiltSst& sst, const ObjectSink& sink);
// Likewise all but the body (a builder that handed the body on early).
void hand_off_sidecars(BuiltSst& sst, const ObjectSink& sink);

// The forward then inverse edge SSTs of one type at level 0. With a sink,
// each goes to it (hand_off) as soon as it is built, so the forward one's
// upload overlaps the rest of the inverse one's build.
Result<void, StorageError> build_edge_ssts(const NamespacePaths& paths, const std::string& edge_type,
                                           const std::vector<FlushEdgeRow>& rows,
                                           const Schema& schema, std::vector<BuiltSst>& out,
                                           size_t threads = 0, const ObjectSink* sink = nullptr);

// `threads` resolved: 0 becomes the number of processors.
size_t build_threads(size_t threads);

}  // namespace korvel::flush
