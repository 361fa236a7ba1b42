// The two per-snapshot memos, internal to the snapshot reads: node lookups by
// (label scope, id) and decoded row groups by (object path, row group). Both
// start empty; each has its own lock, held for one probe or one insertion,
// never across a read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/node_id.h"
#include "korvel/core/node_record.h"
#include "korvel/storage/cache/cache_values.h"
#include "korvel/storage/cache/node_cache.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel {

// Whose versions a lookup accepts: those carrying `label`, or, for a batch
// lookup with the empty label, any live version. The two kinds never share a
// memo or node-cache entry: a point lookup with the empty label asks for the
// empty label name, which is not "any label".
struct LabelScope {
  bool any = false;
  std::string_view label;

  static LabelScope exactly(std::string_view label) { return {false, label}; }
  static LabelScope any_label() { return {true, {}}; }
  bool accepts(const NodeRecord& record) const { return any || record.labels.contains(label); }
};

struct Snapshot::Memos {
  using NodeKey = std::tuple<bool, std::string, NodeId>;
  struct NodeKeyHash {
    size_t operator()(const NodeKey& k) const noexcept {
      return KeyedHash{}(std::pair<std::string, NodeId>(std::get<1>(k), std::get<2>(k))) ^
             static_cast<size_t>(std::get<0>(k));
    }
  };
  struct PathGroupHash {
    size_t operator()(const std::pair<std::string, uint64_t>& k) const noexcept {
      return KeyedHash{}(k);
    }
  };

  static NodeKey node_key(LabelScope scope, const NodeId& id) {
    return NodeKey(scope.any, std::string(scope.label), id);
  }

  std::mutex node_memo_mu;
  std::unordered_map<NodeKey, std::optional<NodeRecord>, NodeKeyHash> node_memo;
  std::mutex row_groups_mu;
  std::unordered_map<std::pair<std::string, uint64_t>, std::shared_ptr<const NodeRowGroupBatches>,
                     PathGroupHash>
      row_groups;

  std::shared_ptr<const NodeRowGroupBatches> row_group(const std::string& path, uint64_t group) {
    std::lock_guard lk(row_groups_mu);
    auto it = row_groups.find({path, group});
    return it == row_groups.end() ? nullptr : it->second;
  }
  void insert_row_group(const std::string& path, uint64_t group,
                        std::shared_ptr<const NodeRowGroupBatches> batches) {
    std::lock_guard lk(row_groups_mu);
    row_groups.insert_or_assign({path, group}, std::move(batches));
  }
};

namespace read {

// The node-cache key of a lookup on `snapshot`; none when the snapshot has
// no generation (it then shares nothing with other snapshots).
std::optional<NodeCacheKey> node_cache_key(const Snapshot& snapshot, LabelScope scope,
                                           const NodeId& id);

}  // namespace read
}  // namespace korvel
