// Open and recovery: fix the writer's identity and epoch (fencing every older
// writer), restore the memtable from the memtable snapshot object or by
// replaying the WAL segments the manifest lists, and derive the next LSN
// and segment number.
#include "korvel/storage/session/recovery.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/env.h"
#include "korvel/core/profile.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/cache/config.h"
#include "korvel/storage/cache/node_cache.h"
#include "korvel/storage/memtable/memtable_snapshot.h"
#include "korvel/storage/memtable/unique_index.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/read/edges/adjacency.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/session/space.h"
#include "korvel/storage/session/wal_objects.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel {

namespace recovery {

uint64_t parse_snapshot_every(std::optional<std::string_view> text) {
  if (!text) return 0;
  return env::parse_count(*text).value_or(0);
}

uint64_t snapshot_every_from_env() {
  const char* v = std::getenv(std::string(kSnapshotEveryVariable).c_str());
  return parse_snapshot_every(v ? std::optional<std::string_view>(v) : std::nullopt);
}

uint64_t level0_commit_entries_from_env() {
  return env::count(kLevel0CommitVariable).value_or(kDefaultLevel0CommitEntries);
}

}  // namespace recovery

namespace {

uint64_t sat_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

// What the opened manifest and the restored memtable give the session.
struct Restored {
  Memtable memtable;
  uint64_t highest_lsn = 0;
};

// The memtable snapshot object when it is readable and bound to exactly the
// opened manifest's segments; anything else counts as no snapshot.
std::optional<recovery::MemtableSnapshot> usable_snapshot(const StoreHandle& store,
                                                          const Manifest& manifest) {
  auto body = store.store->get(store.paths.object_path({recovery::kMemtableSnapshotObject}));
  if (!body) return std::nullopt;
  auto snapshot = recovery::decode_memtable_snapshot(*body);
  if (!snapshot || !recovery::snapshot_matches_manifest(*snapshot, manifest)) return std::nullopt;
  return std::move(*snapshot);
}

Result<void, StorageError> replay_segment(const StoreHandle& store, const WalSegmentDescriptor& d,
                                          uint64_t covered, Restored& out) {
  wal::ListedSegment listed = KORVEL_TRY(wal::read_segment(store, d));
  for (const wal::WalRecord& record : listed.decoded.records) {
    if (record.lsn <= covered) continue;
    auto entry = decode_wal_entry(record.payload);
    if (!entry) {
      return unexpected(StorageError::invariant("failed to decode WalEntry: " + entry.error().message +
                                                " (record LSN " + std::to_string(record.lsn) + " of " +
                                                store.paths.wal_segment(d.seq) + ")"));
    }
    if (entry->lsn != record.lsn) {
      return unexpected(StorageError::corrupted(
          d.path, "wal segment " + std::to_string(d.seq) + ": WalEntry.lsn=" +
                      std::to_string(entry->lsn) + " differs from WalRecord.lsn=" +
                      std::to_string(record.lsn)));
    }
    memtable::insert(out.memtable, std::move(entry->key), entry->lsn,
                     std::move(entry->op).take_payload());
    out.highest_lsn = std::max(out.highest_lsn, record.lsn);
  }
  // Last, so that records damaged under sound CRCs are named as such.
  return wal::check_listed_digest(store, d, listed.body);
}

Result<Restored, StorageError> restore_memtable(const StoreHandle& store, const Manifest& manifest) {
  Restored out;
  uint64_t covered = 0;
  if (std::optional<recovery::MemtableSnapshot> snapshot = usable_snapshot(store, manifest)) {
    for (recovery::SnapshotEntry& e : snapshot->entries) {
      memtable::insert(out.memtable, std::move(e.key), e.lsn, std::move(e.op).take_payload());
    }
    covered = snapshot->covered_lsn;
    out.highest_lsn = covered;
  }
  std::vector<WalSegmentDescriptor> segments = manifest.wal_segments.to_vector();
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.seq < b.seq; });
  for (const WalSegmentDescriptor& d : segments) {
    // Without a snapshot nothing is covered: a segment declaring LSN 0 is
    // damaged and must reach the check of its body, not be passed over.
    if (covered != 0 && d.last_lsn <= covered) continue;
    KORVEL_TRY(replay_segment(store, d, covered, out));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<WriterSession>, StorageError> WriterSession::open(StoreHandle store,
                                                                         Runtime& runtime) {
  ProfileSpan span("WriterSession::open");
  return recover(std::move(store), runtime);
}

Result<std::unique_ptr<WriterSession>, StorageError> WriterSession::recover(StoreHandle store,
                                                                            Runtime& runtime) {
  // 1. Manifest and identity.
  ManifestStore manifests(store);
  ManifestState state;
  WriterIdentity identity;
  auto loaded = manifests.load_current();
  bool bootstrapped = false;
  if (!loaded) {
    if (!loaded.error().is_not_found()) return unexpected(std::move(loaded).error());
    // Only a namespace without any pointer is new. When a pointer resolves,
    // another open has just bootstrapped the namespace, or the body it names
    // is missing: damage that the load's error names.
    if (manifests.resolve_pointer()) {
      if (auto again = manifests.load_current(); !again) return unexpected(std::move(again).error());
    } else if (auto boot = manifests.bootstrap(Uuid::new_v7())) {
      state = std::move(*boot);
      identity = WriterIdentity{Uuid::new_v7(), state.manifest.epoch};
      bootstrapped = true;
    } else if (!manifests.load_current()) {
      return unexpected(std::move(boot).error());
    }
    // Otherwise another process bootstrapped the namespace at the same
    // moment: claim it like any existing one.
  }
  if (!bootstrapped) std::tie(state, identity) = KORVEL_TRY(manifests.reconcile_on_open());

  // 2-3. Memtable snapshot, then WAL replay.
  Restored restored = KORVEL_TRY(restore_memtable(store, state.manifest));

  // 4. Next LSN: above every restored and every flushed LSN.
  uint64_t highest = restored.highest_lsn;
  for (const SstDescriptor& d : state.manifest.ssts) highest = std::max(highest, d.max_lsn);

  // 5. Next segment number: the listing decides, so a segment that no
  // manifest lists still moves the number on.
  std::vector<wal::WalObject> listed = KORVEL_TRY(wal::list_segments(store));

  // 6-7. Assemble.
  std::unique_ptr<WriterSession> s(new WriterSession(std::move(store), runtime));
  s->next_lsn_ = sat_inc(highest);
  s->next_wal_seq_ = listed.empty() ? 1 : sat_inc(listed.back().seq);
  s->committed_wal_seq_ = s->next_wal_seq_;
  s->snapshot_every_ = recovery::snapshot_every_from_env();
  s->level0_commit_entries_ = recovery::level0_commit_entries_from_env();
  s->label_dict_ = state.manifest.label_dict;
  s->writer_id_ = identity.writer_id;
  s->epoch_ = identity.epoch;
  s->memo_ = std::make_shared<SnapshotMemo>(state.manifest.version);
  s->set_state(std::move(state));
  s->memtable_ = std::move(restored.memtable);
  s->publish_memtable_view();
  s->cache_set_ = CacheSet::process_wide();
  s->node_cache_ = NodeCache::process_wide();
  s->adjacency_cache_ = AdjacencyCache::process_wide();

  // 8. Label counts, when metadata alone can tell them.
  if (s->memtable_.len() == 0) {
    Snapshot snap = s->snapshot();
    if (std::optional<uint64_t> total = snap.count_nodes_from_metadata(std::nullopt)) {
      std::unordered_map<std::string, uint64_t, KeyedHash, std::equal_to<>> counts;
      bool complete = true;
      for (const std::string& name : read::label_names(snap)) {
        std::optional<uint64_t> n = snap.count_nodes_from_metadata(name);
        if (!n) {
          complete = false;
          break;
        }
        if (*n != 0) counts.emplace(name, *n);
      }
      if (complete) s->memo_->record_label_counts(*snap.generation(), *total, std::move(counts));
    }
  }

  // 9. Cache entries of SSTs the opened manifest no longer lists go.
  s->retire_removed_ssts();

  // Leftovers of earlier sessions: a failed sweep leaves them to the next.
  // Once the claim has fenced every other writer, whatever the claimed
  // version does not list has left the catalog for good.
  const int64_t opened_ms = space::now_ms();
  s->space_ = std::make_unique<space::Keeper>(
      space::settings_from_env(dynamic_cast<const InMemoryObjectStore*>(s->store_.store.get()) != nullptr),
      opened_ms);
  s->space_->note_state(s->manifest_state_, opened_ms);
  (void)s->sweep_orphans();
  return s;
}

}  // namespace korvel
