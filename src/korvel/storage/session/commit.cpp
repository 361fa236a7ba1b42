// The batch commit: one WAL segment holding every staged entry, the next
// manifest version listing it, and the pointer that makes that version
// current; then the batch is applied to the memtable, the memo and the
// unique index. A large batch over an empty memtable is written as level-0
// SSTs and a manifest version listing them instead (commit_to_level0).
//
// Every attempt of one batch writes the same bytes (PreparedCommit), so a
// retry after a failure recognises its own earlier segment and body and
// carries on instead of taking them for a rival's.
#include <algorithm>
#include <limits>

#include "korvel/core/hash.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/flush/flush_memtable.h"
#include "korvel/storage/flush/manifest_change.h"
#include "korvel/storage/memtable/memtable_snapshot.h"
#include "korvel/storage/memtable/unique_index.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/session/space.h"
#include "korvel/storage/session/wal_objects.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel {

namespace {

uint64_t sat_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

// Batches up to this many entries are committed on one thread when the
// store is local; larger ones overlap the deltas with encoding and writing
// the segment, which then outweighs starting a thread.
constexpr uint64_t kOneThreadCommitEntries = 1024;

// Rows per thread picking a bulk batch's last changes, each a cache miss.
constexpr uint64_t kRowsPerPickPart = uint64_t{1} << 16;

// Staged nodes whose committed versions one lookup asks for at once.
constexpr size_t kLabelLookupSlice = size_t{1} << 16;

template <class T>
Result<T, StorageError> joined(Result<Result<T, StorageError>, TaskError> r) {
  if (!r) return unexpected(StorageError::invariant("commit task failed: " + r.error().message()));
  return std::move(*r);
}

// A history trim running beside a commit, waited for on every way out.
struct JoinTrim {
  Task<space::Counts> task;
  ~JoinTrim() {
    if (task.valid()) (void)task.get();
  }
};

// What became of the body an earlier attempt may have left.
enum class Withdrawal { Done, Committed };

// Who published a manifest version: this batch (its pointer copy, under
// this writer's epoch, names the very body the batch wrote), another writer,
// or no one yet. An older copy of a version the history freed carries
// another writer's epoch.
enum class Publication { Ours, Other, Absent };

Result<Publication, StorageError> publication_of(const StoreHandle& store, const Manifest& mine) {
  const uint64_t v = mine.version;
  auto copy = store.store->get(store.paths.manifest_pointer(v));
  if (!copy) {
    if (copy.error().is_not_found()) return Publication::Absent;
    return unexpected(StorageError(std::move(copy).error()));
  }
  auto pointer = manifest::decode_pointer(copy->view());
  const std::string body_key = store.paths.manifest_body(v);
  if (!pointer || pointer->version != v || pointer->epoch != mine.epoch || pointer->manifest_path != body_key) {
    return Publication::Other;
  }
  auto body = store.store->get(body_key);
  if (!body) {
    if (body.error().is_not_found()) return Publication::Other;
    return unexpected(StorageError(std::move(body).error()));
  }
  auto decoded = manifest::decode_manifest(body->view());
  return decoded && *decoded == mine ? Publication::Ours : Publication::Other;
}

// A put that failed this way may have landed, or may still land.
bool store_failure(const StorageError& e) {
  const auto* o = e.get_if<ObjectStoreError>();
  return o != nullptr && !o->is_already_exists() && !o->is_not_found() && !o->is_precondition();
}

// Whether a body of `mine` may still be where an opening writer could adopt it.
bool body_may_remain(const StoreHandle& store, const Manifest& mine) {
  auto body = store.store->get(store.paths.manifest_body(mine.version));
  if (!body) return !body.error().is_not_found();
  auto text = manifest::encode_manifest(mine);
  return !text || body->view() == *text;
}

// A failure after which this batch's body and segment may both be in the
// store without its pointer copy: an opening writer that finds them adopts
// the version, so the batch may yet become visible.
StorageError outcome_unknown(uint64_t version, const StorageError& cause) {
  return StorageError::precondition(
      "commit outcome unknown: manifest version " + std::to_string(version) +
      " may hold this batch (" + cause.to_string() +
      "); commit() again to complete or confirm it, or reopen and look for the batch");
}

}  // namespace

