// The session's side of flush, compaction install and discard.
#include "korvel/core/paced_free.h"
#include "korvel/core/release_memory.h"
#include "korvel/storage/session/space.h"
#include "korvel/storage/session/writer_session.h"
#include "korvel/storage/read/snapshot_memo.h"
#include "korvel/storage/memtable/unique_index.h"

namespace korvel {

namespace {
// Flushed rows from which freeing them is left to a pool thread.
constexpr uint64_t kFreeAsideRows = 65536;
}  // namespace

WriterSession::FlushGuard::FlushGuard(WriterSession& session)
    : session_(session), taken_(std::exchange(session.memtable_, Memtable{})) {
  // The published view is left alone: until the flush ends, snapshots keep
  // reading the taken rows through it.
}

WriterSession::FlushGuard::~FlushGuard() {
  if (armed_) {
    session_.put_back(std::move(taken_));
    return;
  }
  session_.free_flushed(std::move(taken_));
}

void WriterSession::free_flushed(Memtable rows) {
  // Freeing a million flushed rows takes most of a second; the flush need
  // not wait for it. A refused task frees them here instead. Their pages,
  // and those the flush's own buffers freed, then go back to the system.
  // The release makes way for reads meanwhile (FreePacer).
  if (rows.len() >= kFreeAsideRows) {
    Runtime& runtime = *runtime_;
    (void)runtime.spawn_blocking([rows = std::move(rows), &runtime]() mutable {
      // The runtime joins its running tasks at shutdown, so it outlives this.
      rows.clear_stepwise(FreePacer(&runtime.stopping()));
      release_free_memory();
    });
  }
}

void WriterSession::free_staged(std::vector<StagedChange> changes, std::vector<StagedEntry> entries) {
  // A bulk batch's millions of entries take a tenth of a second and more
  // to free, which the commit need not wait for. A refused task frees them
  // as it goes.
  if (entries.size() < kFreeAsideRows) return;
  (void)runtime().spawn_blocking([changes = std::move(changes), entries = std::move(entries)]() mutable {
    std::vector<StagedChange>().swap(changes);
    std::vector<StagedEntry>().swap(entries);
    release_free_memory();
  });
}

void WriterSession::release_after_batch(uint64_t entries) {
  // A bulk batch's lists and staged changes were just freed on this thread.
  if (entries >= kFreeAsideRows) (void)runtime().spawn_blocking([] { release_free_memory(); });
}

void WriterSession::put_back(Memtable taken) {
  // Nothing written meanwhile (the writer mutex was held throughout): the
  // rows go back as they were taken, not one by one.
  if (memtable_.len() == 0) {
    memtable_ = std::move(taken);
    publish_memtable_view();
    return;
  }
  for (auto it = taken.map().begin(); it != taken.map().end(); ++it) {
    // Whatever the session wrote meanwhile is newer, and wins a tie.
    const MemValue* current = memtable_.map().find(it.key());
    if (current != nullptr && current->lsn >= it.value().lsn) continue;
    memtable::insert(memtable_, it.key(), it.value().lsn, it.value().payload);
  }
  publish_memtable_view();
}

void WriterSession::finish_flush(ManifestState committed) {
  const bool released = committed.manifest.version != manifest_state_.manifest.version;
  set_state(std::move(committed));
  retire_removed_ssts();
  publish_memtable_view();
  memo_->reset_memtable_indexes();
  (void)unique_index_->retain_populated();
  note_committed_state();
  // The segments the flush took out of the catalog go now, not at the next
  // compaction: with a segment per commit they pile up fast. A failed sweep
  // leaves them to the next one; the flush itself has succeeded.
  if (released) (void)sweep_flushed();
}

void WriterSession::discard_staged() {
  // Assigned a new list: `= {}` would empty the old one and keep its room.
  staged_entries_ = std::vector<StagedEntry>();
  staged_changes_ = std::vector<StagedChange>();
  staged_overlay_ = Memtable{};
  overlay_settled_ = 0;
  in_batch_ = false;
  ++batch_counter_;
  (void)unique_index_->discard_batch();
  // A failed attempt of the discarded batch may have left a manifest body
  // for the next version, which would block every later commit of this
  // session; take it back while its bytes are known.
  if (prepared_ && prepared_->base_version == manifest_state_.manifest.version) {
    auto withdrawn = withdraw_own_body(*prepared_);
    if (withdrawn) {
      prepared_.reset();
    } else if (withdrawn.error().is<StorageError::Invariant>()) {
      // The discarded batch was committed after all: the session's view no
      // longer matches the store; only a reopen can repair it.
      poisoned_ = true;
    }
  } else {
    prepared_.reset();
  }
}

void WriterSession::replace_schema_arc(ManifestState committed) {
  set_state(std::move(committed));
  note_committed_state();
}

void WriterSession::update_shared_state() {
  memo_->invalidate_lookups();
  publish_memtable_view();
}

}  // namespace korvel
