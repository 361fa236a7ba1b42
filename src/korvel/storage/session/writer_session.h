// WriterSession: the single writer of one namespace. It holds the committed
// manifest state, the memtable and its published view, the working label
// dictionary, the unique index, the snapshot memo, the cache handles and the
// batch being staged. Staging turns a mutation into an encoded WAL entry, a
// staged change and an overlay entry; nothing reaches the store before
// commit_batch, which writes one WAL segment (or, for a large batch over an
// empty memtable, level-0 SSTs), the next manifest version and its pointer,
// then applies the batch.
//
// The session has no lock of its own: its owner (the client) calls every
// operation while holding its writer mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/label_dict.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/core/runtime.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_state.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/objstore/store_handle.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/session/commit.h"
#include "korvel/storage/session/node_rules.h"
#include "korvel/storage/session/unique_checks.h"
#include "korvel/storage/wal/wal_entry.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel {

class AdjacencyCache;
class CacheSet;
namespace space {
class Keeper;
struct Counts;
}  // namespace space
class NodeCache;
class SnapshotMemo;
class UniqueIndex;

// One staged WAL entry: its LSN and encoded bytes, as the segment frames it.
using StagedEntry = wal::WalRecord;

// One staged change, applied to the memtable at commit; no payload marks a
// tombstone.
struct StagedChange {
  MemKey key;
  uint64_t lsn = 0;
  std::optional<Bytes> payload;
};

class WriterSession {
 public:
  static constexpr std::string_view kPoisonedMessage =
      "writer session poisoned by a prior terminal commit failure; drop and reopen";

  // Opens the namespace: loads (or bootstraps) and claims the manifest,
  // restores the memtable from the memtable snapshot object or the WAL, and
  // derives the next LSN and segment number. Commits run their two puts as
  // tasks on `runtime`, which must outlive the session.
  static Result<std::unique_ptr<WriterSession>, StorageError> open(StoreHandle store,
                                                                   Runtime& runtime);

  WriterSession(const WriterSession&) = delete;
  WriterSession& operator=(const WriterSession&) = delete;
  ~WriterSession();

  // --- Staging ---

  // The next LSN (saturating at the largest u64); the write executor and
  // the loaders take theirs here before stage_entry.
  uint64_t take_lsn();

  // Every node upsert is first held to the schema's node rules
  // (node_rules.h) over `scope`; a breach stages nothing, takes no LSN and
  // interns no label.
  Result<uint64_t, StorageError> upsert_node(std::optional<std::string_view> label,
                                             const NodeId& id, NodeWriteRecord record,
                                             const NodeRuleScope& scope = NodeRuleScope::whole());
  Result<uint64_t, StorageError> upsert_node_with_labels(
      std::span<const std::string> labels, const NodeId& id, NodeWriteRecord record,
      const NodeRuleScope& scope = NodeRuleScope::whole());
  // The node rules over `scope` for a version under `labels`, with the
  // namespace's current schema and vector indexes: lists under a vector
  // index become f32 vectors in `properties`; returns whether any did.
  Result<bool, StorageError> check_node_rules(std::span<const std::string> labels,
                                              PropertyMap& properties,
                                              const NodeRuleScope& scope = NodeRuleScope::whole()) const;
  Result<uint64_t, StorageError> tombstone_node(const NodeId& id);
  // upsert_node in two steps, for loaders that serialise many rows at once:
  // encode_node_entry makes the record's checks and its whole WAL entry
  // (no session state, so any thread may run it; see EncodedEntry);
  // upsert_encoded_node then stages in row order exactly as upsert_node
  // would (node rules first), the LSN taken even when the first step failed,
  // whose error it then returns.
  static Result<Bytes, StorageError> encode_node_record(const NodeWriteRecord& record);
  // A WAL entry encoded ahead of staging with its LSN left as zero; staging
  // writes the LSN it takes into the entry. Entries encoded into one shared
  // block (a loader's slice of rows, its capacity reserved ahead) cost no
  // allocation each; the block lives as long as any of its entries is staged
  // or in the memtable. An entry that does not fit gets a block of its own.
  struct EncodedEntry {
    std::shared_ptr<std::string> block;
    size_t at = 0;  // the entry's bytes are block[at, at + size)
    size_t size = 0;
    size_t payload_at = 0;  // from `at`
    size_t payload_size = 0;
  };
  static Result<EncodedEntry, StorageError> encode_node_entry(const NodeId& id, const NodeWriteRecord& record,
                                                              std::shared_ptr<std::string> block = nullptr);
  // The record is moved from only when it must be encoded again: a loader
  // may keep it, to free it on another thread.
  Result<uint64_t, StorageError> upsert_encoded_node(std::string_view label, const NodeId& id,
                                                     NodeWriteRecord&& record,
                                                     Result<EncodedEntry, StorageError> entry);
  Result<uint64_t, StorageError> upsert_edge(std::string_view edge_type, const NodeId& src,
                                             const NodeId& dst, EdgeWriteRecord record);
  Result<uint64_t, StorageError> tombstone_edge(std::string_view edge_type, const NodeId& src,
                                                const NodeId& dst);
  // upsert_edge in the same two steps as upsert_encoded_node.
  static Result<Bytes, StorageError> encode_edge_record(const EdgeWriteRecord& record);
  Result<uint64_t, StorageError> upsert_encoded_edge(std::string_view edge_type, const NodeId& src,
                                                     const NodeId& dst,
                                                     Result<Bytes, StorageError> encoded);
  // upsert_edge with the whole WAL entry encoded ahead (any thread):
  // upsert_encoded_edge_entry stages it exactly as upsert_edge would (same
  // LSN, bytes, staged change and error order).
  static Result<EncodedEntry, StorageError> encode_edge_entry(std::string_view edge_type,
                                                              const NodeId& src, const NodeId& dst,
                                                              const EdgeWriteRecord& record,
                                                              std::shared_ptr<std::string> block = nullptr);
  Result<uint64_t, StorageError> upsert_encoded_edge_entry(std::string_view edge_type, const NodeId& src,
                                                           const NodeId& dst,
                                                           Result<EncodedEntry, StorageError> entry);
  // Room for `more` further stagings, so that a bulk load's lists grow
  // once instead of doubling. A hint only: bounded, and a failed
  // reservation is ignored.
  void reserve_staging(uint64_t more);
  // The primitive behind every staging path: `lsn` and `key` are the entry's.
  Result<void, StorageError> stage_entry(const WalEntry& entry, std::optional<Bytes> payload,
                                         uint64_t lsn, MemKey key);

