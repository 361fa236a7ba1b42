// Claim of a namespace by a writer that opens it, and the repair of a
// manifest body that a stopped writer left without its pointer copy.
#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "korvel/core/hash.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/wal/wal_segment.h"

namespace korvel {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
uint64_t saturating_inc(uint64_t v) { return v == kMaxU64 ? v : v + 1; }

// Lost races in a row at one base version before a repair is tried, and
// the repairs one call may run.
constexpr uint32_t kLossesBeforeRepair = 8;
constexpr uint32_t kMaxRepairs = 4;
// Rounds of "segment missing, placeholder put finds it taken" before the
// repair gives up: only a store that deletes behind our back loops here.
constexpr int kMaxPlaceholderRounds = 16;

enum class OrphanVerdict { Intact, Delete };

}  // namespace

std::chrono::microseconds ClaimRetryPolicy::delay(uint32_t lost_races, uint64_t random) const {
  if (lost_races == 0 || max_backoff.count() <= 0) return std::chrono::microseconds(0);
  uint64_t cap = static_cast<uint64_t>(max_backoff.count());
  uint64_t d = static_cast<uint64_t>(std::max<int64_t>(initial_backoff.count(), 0));
  for (uint32_t i = 1; i < lost_races && d < cap; ++i) d *= 2;
  d = std::min(d, cap);
  return std::chrono::microseconds(static_cast<int64_t>(random % (d + 1)));
}

