// ManifestStore: the catalog machinery of one namespace. It finds and loads
// the current catalog version, bootstraps version 0, commits version
// base + 1 in two halves (claim the body key, then publish the pointer copy
// and the current.json mirror) and claims the namespace on open.
//
// Agreement between writers comes only from create-only puts: of two
// writers racing for one version exactly one creates the pointer copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/manifest_state.h"
#include "korvel/storage/objstore/object_store.h"
#include "korvel/storage/objstore/paths.h"
#include "korvel/storage/objstore/store_handle.h"

namespace korvel {

// The identity under which a writer session commits.
struct WriterIdentity {
  Uuid writer_id;
  uint64_t epoch = 0;
  friend bool operator==(const WriterIdentity&, const WriterIdentity&) = default;
};

// How the claim on open paces itself after lost races. Another writer that
// commits without pause must not make an open spin forever: retries wait a
// jittered, exponentially growing delay and stop after max_lost_races.
struct ClaimRetryPolicy {
  uint32_t max_lost_races = 128;  // above the 41 that the orphan-repair rule needs
  std::chrono::microseconds initial_backoff{500};
  std::chrono::microseconds max_backoff{50'000};

  // Delay before the next attempt after `lost_races` (>= 1) lost races in a
  // row: uniform in [0, min(max, initial * 2^(lost_races - 1))], drawn
  // from `random`.
  std::chrono::microseconds delay(uint32_t lost_races, uint64_t random) const;
};

class ManifestStore {
 public:
  ManifestStore(ObjectStorePtr store, NamespacePaths paths)
      : store_(std::move(store)), paths_(std::move(paths)) {}
  explicit ManifestStore(const StoreHandle& handle) : ManifestStore(handle.store, handle.paths) {}

  const NamespacePaths& paths() const { return paths_; }
  const ObjectStorePtr& store() const { return store_; }
  void set_claim_retry_policy(const ClaimRetryPolicy& p) { retry_ = p; }

  // The current catalog version: newest pointer copy (or current.json when
  // there is none), then the body it names. An empty namespace fails with
  // the object store's not-found error.
  Result<ManifestState, StorageError> load_current() const;

  // Writes version 0 (body, pointer copy, current.json) of a new namespace.
  Result<ManifestState, StorageError> bootstrap(const Uuid& writer_id) const;

  // commit_step timed as one operation.
  Result<ManifestState, StorageError> commit(Manifest next, const WriterIdentity& id,
                                             const ManifestState& base) const;
  // Claim, then (only when the claim succeeds) publish.
  Result<ManifestState, StorageError> commit_step(Manifest next, const WriterIdentity& id,
                                                  const ManifestState& base) const;

  // The claim half: fencing and version checks, then the body put
  // create-only. Returns the pointer that will publish the body.
  Result<ManifestPointer, StorageError> commit_cas(const WriterIdentity& id,
                                                   const ManifestState& base,
                                                   const Manifest& next) const;
  // The publish half: the pointer copy put create-only (the commit point),
  // then current.json. Once the pointer copy exists the version is
  // committed, so a failed current.json overwrite does not fail the call:
  // the loader reads current.json only when it finds no pointer copy.
  Result<ManifestState, StorageError> write_and_swap(const WriterIdentity& id,
                                                     const ManifestState& base, Manifest next,
                                                     ManifestPointer claim) const;
  // The same, taking `next` into the returned state only once the version
  // is committed: a caller that may try again keeps it after a failure
  // without copying it for every attempt.
  Result<ManifestState, StorageError> write_and_swap_kept(const WriterIdentity& id,
                                                          const ManifestState& base, Manifest& next,
                                                          ManifestPointer claim) const;

  Result<PutResult, StorageError> put_create_only(const std::string& key, Bytes payload,
                                                  bool deferred = false) const;
  Result<void, StorageError> put_pointer(Bytes payload) const;

  // Claims the namespace for a new writer: commits base + 1 under the base
  // epoch + 1 and returns that state with the session's identity. Adopts or
  // deletes a body that a stopped writer left without its pointer copy.
  Result<std::pair<ManifestState, WriterIdentity>, StorageError> reconcile_on_open() const;

  // Steps of the load and of reconciliation, public for their tests.
  struct ResolvedPointer {
    ManifestPointer pointer;
    std::optional<std::string> e_tag;
    std::optional<std::string> version;
    std::string key;  // the object the pointer was read from
  };
  Result<std::optional<uint64_t>, StorageError> latest_pointer_version() const;
  Result<ResolvedPointer, StorageError> resolve_pointer() const;
  Result<void, StorageError> repair_orphan_body(const ManifestState& base, uint64_t v) const;

  // Whether current.json already names version `v` or a later one. Old
  // pointer copies are deleted (manifest history), so a stale writer's
  // create-only claim of such a version can succeed; the mirror, which the
  // history never lets fall behind a deleted version, tells it apart. A
  // mirror that cannot be read or decoded proves nothing: false.
  bool mirror_at_or_after(uint64_t v) const;
  // The version current.json names; nullopt when it cannot be read or decoded.
  std::optional<uint64_t> mirror_version() const;

  // Forward probes before the load gives up with PointerResolveStale.
  static constexpr uint32_t kMaxPointerProbes = 8192;

 private:
  std::string current_pointer_key() const;
  // The error for a version v <= `mirror` (the version current.json names)
  // when no pointer copy of v or later exists: a lost pointer copy when the
  // mirrored version's body exists, else a damaged mirror.
  StorageError lost_publication(uint64_t mirror, uint64_t v) const;

  ObjectStorePtr store_;
  NamespacePaths paths_;
  ClaimRetryPolicy retry_;
};

}  // namespace korvel