  // --- Commit ---

  // Makes the staged batch durable and visible; none for an empty batch.
  // A large batch over an empty memtable and no WAL segment goes straight
  // to level-0 SSTs (commit_to_level0); any other batch to a WAL segment.
  Result<std::optional<CommitOutcome>, StorageError> commit_batch();

  // --- Snapshots ---

  ManifestState clone_state() const;
  // The committed state as the session's snapshots share it: one copy per
  // version, so a read does not copy the catalog (its WAL segment list
  // grows with every commit until the next flush).
  std::shared_ptr<const ManifestState> shared_state() const;
  // The committed state.
  Snapshot snapshot() const;
  // The committed state plus the staged batch; transactional (carrying the
  // unique index) once the batch holds a node entry.
  Snapshot snapshot_with_staged() const;
  void publish_memtable_view();

  // --- Flush, compaction install and discard ---

  // Commits the batch, takes the memtable out and runs `step`(taken memtable,
  // session, identity, committed state), which returns the state it
  // committed with its result. On failure the rows go back into the memtable.
  template <class R, class Step>
  Result<R, StorageError> flush(Step&& step);

  // Runs `install`(committed state, identity, session), which returns the
  // state it committed with its result, and installs that state.
  template <class R, class Install>
  Result<R, StorageError> install_compaction(Install&& install);

  // Throws the staged batch away and rolls back its unique-index changes.
  // LSNs and interned labels stay taken.
  void discard_staged();

  // --- Uniqueness checks ---

  // Whether `pairs` (the values after the write) are held under (label,
  // property names) by a node other than `exclude`.
  Result<CheckOutcome, StorageError> check_unique_keys(std::string_view label,
                                                       std::span<const PropertyPair> pairs,
                                                       const std::optional<NodeId>& exclude);
  // Per string value, the node of `label` whose `property` holds it, staged
  // writes included; what it finds is recorded in the unique index.
  Result<std::vector<std::optional<BatchHit>>, StorageError> register_unique_keys_batch(
      std::string_view label, std::string_view property, std::span<const std::string> values);

  // Retires cache entries of SSTs that the committed manifest no longer lists.
  void retire_removed_ssts();

  // --- Space (space_session.cpp) ---

  // The orphan sweep over this namespace (space.h); run at the end of each
  // compaction pass and on open.
  Result<space::Counts, StorageError> sweep_orphans();
  // The sweep of what a flush released: WAL segments the current version no
  // longer lists, and old manifest versions. Run at the end of each flush.
  Result<space::Counts, StorageError> sweep_flushed();
  // History length and grace period, read from the environment at open.
  space::Keeper& space_keeper() { return *space_; }

  // --- Catalog changes (schema commands) ---

