#include "korvel/storage/compact/run_pass.h"

#include <mutex>
#include <optional>
#include <thread>

#include "korvel/storage/compact/install.h"
#include "korvel/storage/compact/planning.h"
#include "korvel/storage/compact/prepare.h"
#include "korvel/storage/session/space.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::compact {

namespace {

// Owns a TicketMutex taken with a stop token.
class Held {
 public:
  Held(TicketMutex& m, std::stop_token stop) : m_(&m), held_(m.lock_until_stopped(std::move(stop))) {}
  ~Held() {
    if (held_) m_->unlock();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  explicit operator bool() const { return held_; }
  void unlock() {
    if (held_) m_->unlock();
    held_ = false;
  }

 private:
  TicketMutex* m_;
  bool held_;
};

StorageError cancelled() { return StorageError::invariant(kPassCancelled); }

}  // namespace

Result<CompactionReport, StorageError> run_pass(Runtime& runtime, TicketMutex& compaction_mutex,
                                                TicketMutex& writer_mutex, WriterSession& session,
                                                std::stop_token stop) {
  Held pass(compaction_mutex, stop);
  if (!pass) return unexpected(cancelled());

  std::optional<Manifest> basis;
  WriterIdentity identity;
  StoreHandle store;
  {
    Held writer(writer_mutex, stop);
    if (!writer) return unexpected(cancelled());
    basis = session.manifest_state().manifest;
    identity = session.identity();
    store = session.store();
  }
  CompactionReport report;
  report.manifest_version_before = basis->version;
  report.l0_before = max_l0_per_group(*basis);

  if (!has_work(*basis, base_bytes(), level_ratio())) {
    Held writer(writer_mutex, stop);
    if (!writer) return unexpected(cancelled());
    report.manifest_version_after = session.manifest_state().manifest.version;
    report.l0_after = max_l0_per_group(session.manifest_state().manifest);
    (void)session.sweep_orphans();  // what it misses, the next one finds
    return report;
  }

  PreparedCompaction prepared =
      KORVEL_TRY(prepare(runtime, *basis, identity.epoch, store, base_bytes(), level_ratio(), stop));
  basis.reset();
  std::this_thread::yield();

  // A free writer mutex is taken whatever the token says, so a stop that
  // came during the prepare is honoured here.
  if (stop.stop_requested()) return unexpected(cancelled());
  Held writer(writer_mutex, stop);
  if (!writer) return unexpected(cancelled());
  InstallCounts counts = KORVEL_TRY(session.install_compaction<InstallCounts>(
      [&](const ManifestState& current, const WriterIdentity& id, WriterSession& s)
          -> Result<std::pair<ManifestState, InstallCounts>, StorageError> {
        auto out = KORVEL_TRY(install_prepared(std::move(prepared), current, id, s.store()));
        return std::pair{std::move(out.manifest), out.counts};
      }));
  report.manifest_version_after = session.manifest_state().manifest.version;
  report.l0_after = max_l0_per_group(session.manifest_state().manifest);
  report.source_ssts_removed = counts.source_ssts_removed;
  report.new_ssts_written = counts.new_ssts_written;
  report.bloom_sidecars_written = counts.bloom_sidecars_written;
  // A pass that only built search indexes may remove nothing (a first
  // build) and write nothing (a build that failed), yet it installs.
  report.applied = counts.installed;
  (void)session.sweep_orphans();  // what it misses, the next one finds
  return report;
}

}  // namespace korvel::compact