Manifest WriterSession::manifest_for_digest(uint64_t seq, uint64_t last_lsn, uint64_t digest) const {
  Manifest next = manifest_state_.manifest.successor(writer_id_);
  next.label_dict = label_dict_;
  next.wal_segments.push_back(
      WalSegmentDescriptor{seq, store_.paths.wal_segment(seq), last_lsn, digest});
  return next;
}

PreparedCommit WriterSession::build_prepared(uint64_t seq, uint64_t last_lsn) const {
  // The segment is never built whole: its bytes are framed from the staged
  // entries as they are written, which keeps a bulk load's batch from
  // existing twice in memory.
  PreparedCommit p;
  p.batch = batch_counter_;
  p.base_version = manifest_state_.manifest.version;
  p.seq = seq;
  p.segment = wal::layout_segment(staged_entries_);
  p.segment_digest = wal::segment_digest(staged_entries_, p.segment);
  p.manifest = manifest_for_digest(seq, last_lsn, p.segment_digest);
  return p;
}

namespace {

// Takes back the manifest body that an earlier attempt wrote for a version
// it never published, so that the version's key is free for this attempt.
// Only a body holding exactly the earlier attempt's bytes is deleted. When
// the version was published after all (its pointer copy exists and names
// that very manifest), the earlier batch is durable: Committed.
Result<Withdrawal, StorageError> withdraw_body(const StoreHandle& store, const PreparedCommit& earlier) {
  const uint64_t v = earlier.manifest.version;
  // Published by anyone (an opening writer adopts a body it finds), the
  // version is this batch's however far the namespace has moved on since.
  Publication published = KORVEL_TRY(publication_of(store, earlier.manifest));
  if (published == Publication::Ours) return Withdrawal::Committed;
  if (published == Publication::Other) return Withdrawal::Done;  // the commit finds out

  const std::string key = store.paths.manifest_body(v);
  auto body = store.store->get(key);
  if (!body) {
    if (body.error().is_not_found()) return Withdrawal::Done;
    return unexpected(StorageError(std::move(body).error()));
  }
  auto mine = manifest::encode_manifest(earlier.manifest);
  if (!mine || body->view() != *mine) return Withdrawal::Done;
  auto del = store.store->del(key);
  if (!del && !del.error().is_not_found()) return unexpected(StorageError(std::move(del).error()));
  // An opening writer may have adopted the body (its segment in place, it is
  // a whole commit) between the check and the delete: its pointer copy,
  // under this writer's epoch, then names a missing body. The body goes
  // back and the version is this batch's.
  auto copy = store.store->get(store.paths.manifest_pointer(v));
  if (!copy) {
    if (copy.error().is_not_found()) return Withdrawal::Done;
    return unexpected(StorageError(std::move(copy).error()));
  }
  auto pointer = manifest::decode_pointer(copy->view());
  if (!pointer || pointer->epoch != earlier.manifest.epoch || pointer->manifest_path != key) return Withdrawal::Done;
  auto restored = store.store->put(key, *body, PutMode::create());
  if (restored) return Withdrawal::Committed;
  if (restored.error().is_already_exists()) return Withdrawal::Done;
  return unexpected(StorageError(std::move(restored).error()));
}

}  // namespace

Result<void, StorageError> WriterSession::withdraw_own_body(const PreparedCommit& earlier) const {
  Withdrawal w = KORVEL_TRY(withdraw_body(store_, earlier));
  if (w == Withdrawal::Committed) {
    return unexpected(StorageError::invariant(
        "an earlier attempt committed manifest version " + std::to_string(earlier.manifest.version) +
        " for a batch that has changed since"));
  }
  return {};
}

Result<void, StorageError> WriterSession::prepare(uint64_t seq, uint64_t last_lsn) {
  const uint64_t base = manifest_state_.manifest.version;
  if (prepared_ && prepared_->base_version == base) {
    if (prepared_->batch == batch_counter_ && prepared_->seq == seq) return {};
    // The batch changed since an attempt that may have left a body for the
    // same version; that body must go before a different one can take its key.
    auto withdrawn = withdraw_own_body(*prepared_);
    if (!withdrawn) {
      if (withdrawn.error().is<StorageError::Invariant>()) poisoned_ = true;
      return unexpected(std::move(withdrawn).error());
    }
  }
  prepared_ = build_prepared(seq, last_lsn);
  return {};
}