  // Installs a manifest that a schema command committed: snapshots taken
  // from now on read its schema and index lists.
  void replace_schema_arc(ManifestState committed);
  // Renews what the session's snapshots share after a catalog change: the
  // memo's lookups built under the old catalog are dropped.
  void update_shared_state();

  // --- State ---

  const StoreHandle& store() const { return store_; }
  // The runtime the session's commits and flushes run their tasks on.
  Runtime& runtime() const { return *runtime_; }
  const ManifestState& manifest_state() const { return manifest_state_; }
  WriterIdentity identity() const { return {writer_id_, epoch_}; }
  const LabelDict& label_dict() const { return label_dict_; }
  const Memtable& memtable() const { return memtable_; }
  // The staged changes as a map; changes staged since the last read are
  // merged in first (staging itself only appends).
  const Memtable& staged_overlay() const;
  const std::shared_ptr<const MemtableView>& memtable_view() const { return memtable_view_; }
  std::span<const StagedEntry> staged_entries() const { return staged_entries_; }
  std::span<const StagedChange> staged_changes() const { return staged_changes_; }
  const std::shared_ptr<SnapshotMemo>& memo() const { return memo_; }
  const std::shared_ptr<UniqueIndex>& unique_index() const { return unique_index_; }
  const std::shared_ptr<CacheSet>& cache_set() const { return cache_set_; }
  // The set the client's own reads use: retired with the process-wide one,
  // so that what a compaction replaced is not held until its LRU evicts it.
  void set_reader_cache_set(std::shared_ptr<CacheSet> set) { reader_cache_set_ = std::move(set); }
  uint64_t next_lsn() const { return next_lsn_; }
  uint64_t next_wal_seq() const { return next_wal_seq_; }
  uint64_t committed_wal_seq() const { return committed_wal_seq_; }
  uint64_t snapshot_every() const { return snapshot_every_; }
  uint64_t level0_commit_entries() const { return level0_commit_entries_; }
  uint64_t commits_since_snapshot() const { return commits_since_snapshot_; }
  bool in_batch() const { return in_batch_; }
  bool poisoned() const { return poisoned_; }

 private:
  // Checks an entry encoded ahead and makes it the staged bytes under `lsn`.
  Result<Bytes, StorageError> take_encoded(EncodedEntry& entry, const MemKey& key, uint64_t lsn);
  // The unique-key claims of a node upsert just staged.
  void claim_staged_keys(const NodeId& id, const NodeWriteRecord& record);
  // Holds the rows a flush took out; puts them back unless disarmed.
  class FlushGuard {
   public:
    explicit FlushGuard(WriterSession& session);
    ~FlushGuard();
    FlushGuard(const FlushGuard&) = delete;
    FlushGuard& operator=(const FlushGuard&) = delete;
    const Memtable& taken() const { return taken_; }
    void disarm() { armed_ = false; }

   private:
    WriterSession& session_;
    Memtable taken_;
    bool armed_ = true;
  };

  WriterSession(StoreHandle store, Runtime& runtime);

  // Recovery (open's body).
  static Result<std::unique_ptr<WriterSession>, StorageError> recover(StoreHandle store,
                                                                      Runtime& runtime);

  // Staging steps.
  void start_staging_call();
  // stage_entry in two halves: the checks on an entry of `size` encoded
  // bytes under `key`, then appending the encoded entry and its change.
  Result<void, StorageError> check_entry(const MemKey& key, size_t size);
  void push_staged(Bytes encoded, std::optional<Bytes> payload, uint64_t lsn, MemKey key);
  Result<uint64_t, StorageError> stage_node_upsert(uint64_t lsn, const NodeId& id,
                                                   NodeWriteRecord record);
  Result<uint64_t, StorageError> stage_encoded_node(uint64_t lsn, const NodeId& id,
                                                    NodeWriteRecord record, Bytes payload);

