// Keeping a namespace's storage bounded. Every commit writes a whole
// manifest body and a pointer copy, flushes drop WAL segments from the
// catalog and compactions replace SSTs; without this nothing would ever
// delete those objects.
//
// - Manifest history: after a commit lands, the bodies and pointer copies of
//   versions older than the newest `history` go (the pointer copy of version
//   0 stays: it is what refuses a second bootstrap of the namespace).
// - The orphan sweep (end of every compaction pass, and on open): by listing,
//   it deletes SST and sidecar objects that no retained version references,
//   WAL segments that the current version does not list, and staging
//   leftovers, and aborts the incomplete multipart uploads of killed
//   writers, once they are older than the grace period, so that a fenced
//   client or a reader on an older snapshot keeps reading for that long. A
//   delete that fails is simply met again by the next sweep's listing.
// - WAL segments are read only by an open, which replays those of the
//   version it claims: the newest. So a segment goes once the current
//   version no longer lists it and the grace period has passed since it was
//   released, whatever older retained versions list. The sweep at the end of
//   every flush deletes just those (and old manifest versions): SSTs wait
//   for the next full sweep, since a compaction pass may be uploading new
//   ones that no version lists yet.
// - A segment this session wrote and a version it published released goes at
//   once. Only versions of this session ever listed it, and another open
//   could have claimed one of them only by fencing this session before the
//   release, whose commit would then have failed; every later claim lands
//   on a version that no longer lists it. Segments the session found listed
//   when it opened keep the grace period.
// - Likewise an SST (with its sidecars) that this session made and a version
//   it published released goes at the next full sweep, the one that ends
//   the compaction pass replacing it, once no snapshot of this process holds
//   it. Snapshots of other processes were all taken from versions before
//   this session's claim, which never listed it.
// - Each sweep round issues a bounded number of deletes; a sweep runs
//   another round only while the last one used them all, none failing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_state.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel::space {

inline constexpr const char* kHistoryVariable = "KORVEL_MANIFEST_HISTORY";
inline constexpr const char* kGraceVariable = "KORVEL_ORPHAN_GRACE_SECONDS";
inline constexpr uint64_t kDefaultHistory = 32;
inline constexpr int64_t kDefaultGraceMs = 3'600'000;
// Deletes one sweep round may issue.
inline constexpr uint64_t kMaxDeletesPerSweep = 4096;
// The history is trimmed once this many versions are due, so that the
// mirror read it needs is paid once per batch, not per commit.
inline constexpr uint64_t kHistoryTrimBatch = 8;

struct Settings {
  uint64_t history = kDefaultHistory;  // retained versions, at least 1
  int64_t grace_ms = kDefaultGraceMs;
  uint64_t max_deletes = kMaxDeletesPerSweep;
};

// KORVEL_MANIFEST_HISTORY (0 or unparsable: 32) and
// KORVEL_ORPHAN_GRACE_SECONDS (unparsable: 1 hour, or 0 for an in-memory
// store, whose objects no other process can be reading).
Settings settings_from_env(bool memory_store);

// The wall clock in milliseconds since the epoch.
int64_t now_ms();

// What a sweep covers: everything, or only what a flush releases (WAL
// segments and the manifest history).
enum class Reach { Everything, Flushed };

// What one trim or sweep deleted, by kind, and the deletes that failed.
struct Counts {
  uint64_t manifests = 0;  // bodies and pointer copies
  uint64_t wal = 0;
  uint64_t ssts = 0;  // SSTs, sidecars, text-index and vector-graph objects
  uint64_t staging = 0;
  uint64_t uploads = 0;  // incomplete multipart uploads aborted
  uint64_t failed = 0;

  uint64_t deleted() const { return manifests + wal + ssts + staging + uploads; }
  Counts& operator+=(const Counts& o);
};

// The object id an SST-area file name starts with ("<uuid>-..."): every
// sidecar shares its SST's id. None for a name of another shape.
std::optional<std::string> object_id_of(std::string_view key);

// The object ids that a manifest's SST descriptors (and their sidecars)
// use, sorted.
std::vector<std::string> referenced_ids(const Manifest& m);

class Keeper {
 public:
  // `opened_ms`: when the session had claimed the namespace.
  Keeper(Settings s, int64_t opened_ms) : settings_(s), opened_ms_(opened_ms) {}