Result<void, StorageError> WriterSession::put_own_segment(uint64_t seq, const wal::SegmentLayout& layout) const {
  auto put = wal::put_segment_streamed(store_, seq, staged_entries_, layout);
  if (put || !put.error().is<StorageError::Precondition>()) return put;
  // Taken: by an earlier attempt of this very batch when the bytes match.
  auto ours = wal::segment_holds(store_, seq, staged_entries_, layout);
  if (ours && *ours) return {};
  return put;
}

Result<ManifestState, StorageError> WriterSession::publish(const ManifestPointer& pointer) {
  ManifestStore ms(store_);
  auto state = ms.write_and_swap_kept(identity(), manifest_state_, prepared_->manifest, pointer);
  if (state) return state;
  const Manifest& mine = prepared_->manifest;
  // The pointer copy may have landed although its put reported a failure,
  // an earlier attempt of this batch may have created it, or an opening
  // writer may have adopted this batch's body: whoever wrote it, it
  // publishes this batch, which is then committed, even when the namespace
  // has moved on since (the opener claims the next version at once).
  auto published = publication_of(store_, mine);
  if (!published) return unexpected(outcome_unknown(mine.version, state.error()));
  if (*published == Publication::Ours) {
    ManifestState own = ManifestState::make(pointer, std::nullopt, std::nullopt, mine);
    if (manifest_state_.sst_texts) own.sst_texts = manifest_state_.sst_texts;
    return own;
  }
  // Not there after a failed put: the body and the segment wait for a
  // pointer copy, which an opening writer that finds them puts.
  if (*published == Publication::Absent && store_failure(state.error())) {
    return unexpected(outcome_unknown(mine.version, state.error()));
  }
  return state;
}

Result<ManifestState, StorageError> WriterSession::commit_collision(uint64_t seq, uint64_t last_lsn) {
  // The body the fast path may have written lists a segment that is not
  // ours, so no one can ever publish it; free its key for the next body.
  (void)withdraw_body(store_, *prepared_);

  auto listed = wal::list_segments(store_);
  if (!listed) return unexpected(std::move(listed).error());
  uint64_t next = sat_inc(seq);
  if (!listed->empty()) next = std::max(next, sat_inc(listed->back().seq));
  next_wal_seq_ = next;

  // The segment's bytes do not depend on its number; only the manifest does.
  prepared_->seq = next;
  prepared_->manifest = manifest_for_digest(next, last_lsn, prepared_->segment_digest);

  auto terminal = [&](StorageError e) -> Result<ManifestState, StorageError> {
    next_wal_seq_ = seq;
    // A fenced session stays as it is: every later commit is refused as
    // fenced, which says more than "poisoned".
    if (!e.is<StorageError::Fenced>()) poisoned_ = true;
    return unexpected(std::move(e));
  };
  ManifestStore ms(store_);
  // Its segment is not written yet: a body alone is never adopted.
  auto pointer = ms.commit_cas(identity(), manifest_state_, prepared_->manifest);
  if (!pointer) return terminal(std::move(pointer).error());
  if (auto seg = put_own_segment(next, prepared_->segment); !seg) {
    if (store_failure(seg.error())) return terminal(outcome_unknown(prepared_->manifest.version, seg.error()));
    return terminal(std::move(seg).error());
  }
  auto state = publish(*pointer);
  if (!state) return terminal(std::move(state).error());
  return state;
}

