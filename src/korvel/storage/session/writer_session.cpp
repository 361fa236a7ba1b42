/*
 * Builds the snapshots that readers get and retires cached data of SSTs the manifest has dropped.
 * Snapshots of committed state share one lazily made copy of the manifest state, which set_state
 * discards; a snapshot over staged changes gets a copy of its own. Memtable changes reach new
 * snapshots only after publish_memtable_view. Even const calls need the owner's mutex, since they
 * may fill mutable members.
 */
#include "korvel/storage/session/writer_session.h"
#include "korvel/storage/session/space.h"

#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/node_cache.h"
#include "korvel/storage/cache/retire.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/memtable/unique_index.h"

namespace korvel {

WriterSession::WriterSession(StoreHandle store, Runtime& runtime)
    : store_(std::move(store)),
      runtime_(&runtime),
      memtable_view_(std::make_shared<const MemtableView>()),
      unique_index_(std::make_shared<UniqueIndex>()) {}

// Defined here because destroying space_ needs the complete Keeper type, which the header only
// forward-declares.
WriterSession::~WriterSession() = default;

ManifestState WriterSession::clone_state() const { return manifest_state_.clone(); }

std::shared_ptr<const ManifestState> WriterSession::shared_state() const {
  if (!shared_state_) shared_state_ = std::make_shared<const ManifestState>(clone_state());
  return shared_state_;
}

Snapshot WriterSession::snapshot() const {
  Snapshot s = Snapshot::make(shared_state(), memtable_view_, store_.store, store_.paths);
  s.mark_read();
  if (cache_set_) s.set_cache_set(cache_set_);
  if (adjacency_cache_) s.set_adjacency_cache(adjacency_cache_);
  if (node_cache_) s.set_node_cache(node_cache_);
  s.attach_memo(memo_);
  return s;
}

Snapshot WriterSession::snapshot_with_staged() const {
  const Memtable& overlay = staged_overlay();
  // With nothing staged, the shared committed copy serves and no state is cloned.
  if (overlay.len() == 0) return snapshot();
  const bool transactional = in_batch_;
  ManifestState state = clone_state();
  // Staging may have interned labels that the committed manifest lacks. Setting them on a private
  // clone keeps them out of the state other snapshots share.
  state.manifest.label_dict = label_dict_;
  Snapshot s = Snapshot::make(std::move(state), memtable_view_, store_.store, store_.paths);
  s.mark_read();
  if (cache_set_) s.set_cache_set(cache_set_);
  if (adjacency_cache_) s.set_adjacency_cache(adjacency_cache_);
  s.set_staged(overlay.map(), overlay.len());
  if (transactional) {
    // A staged node write: property reads answer through the unique index,
    // never through caches of committed state.
    s.set_unique_index(unique_index_);
    return s;
  }
  if (node_cache_) s.set_node_cache(node_cache_);
  s.attach_memo(memo_);
  return s;
}

void WriterSession::publish_memtable_view() {
  // Replaces the pointer instead of editing the view, so holders of the earlier view keep what
  // they had.
  memtable_view_ = std::make_shared<const MemtableView>(MemtableView{memtable_.map(), memtable_.len()});
}

void WriterSession::retire_removed_ssts() {
  if (!cache_set_ && !reader_cache_set_) return;
  // These are the paths to keep, so manifest_state_ must already be the new version;
  // install_compaction calls set_state first for this reason.
  const std::vector<std::string> live = cache::manifest_object_paths(manifest_state_.manifest.ssts);
  const CacheRoot root = CacheRoot::of(store_.store->identity(), store_.paths.root());
  CacheSet::retire_removed_ssts(root, live, cache_set_);
  CacheSet::retire_removed_ssts(root, live, reader_cache_set_);
}

}  // namespace korvel