  // Commit steps (commit.cpp).
  std::optional<LabelDelta> compute_label_delta() const;
  std::optional<ClaimantDelta> compute_claimant_delta() const;
  Result<void, StorageError> prepare(uint64_t seq, uint64_t last_lsn);
  PreparedCommit build_prepared(uint64_t seq, uint64_t last_lsn) const;
  // The manifest a commit publishes with segment `seq` of this digest:
  // base version + 1, this writer, the session's label dictionary, and the
  // segment's descriptor appended.
  Manifest manifest_for_digest(uint64_t seq, uint64_t last_lsn, uint64_t digest) const;
  Result<void, StorageError> withdraw_own_body(const PreparedCommit& earlier) const;
  Result<void, StorageError> put_own_segment(uint64_t seq, const wal::SegmentLayout& layout) const;
  Result<ManifestState, StorageError> publish(const ManifestPointer& pointer);
  Result<ManifestState, StorageError> commit_collision(uint64_t seq, uint64_t last_lsn);
  void apply_durable_batch(ManifestState state, uint64_t seq, bool had_nodes,
                           std::optional<LabelDelta> label_delta,
                           std::optional<ClaimantDelta> claimant_delta);
  void write_memtable_snapshot();
  // Whether the staged batch commits as level-0 SSTs instead of a segment.
  bool commits_to_level0() const;
  // The batch as level-0 SSTs and one manifest version listing them: the
  // flush's build over the staged overlay, with the commit's label
  // dictionary and deltas. No segment is written and the memtable stays
  // empty; recovery finds the batch's LSNs in the SSTs' max_lsn.
  Result<std::optional<CommitOutcome>, StorageError> commit_to_level0();
  // After a batch of `entries` was applied: hands the pages its staging
  // lists held back to the system, on a pool thread, when it was a bulk one.
  void release_after_batch(uint64_t entries);

  // Hook steps (hooks.cpp).
  void finish_flush(ManifestState committed);
  // After every change of the committed state: remembers its SSTs and the
  // WAL segments it released for the sweeps, and trims the manifest history.
  void note_committed_state();
  // The history trim that falls due once `version` is committed, started on
  // the blocking pool (an empty task when none is due): a commit runs it
  // while it waits for its own flushes, and waits for it before returning.
  Task<space::Counts> start_history_trim(uint64_t version);
  void set_state(ManifestState state) {
    manifest_state_ = std::move(state);
    shared_state_.reset();
  }
  void put_back(Memtable taken);
  // Frees rows that went to SSTs, on a pool thread when there are many.
  void free_flushed(Memtable rows);
  // Likewise a batch's staging lists once its SSTs are published, and hands
  // their pages back to the system.
  void free_staged(std::vector<StagedChange> changes, std::vector<StagedEntry> entries);

  StoreHandle store_;
  Runtime* runtime_;
  // Changed only through set_state, which drops shared_state_.
  ManifestState manifest_state_;
  mutable std::shared_ptr<const ManifestState> shared_state_;
  std::vector<StagedEntry> staged_entries_;
  uint64_t next_wal_seq_ = 1;
  std::vector<StagedChange> staged_changes_;
  LabelDict label_dict_;
  Memtable memtable_;
  std::shared_ptr<const MemtableView> memtable_view_;
  // Holds staged_changes_[0, overlay_settled_), and the changes of a list a
  // level-0 commit attempt dropped once they were merged; staged_overlay()
  // brings it up to date, so a run of stagings is merged in one pass.
  mutable Memtable staged_overlay_;
  mutable size_t overlay_settled_ = 0;
  std::shared_ptr<SnapshotMemo> memo_;
  std::shared_ptr<UniqueIndex> unique_index_;
  Uuid writer_id_;
  uint64_t epoch_ = 0;
  uint64_t next_lsn_ = 1;
  uint64_t committed_wal_seq_ = 1;
  std::shared_ptr<AdjacencyCache> adjacency_cache_;
  std::shared_ptr<NodeCache> node_cache_;
  std::shared_ptr<CacheSet> cache_set_;
  std::shared_ptr<CacheSet> reader_cache_set_;
  uint64_t snapshot_every_ = 0;
  // Batches of at least this many entries may commit to level 0; 0: never.
  uint64_t level0_commit_entries_ = 0;
  uint64_t commits_since_snapshot_ = 0;
  bool in_batch_ = false;
  bool poisoned_ = false;

  // Counts staging calls and discards: a prepared commit belongs to the
  // batch as it stood at this count.
  uint64_t batch_counter_ = 0;
  // The objects of the last attempted commit of the current base version,
  // kept across failed attempts (and discards, so that a later batch can
  // withdraw the body an abandoned attempt left).
  std::optional<PreparedCommit> prepared_;

  std::unique_ptr<space::Keeper> space_;
};

template <class R, class Step>
Result<R, StorageError> WriterSession::flush(Step&& step) {
  KORVEL_TRY(commit_batch());
  FlushGuard guard(*this);
  auto out = std::forward<Step>(step)(guard.taken(), *this, identity(), manifest_state_);
  if (!out) return unexpected(std::move(out).error());
  guard.disarm();
  finish_flush(std::move(out->first));
  return std::move(out->second);
}

template <class R, class Install>
Result<R, StorageError> WriterSession::install_compaction(Install&& install) {
  auto out = std::forward<Install>(install)(manifest_state_, identity(), *this);
  if (!out) return unexpected(std::move(out).error());
  set_state(std::move(out->first));
  retire_removed_ssts();
  note_committed_state();
  return std::move(out->second);
}

}  // namespace korvel