std::optional<LabelDelta> WriterSession::compute_label_delta() const {
  std::shared_ptr<LabelCountCell> cell = memo_->attach().label_counts;
  if (!cell || !SnapshotMemo::label_count(*cell, std::nullopt)) return std::nullopt;
  auto staged = memtable::staged_nodes(staged_overlay().map(), label_dict_.names());
  if (!staged) return std::nullopt;
  // With no committed node anywhere (a first load) every staged node is new.
  const bool memtable_has_nodes = !memtable_.map().empty() && memtable_.map().begin().key().is_node();
  const bool ssts_have_nodes =
      std::any_of(manifest_state_.manifest.ssts.begin(), manifest_state_.manifest.ssts.end(),
                  [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; });
  if (!memtable_has_nodes && !ssts_have_nodes) return LabelDelta(std::move(*staged));
  // Only liveness and labels are read, in slices each on a snapshot of its
  // own: a snapshot's memo keeps an entry per id looked up, which for a bulk
  // batch in one lookup held every id's answer at once. A batch of several
  // slices reads without the shared caches, which it would fill with pages
  // and filters of a load that no reader asks for again.
  const size_t count = staged->size();
  const bool cached = cache_set_ && count <= kLabelLookupSlice;
  LabelDelta delta(std::move(*staged));
  std::vector<NodeId> ids;
  for (size_t begin = 0; begin < count; begin += kLabelLookupSlice) {
    const size_t end = std::min(count, begin + kLabelLookupSlice);
    Snapshot committed = Snapshot::make(manifest_state_.for_lookups(), memtable_view_, store_.store, store_.paths);
    if (cached) committed.set_cache_set(cache_set_);
    ids.clear();
    for (size_t i = begin; i < end; ++i) ids.push_back(delta.entries()[i].id);
    auto found = committed.batch_lookup_nodes_projected("", ids, {});
    if (!found) return std::nullopt;
    for (size_t i = 0; i < found->size(); ++i) {
      const std::optional<NodeRecord>& record = (*found)[i];
      if (record) delta.set_old(begin + i, NodeLabels{true, {record->labels.begin(), record->labels.end()}});
    }
  }
  return delta;
}

std::optional<ClaimantDelta> WriterSession::compute_claimant_delta() const {
  MemtableIndexes::Map cached = memo_->memtable_indexes()->entries();
  if (cached.empty()) return std::nullopt;
  std::vector<LabelProperty> pairs;
  pairs.reserve(cached.size());
  for (auto it = cached.begin(); it != cached.end(); ++it) pairs.push_back(it.key());
  auto delta = memtable::claimant_delta(std::move(pairs), memtable_.map(), staged_overlay().map(),
                                        label_dict_.names());
  if (!delta) return std::nullopt;
  return std::move(*delta);
}

void WriterSession::apply_durable_batch(ManifestState state, uint64_t seq, bool had_nodes,
                                        std::optional<LabelDelta> label_delta,
                                        std::optional<ClaimantDelta> claimant_delta) {
  // The overlay holds each staged key's last change, which is what applying
  // the changes one by one leaves; taken in key order the inserts walk the
  // tree once instead of jumping about, and into an empty memtable the
  // overlay is the result.
  (void)staged_overlay();
  staged_changes_ = std::vector<StagedChange>();
  overlay_settled_ = 0;
  if (memtable_.empty()) {
    memtable_ = std::exchange(staged_overlay_, Memtable{});
  } else {
    const MemMap& overlay = staged_overlay_.map();
    std::vector<MemChange> changes;
    changes.reserve(overlay.size());
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
      changes.push_back(MemChange{&it.key(), it.value().lsn, &it.value().payload});
    }
    memtable::insert_all(memtable_, changes);
    changes = {};
    staged_overlay_ = Memtable{};
  }
  in_batch_ = false;
  // Released, not only emptied: a bulk load's lists would otherwise keep
  // their capacity for the session's life. Both are assigned new lists, as
  // `= {}` would empty the old ones and keep their room.
  staged_entries_ = std::vector<StagedEntry>();
  next_wal_seq_ = sat_inc(seq);
  set_state(std::move(state));
  committed_wal_seq_ = sat_inc(seq);
  prepared_.reset();
  if (had_nodes) memo_->apply_commit(label_delta, claimant_delta);
  publish_memtable_view();
  // A poisoned unique index refuses every later check by itself.
  (void)unique_index_->accept_batch();
  commits_since_snapshot_ = sat_inc(commits_since_snapshot_);
  if (snapshot_every_ != 0 && commits_since_snapshot_ >= snapshot_every_) write_memtable_snapshot();
  note_committed_state();
}

void WriterSession::write_memtable_snapshot() {
  Bytes body(recovery::encode_memtable_snapshot(memtable_, manifest_state_.manifest));
  auto put = store_.store->put(store_.paths.object_path({recovery::kMemtableSnapshotObject}),
                               std::move(body), PutMode::overwrite());
  // A failed write is tried again at the next commit; it never fails this one.
  if (put) commits_since_snapshot_ = 0;
}

