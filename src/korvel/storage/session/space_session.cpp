// The session's side of keeping its namespace's storage bounded.
#include "korvel/storage/session/space.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel {

void WriterSession::note_committed_state() {
  if (!space_) return;
  space_->note_state(manifest_state_, space::now_ms());
  (void)space_->trim_history(store_, manifest_state_);
}

Task<space::Counts> WriterSession::start_history_trim(uint64_t version) {
  if (!space_ || !space_->trim_due(version)) return {};
  // Nothing else touches the keeper until the commit has waited for this.
  return runtime_->spawn_blocking(
      [keeper = space_.get(), store = store_, version] { return keeper->trim_history(store, version); });
}

Result<space::Counts, StorageError> WriterSession::sweep_orphans() {
  if (!space_) return space::Counts{};
  return space_->sweep(store_, manifest_state_, space::now_ms());
}

Result<space::Counts, StorageError> WriterSession::sweep_flushed() {
  if (!space_) return space::Counts{};
  return space_->sweep(store_, manifest_state_, space::now_ms(), space::Reach::Flushed);
}

}  // namespace korvel