  Settings& settings() { return settings_; }
  const Settings& settings() const { return settings_; }

  // Called whenever the session's committed state changes (at `now_ms`),
  // first with the state it claimed: remembers the SSTs it lists for as
  // long as a snapshot shares its index, so that no reader of this process
  // loses an object under it, and when WAL segments and SSTs left the
  // catalog.
  void note_state(const ManifestState& state, int64_t now_ms);

  // After a commit of `current`: deletes the bodies and pointer copies that
  // fell out of the history. Known only after this session's first sweep,
  // which lists what is there.
  Counts trim_history(const StoreHandle& store, const ManifestState& current);
  // The same for the version `version`, which may still be being committed:
  // it frees nothing the mirror has not passed, so nothing of the versions
  // before it that stay current should the commit fail.
  Counts trim_history(const StoreHandle& store, uint64_t version);
  // Whether trim_history(store, version) has a batch of versions to delete.
  bool trim_due(uint64_t version) const;

  // The orphan sweep. Does nothing when the store's newest pointer is not
  // `current` under this writer's epoch: another writer owns the namespace.
  Result<Counts, StorageError> sweep(const StoreHandle& store, const ManifestState& current,
                                     int64_t now_ms, Reach reach = Reach::Everything);

 private:
  // WAL segments lo..hi (by number) that left the catalog at at_ms.
  struct Released {
    uint64_t lo = 0;
    uint64_t hi = 0;
    int64_t at_ms = 0;
  };

  // One round of the sweep; `exhausted` tells whether it used every delete
  // it may issue.
  Result<Counts, StorageError> sweep_round(const StoreHandle& store, const ManifestState& current,
                                           int64_t now_ms, Reach reach, bool& exhausted);
  void note_wal(const Manifest& m, int64_t now_ms);
  // When segment `seq` left the catalog as far as this session knows: a
  // segment it never saw listed left before the session opened.
  int64_t released_at(uint64_t seq) const;
  bool freed_at_once(uint64_t seq) const;
  // Keeps those of the ids that left the catalog which this session made.
  void note_released_ssts(const std::vector<std::string>& before, const std::vector<std::string>& after);

  struct Live {
    std::weak_ptr<const ManifestIndex> index;
    std::shared_ptr<const std::vector<std::string>> ids;
  };

  Settings settings_;
  std::vector<Live> live_;
  // The SSTs of the last state noted and their ids: a commit keeps both.
  std::vector<Uuid> last_sst_ids_;
  std::shared_ptr<const std::vector<std::string>> last_ids_;
  // Versions below this are gone from the store (pointer copy 0 aside).
  std::optional<uint64_t> trimmed_below_;
  int64_t opened_ms_;
  // The segment numbers the last noted state lists, sorted, and the
  // releases seen since the session opened, oldest first.
  std::vector<uint64_t> listed_wal_;
  // The list itself, shared: a commit's list is this one and its new segment.
  WalSegmentList noted_wal_;
  std::vector<Released> released_wal_;
  // Segments numbered from here on are this session's own (known once the
  // claimed state is noted); those of them its versions released, sorted,
  // until a sweep has deleted them.
  std::optional<uint64_t> own_wal_from_;
  std::vector<uint64_t> own_released_wal_;
  // The SST ids of the claimed state, and those of this session's own SSTs
  // that its versions released, until a sweep has deleted their objects.
  std::shared_ptr<const std::vector<std::string>> claimed_ids_;
  std::set<std::string> own_released_ids_;
};

// Aborts the incomplete multipart uploads under `prefix` started before
// `cutoff_ms` (one without a start time only when `ageless_ok`), at most
// `budget` of them. A failed abort is counted and met again by the next
// listing; a failed listing is returned.
StoreResult<void> sweep_uploads(ObjectStore& store, const std::string& prefix, int64_t cutoff_ms, bool ageless_ok,
                                uint64_t& budget, Counts& c);

// Counters in the profiling registry, one record per object:
// "space::trim_history.deleted", "space::sweep.manifest", "space::sweep.wal",
// "space::sweep.sst", "space::sweep.staging", "space::sweep.upload",
// "space::sweep.failed".
void record(const Counts& c, bool sweep);

}  // namespace korvel::space