Result<std::optional<CommitOutcome>, StorageError> WriterSession::commit_batch() {
  if (poisoned_) return unexpected(StorageError::precondition(std::string(kPoisonedMessage)));
  if (staged_entries_.empty()) return std::nullopt;
  if (commits_to_level0()) return commit_to_level0();

  const uint64_t seq = next_wal_seq_;
  const uint64_t last_lsn = staged_entries_.back().lsn;
  const uint64_t entries = staged_entries_.size();
  const bool had_nodes = in_batch_;

  // Deleting a batch of old manifest versions (their files' blocks freed,
  // their directories changed) costs about as much as the flushes this
  // commit waits for, so it runs meanwhile; it is waited for on every way
  // out, and the keeper is not touched before.
  JoinTrim trim{start_history_trim(manifest_state_.manifest.version + 1)};

  // The deltas (and the overlay they read, which the apply step needs
  // anyway) are worked out in memory while the segment and the manifest
  // body are encoded and written; nothing is applied before both are done.
  // Best effort: a delta that cannot be computed is left out.
  std::optional<LabelDelta> label_delta;
  std::optional<ClaimantDelta> claimant_delta;
  Result<void, StorageError> prepared_ok;
  Result<void, StorageError> segment;
  Result<ManifestPointer, StorageError> body = unexpected(StorageError::invariant("unreachable"));
  const WriterIdentity id = identity();
  // On a local store a small batch is committed on this thread alone: its
  // puts are a few system calls, and handing them and the deltas to other
  // threads costs more than it saves whenever those threads must wait for a
  // core (on a busy machine, several times the commit's own work).
  const bool one_thread = store_.store->local() && entries <= kOneThreadCommitEntries;
  const auto part_of_commit = [&](size_t part) {
    if (part == 0) {
      if (had_nodes) {
        label_delta = compute_label_delta();
        claimant_delta = compute_claimant_delta();
      } else {
        (void)staged_overlay();
      }
      return;
    }
    prepared_ok = prepare(seq, last_lsn);
    if (!prepared_ok) return;
    // Fast path: the segment and the manifest body (at the same time but on
    // one thread), each written whatever becomes of the other.
    const ManifestState& base = manifest_state_;
    const PreparedCommit& prepared = *prepared_;
    auto put_segment = [this, seq, &prepared] { return put_own_segment(seq, prepared.segment); };
    auto put_body = [this, &id, &base, &prepared] { return ManifestStore(store_).commit_cas(id, base, prepared.manifest); };
    if (one_thread) {
      segment = put_segment();
      body = put_body();
      return;
    }
    Task<Result<void, StorageError>> segment_task = runtime_->spawn_blocking(put_segment);
    Task<Result<ManifestPointer, StorageError>> body_task = runtime_->spawn_blocking(put_body);
    segment = joined(segment_task.get());
    body = joined(body_task.get());
  };
  if (one_thread) {
    part_of_commit(0);
    part_of_commit(1);
  } else {
    run_parts(2, part_of_commit);
  }
  KORVEL_TRY(std::move(prepared_ok));

  uint64_t written_seq = seq;
  Result<ManifestState, StorageError> state = unexpected(StorageError::invariant("unreachable"));
  if (segment && body) {
    state = publish(*body);
    if (!state) return unexpected(std::move(state).error());
  } else if (!segment && segment.error().is<StorageError::Precondition>()) {
    state = commit_collision(seq, last_lsn);
    if (!state) return unexpected(std::move(state).error());
    written_seq = next_wal_seq_;
  } else {
    // The batch can become visible only when its body and its segment are
    // both there; either may be after a put that reported a failure (a put
    // that timed out may even land later).
    const bool body_may_exist = body || store_failure(body.error());
    const bool segment_may_exist = segment || store_failure(segment.error());
    StorageError cause = !body ? std::move(body).error() : std::move(segment).error();
    if (body_may_exist && segment_may_exist) return unexpected(outcome_unknown(prepared_->manifest.version, cause));
    return unexpected(std::move(cause));
  }

  if (trim.task.valid()) (void)trim.task.get();
  apply_durable_batch(std::move(*state), written_seq, had_nodes, std::move(label_delta),
                      std::move(claimant_delta));
  release_after_batch(entries);
  return CommitOutcome{written_seq, last_lsn, entries, manifest_state_.manifest.version};
}

