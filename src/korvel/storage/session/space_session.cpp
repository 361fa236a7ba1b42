// The session's side of keeping its namespace's storage bounded.
#include <chrono>

#include "korvel/storage/session/space.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel {

void WriterSession::note_committed_state() {
  if (!space_) return;
  space_->note_state(manifest_state_);
  (void)space_->trim_history(store_, manifest_state_);
}

Result<space::Counts, StorageError> WriterSession::sweep_orphans() {
  if (!space_) return space::Counts{};
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  return space_->sweep(store_, manifest_state_, now_ms);
}

}  // namespace korvel
