/*
 * Assembles a read view from a manifest state, a memtable view and a store, and looks up nodes in
 * its in-memory layers. The factory sets the core parts; caches, the memo, staged writes and the
 * unique index are attached afterwards through setters. Node lookups merge the committed memtable
 * with the staged overlay by LSN and do not consult SSTs.
 */
#include "korvel/storage/read/snapshot.h"

#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "korvel/core/keyed_hash.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/node_cache.h"
#include "korvel/storage/memtable/unique_index.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/read/snapshot_memos.h"

namespace korvel {

// Memos is a complete type in this file, which a unique_ptr to it needs for destruction and move
// assignment.
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;
Snapshot::~Snapshot() = default;

Snapshot Snapshot::make(ManifestState state, std::shared_ptr<const MemtableView> memtable,
                        ObjectStorePtr store, NamespacePaths paths) {
  return make(std::make_shared<const ManifestState>(std::move(state)), std::move(memtable), std::move(store),
              std::move(paths));
}

Snapshot Snapshot::make(std::shared_ptr<const ManifestState> state, std::shared_ptr<const MemtableView> memtable,
                        ObjectStorePtr store, NamespacePaths paths) {
  Snapshot s;
  s.state_ = std::move(state);
  s.root_ = std::make_shared<const std::string>(paths.root());
  // The store's identity and the root must be read before store and paths are moved below. A null
  // store gives an empty identity.
  s.cache_root_ = CacheRoot::of(store ? store->identity() : std::string(), *s.root_);
  s.paths_ = std::move(paths);
  s.store_ = std::move(store);
  // A null memtable becomes an empty view, so lookups can dereference memtable_ without a check.
  s.memtable_ = memtable ? std::move(memtable) : std::make_shared<const MemtableView>();
  s.memos_ = std::make_unique<Memos>();
  return s;
}

// Splits the snapshot by level: fresh keeps the level 0 SSTs and the memtable, otherwise the
// deeper SSTs with an empty memtable. Between them the two parts hold each SST once. Staged
// writes, the memo, and the adjacency and node caches are not carried over.
Snapshot Snapshot::sources_part(bool fresh) const {
  Manifest manifest = state_->manifest;
  std::erase_if(manifest.ssts, [&](const SstDescriptor& d) { return (d.level == 0) != fresh; });
  // The manifest index holds positions in the full SST list, which would be wrong for the
  // shortened copy, so the state is made anew.
  ManifestState state =
      ManifestState::make(state_->pointer, state_->pointer_e_tag, state_->pointer_version, std::move(manifest));
  Snapshot s = make(std::move(state), fresh ? memtable_ : nullptr, store_, paths_);
  s.caches_ = caches_;
  s.ranged_reads_ = ranged_reads_;
  return s;
}

// The memo must not be null: it is dereferenced before being stored.
void Snapshot::attach_memo(std::shared_ptr<SnapshotMemo> memo) {
  SnapshotMemo::Attachment a = memo->attach();
  label_counts_ = std::move(a.label_counts);
  memtable_indexes_ = std::move(a.memtable_indexes);
  generation_ = a.generation;
  memo_ = std::move(memo);
}

void Snapshot::set_cache_set(std::shared_ptr<CacheSet> caches) { caches_ = std::move(caches); }
void Snapshot::set_adjacency_cache(std::shared_ptr<AdjacencyCache> adjacency) {
  adjacency_ = std::move(adjacency);
}
void Snapshot::set_node_cache(std::shared_ptr<NodeCache> node_cache) {
  node_cache_ = std::move(node_cache);
}
void Snapshot::set_staged(MemMap overlay, uint64_t len) {
  staged_ = MemtableView{std::move(overlay), len};
}
void Snapshot::set_unique_index(std::shared_ptr<UniqueIndex> index) {
  unique_index_ = std::move(index);
  // This tests the member because the parameter has been moved from. Passing null clears the flag.
  staged_nodes_ = unique_index_ != nullptr;
}

namespace {

// The staged entry wins unless its LSN is smaller.
std::optional<MemValue> newer_entry(const MemValue* committed, const MemValue* staged) {
  if (staged && (!committed || staged->lsn >= committed->lsn)) return *staged;
  if (committed) return *committed;
  return std::nullopt;
}

}  // namespace

// nullopt means only that neither in-memory layer has an entry; the node may still be in an SST.
std::optional<MemValue> Snapshot::node_entry(const NodeId& id) const {
  const MemKey key = MemKey::node(id);
  return newer_entry(memtable_->map.find(key), staged_ ? staged_->map.find(key) : nullptr);
}

std::vector<std::optional<MemValue>> Snapshot::node_entries(std::span<const NodeId> ids) const {
  std::vector<MemKey::Node> keys;
  keys.reserve(ids.size());
  for (const NodeId& id : ids) keys.push_back(MemKey::Node{id});
  // One array serves both layers, committed slots first, then staged. For 3 ids with an overlay it
  // has 6 slots, and ids[1] uses slots 1 and 4. It must not be resized while the spans refer to
  // it.
  std::vector<const MemValue*> found(staged_ ? 2 * ids.size() : ids.size(), nullptr);
  const std::span<const MemValue*> committed(found.data(), ids.size());
  memtable_->map.find_many(std::span<const MemKey::Node>(keys), committed);
  if (staged_) staged_->map.find_many(std::span<const MemKey::Node>(keys), std::span(found).subspan(ids.size()));
  std::vector<std::optional<MemValue>> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[i] = newer_entry(committed[i], staged_ ? found[ids.size() + i] : nullptr);
  return out;
}

namespace read {

std::vector<std::string> label_names(const Snapshot& snapshot) {
  std::set<std::string, std::less<>> names;
  const Manifest& m = snapshot.manifest();
  for (const auto& [name, def] : m.schema.labels) names.insert(name);
  for (const std::string& name : m.label_dict.names()) names.insert(name);
  for (const SstDescriptor& d : m.ssts) {
    // Only node SSTs are scoped by label; an index SST's scope can be an index name, which must
    // not appear as a label.
    if (d.kind == SstKind::Nodes && !d.scope.empty()) names.insert(d.scope);
  }
  return {names.begin(), names.end()};
}

}  // namespace read

}  // namespace korvel