bool WriterSession::commits_to_level0() const {
  // The batch's SSTs rank below the memtable, so nothing committed may wait
  // there or in a segment that recovery would replay into it; nor may an
  // earlier attempt's body hold the next version's key.
  const Manifest& m = manifest_state_.manifest;
  return level0_commit_entries_ != 0 && staged_entries_.size() >= level0_commit_entries_ &&
         memtable_.empty() && m.wal_segments.empty() &&
         !(prepared_ && prepared_->base_version == m.version);
}

Result<std::optional<CommitOutcome>, StorageError> WriterSession::commit_to_level0() {
  const uint64_t last_lsn = staged_entries_.back().lsn;
  const uint64_t entries = staged_entries_.size();
  const bool had_nodes = in_batch_;
  const ManifestState& base = manifest_state_;
  JoinTrim trim{start_history_trim(base.manifest.version + 1)};

  // Each staged key's last change in key order: the rows a flush of the
  // memtable the ordinary commit leaves would take. The label delta reads
  // them as a map; edges alone need no map.
  std::vector<MemChange> rows;
  if (had_nodes) {
    rows = flush::rows_of(staged_overlay());
    // The overlay now holds every change that counts, for this attempt and
    // any later one: the list goes before the build, as the ordinary
    // commit's goes before its flush.
    staged_changes_ = std::vector<StagedChange>();
    overlay_settled_ = 0;
  } else {
    std::vector<MemChange> all;
    resize_prefaulted(all, staged_changes_.size());
    run_slices(all.size(), kRowsPerPickPart, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        const StagedChange& c = staged_changes_[k];
        all[k] = MemChange{&c.key, c.lsn, &c.payload};
      }
    });
    const std::vector<size_t> last = memtable::last_changes(all);
    resize_prefaulted(rows, last.size());
    run_slices(last.size(), kRowsPerPickPart, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) rows[k] = all[last[k]];
    });
  }
  std::optional<LabelDelta> label_delta;
  Result<flush::Level0, StorageError> built = unexpected(StorageError::invariant("unreachable"));
  flush::UploadQueue uploads(*runtime_, store_.store, 4);
  run_parts(2, [&](size_t part) {
    if (part == 0) {
      if (had_nodes) label_delta = compute_label_delta();
      return;
    }
    built = flush::build_level0(*runtime_, base.manifest.schema, label_dict_, rows, store_, uploads);
  });
  if (!built) {
    uploads.withdraw();
    return unexpected(std::move(built).error());
  }

  Manifest next = base.manifest.successor(writer_id_);
  next.label_dict = label_dict_;
  for (SstDescriptor& d : built->added) next.ssts.push_back(std::move(d));
  auto committed = flush::commit_manifest_change(store_, next, identity(), base);
  if (!committed) {
    StorageError cause = std::move(committed).error();
    // A fenced writer's body is never adopted. Any other body of ours that
    // could not be taken back may yet be published, SSTs and all: the batch
    // may be durable, and only a reopen tells.
    if (!cause.is<StorageError::Fenced>() && body_may_remain(store_, next)) {
      poisoned_ = true;
      return unexpected(StorageError::precondition(
          "commit outcome unknown: manifest version " + std::to_string(next.version) +
          " may hold this batch (" + cause.to_string() + "); reopen and look for the batch"));
    }
    // Nothing lists the SSTs: the rows stay staged for the next commit.
    uploads.withdraw();
    return unexpected(std::move(cause));
  }

  if (trim.task.valid()) (void)trim.task.get();
  Memtable applied = std::exchange(staged_overlay_, Memtable{});
  std::vector<StagedChange> changes = std::exchange(staged_changes_, {});
  overlay_settled_ = 0;
  std::vector<StagedEntry> staged = std::exchange(staged_entries_, {});
  in_batch_ = false;
  set_state(std::move(*committed));
  prepared_.reset();
  // As after a commit the batch's node changes reach the label counts; as
  // after a flush the memtable's indexes start empty.
  if (had_nodes) memo_->apply_commit(label_delta, std::nullopt);
  memo_->reset_memtable_indexes();
  publish_memtable_view();
  (void)unique_index_->accept_batch();
  (void)unique_index_->retain_populated();
  note_committed_state();
  free_flushed(std::move(applied));
  free_staged(std::move(changes), std::move(staged));
  // No segment holds the batch.
  return CommitOutcome{0, last_lsn, entries, manifest_state_.manifest.version};
}

}  // namespace korvel