Result<std::pair<ManifestState, WriterIdentity>, StorageError> ManifestStore::reconcile_on_open()
    const {
  std::optional<uint64_t> last_contested;
  uint32_t losses_here = 0;
  uint32_t repairs = 0;
  uint32_t lost_races = 0;
  std::mt19937_64 jitter{std::random_device{}()};

  for (;;) {
    ManifestState base = KORVEL_TRY(load_current());
    Manifest next = base.manifest.successor(Uuid::new_v7());
    next.epoch = saturating_inc(base.manifest.epoch);
    Uuid session_writer = Uuid::new_v7();
    WriterIdentity session{session_writer, next.epoch};
    WriterIdentity committer{session_writer, base.manifest.epoch};

    auto committed = commit(std::move(next), committer, base);
    if (committed) return std::pair{std::move(*committed), session};
    // Another open that claimed a newer epoch first shows up as "fenced":
    // this writer has written nothing yet, so it is a lost race like any other.
    if (!committed.error().is<StorageError::ManifestCommitCas>() &&
        !committed.error().is<StorageError::Fenced>()) {
      return unexpected(std::move(committed).error());
    }

    // Races lost to a writer that keeps committing end here instead of
    // spinning; the caller sees the last lost race.
    if (++lost_races >= retry_.max_lost_races) return unexpected(std::move(committed).error());

    const uint64_t b = base.pointer.version;
    if (!last_contested || *last_contested != b) {
      last_contested = b;
      losses_here = 0;
    } else if (++losses_here >= kLossesBeforeRepair) {
      if (repairs >= kMaxRepairs) {
        return unexpected(StorageError(StorageError::OrphanManifestBody{saturating_inc(b)}));
      }
      ++repairs;
      KORVEL_TRY(repair_orphan_body(base, saturating_inc(b)));
      losses_here = 0;
    }
    auto wait = retry_.delay(lost_races, jitter());
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
}

StorageError ManifestStore::lost_publication(uint64_t mirror, uint64_t v) const {
  const std::string mirror_key = current_pointer_key();
  const std::string mirrored_body = paths_.manifest_body(mirror);
  auto head = store_->head(mirrored_body);
  if (!head && !head.error().is_not_found()) return StorageError(std::move(head).error());
  if (head) {
    return StorageError::corrupted(paths_.manifest_pointer(v),
                                   "pointer copy is missing although " + mirror_key + " names version " +
                                       std::to_string(mirror) + " and " + mirrored_body + " exists");
  }
  return StorageError::corrupted(mirror_key, "names version " + std::to_string(mirror) +
                                                 ", whose manifest body does not exist");
}

Result<void, StorageError> ManifestStore::repair_orphan_body(const ManifestState& base,
                                                             uint64_t v) const {
  auto copy = store_->head(paths_.manifest_pointer(v));
  if (copy) return {};  // the pointer advanced: nothing to repair
  if (!copy.error().is_not_found()) return unexpected(StorageError(std::move(copy).error()));

  const std::string body_key = paths_.manifest_body(v);
  auto body = store_->get(body_key);
  if (!body) {
    if (body.error().is_not_found()) return {};
    return unexpected(StorageError(std::move(body).error()));
  }

  // current.json names only published versions, so a body at or below the
  // version it names, with no pointer copy that far, means a lost pointer
  // copy or a damaged mirror; adopting or deleting would hide which.
  if (auto mirror = mirror_version(); mirror && *mirror >= v) {
    auto current = load_current();
    if (current && current->pointer.version < v) return unexpected(lost_publication(*mirror, v));
  }

  auto check = [&]() -> Result<OrphanVerdict, StorageError> {
    auto orphan = manifest::decode_manifest(body->view());
    if (!orphan) return OrphanVerdict::Delete;
    if (orphan->version != v || orphan->epoch < base.manifest.epoch) return OrphanVerdict::Delete;

    std::set<std::string_view> base_paths;
    for (const auto& d : base.manifest.ssts) base_paths.insert(d.path);
    for (const auto& d : orphan->ssts) {
      if (base_paths.contains(d.path)) continue;
      auto head = store_->head(paths_.resolve_descriptor_path(d.path));
      if (head) continue;
      if (head.error().is_not_found()) return OrphanVerdict::Delete;
      return unexpected(StorageError(std::move(head).error()));
    }

    std::set<uint64_t> base_seqs;
    for (const auto& w : base.manifest.wal_segments) base_seqs.insert(w.seq);
    for (const auto& w : orphan->wal_segments) {
      if (base_seqs.contains(w.seq)) continue;
      const std::string key = paths_.wal_segment(w.seq);
      if (w.path != key) return OrphanVerdict::Delete;
      std::optional<Bytes> segment;
      for (int round = 0; !segment; ++round) {
        auto got = store_->get(key);
        if (got) {
          segment = std::move(*got);
          break;
        }
        if (!got.error().is_not_found()) return unexpected(StorageError(std::move(got).error()));
        // The segment never landed: fill its number with an empty segment
        // so that the stopped writer can never write it later.
        auto put = store_->put(key, Bytes(wal::encode_segment({})), PutMode::create());
        if (put) return OrphanVerdict::Delete;
        if (!put.error().is_already_exists() || round + 1 >= kMaxPlaceholderRounds) {
          return unexpected(StorageError(std::move(put).error()));
        }
      }
      if (!w.xxh3 || *w.xxh3 != xxh3_64(segment->span())) return OrphanVerdict::Delete;
      auto records = wal::decode_segment(w.seq, *segment);
      if (!records || records->records.empty() || records->records.back().lsn != w.last_lsn) {
        return OrphanVerdict::Delete;
      }
    }

    // A slot the manifest history freed: the base was stale; reload. Asked
    // before the adoption, since another opener may build on it at once.
    if (mirror_at_or_after(v)) return OrphanVerdict::Intact;
    // Adopt: the orphan becomes the current version. Its writer may have
    // stopped before flushing what it wrote (a deferred put), so the orphan's
    // objects reach stable storage before a durable pointer copy names them.
    std::vector<std::string> adopted{body_key};
    for (const auto& w : orphan->wal_segments) {
      if (!base_seqs.contains(w.seq)) adopted.push_back(w.path);
    }
    if (auto flushed = store_->flush_objects(adopted); !flushed)
      return unexpected(StorageError(std::move(flushed).error()));
    ManifestPointer pointer{v, orphan->epoch, body_key};
    Bytes pointer_bytes(manifest::encode_pointer(pointer));
    auto put = put_create_only(paths_.manifest_pointer(v), pointer_bytes);
    if (!put) {
      if (put.error().is_already_exists()) return OrphanVerdict::Intact;
      return unexpected(put.error());
    }
    // Adopted once the pointer copy exists; the mirror may lag.
    (void)put_pointer(pointer_bytes);
    return OrphanVerdict::Intact;
  };

  auto verdict = KORVEL_TRY(check());
  if (verdict == OrphanVerdict::Intact) return {};
  auto del = store_->del(body_key);
  if (!del && !del.error().is_not_found()) return unexpected(StorageError(std::move(del).error()));
  return {};
}

}  // namespace korvel
