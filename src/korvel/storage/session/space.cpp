#include "korvel/storage/session/space.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>

#include "korvel/core/profile.h"
#include "korvel/core/uuid.h"
#include "korvel/core/env.h"
#include "korvel/storage/objstore/fault_store.h"
#include "korvel/storage/objstore/local.h"
#include "korvel/storage/wal/wal_segment.h"

namespace korvel::space {

namespace {

constexpr size_t kUuidTextLength = 36;

std::string_view file_name(std::string_view key) {
  auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// Sixteen lower-case hex digits as a number; none for anything else.
std::optional<uint64_t> hex16(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// The version of a name this system writes: <letter><16 hex digits>.json.
std::optional<uint64_t> numbered_name(std::string_view name, char letter) {
  if (name.size() != 1 + 16 + 5 || name.front() != letter || !name.ends_with(".json")) return std::nullopt;
  return hex16(name.substr(1, 16));
}

// The .wal segment number of a file name; none for anything else.
std::optional<uint64_t> segment_number(std::string_view name) {
  if (name.size() != 16 + 4 || !name.ends_with(".wal")) return std::nullopt;
  return hex16(name.substr(0, 16));
}

int64_t instant_ms(const UtcInstant& t) { return t.seconds * 1000 + static_cast<int64_t>(t.nanos / 1'000'000); }

uint64_t oldest_retained(uint64_t current, uint64_t history) {
  const uint64_t keep = std::max<uint64_t>(history, 1);
  return current + 1 > keep ? current + 1 - keep : 0;
}

// Deletes `key` unless the budget is spent; a failure is counted and left
// for the next sweep's listing.
bool try_delete(ObjectStore& store, const std::string& key, uint64_t& budget, uint64_t& kind, Counts& c) {
  if (budget == 0) return false;
  --budget;
  if (auto del = store.del(key); !del) {
    ++c.failed;
    return false;
  }
  ++kind;
  return true;
}

// Replaces `key` with `empty` (same budget and counts as try_delete).
bool try_empty(ObjectStore& store, const std::string& key, const std::string& empty, uint64_t& budget,
               uint64_t& kind, Counts& c) {
  if (budget == 0) return false;
  --budget;
  if (auto put = store.put(key, Bytes(empty), PutMode::overwrite()); !put) {
    ++c.failed;
    return false;
  }
  ++kind;
  return true;
}

void add_id(std::set<std::string>& ids, std::string_view path) {
  if (auto id = object_id_of(path)) ids.insert(std::move(*id));
}

}  // namespace

Counts& Counts::operator+=(const Counts& o) {
  manifests += o.manifests;
  wal += o.wal;
  ssts += o.ssts;
  staging += o.staging;
  uploads += o.uploads;
  failed += o.failed;
  return *this;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Settings settings_from_env(bool memory_store) {
  Settings s;
  s.grace_ms = memory_store ? 0 : kDefaultGraceMs;
  if (auto v = env::count(kHistoryVariable); v && *v != 0) s.history = *v;
  if (auto v = env::count(kGraceVariable)) {
    constexpr uint64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
    s.grace_ms = static_cast<int64_t>(std::min(*v, kMaxSeconds)) * 1000;
  }
  return s;
}

std::optional<std::string> object_id_of(std::string_view key) {
  std::string_view name = file_name(key);
  if (name.size() <= kUuidTextLength || name[kUuidTextLength] != '-') return std::nullopt;
  std::string_view id = name.substr(0, kUuidTextLength);
  if (!parse_uuid(id)) return std::nullopt;
  return std::string(id);
}

std::vector<std::string> referenced_ids(const Manifest& m) {
  std::set<std::string> ids;
  for (const SstDescriptor& d : m.ssts) {
    ids.insert(d.id.to_string());
    add_id(ids, d.path);
    if (d.bloom) add_id(ids, d.bloom->path);
    if (d.label_index) add_id(ids, d.label_index->path);
    if (d.node_locator) add_id(ids, d.node_locator->path);
    for (const auto& u : d.unique_property_indices) {
      add_id(ids, u.path);
      if (u.paged) add_id(ids, u.paged->path);
    }
    for (const auto& e : d.equality_property_indices) {
      add_id(ids, e.path);
      if (e.paged) add_id(ids, e.paged->path);
    }
  }
  return {ids.begin(), ids.end()};
}

void Keeper::note_state(const ManifestState& state, int64_t now_ms) {
  note_wal(state.manifest, now_ms);
  std::erase_if(live_, [](const Live& l) { return l.index.expired(); });
  // Commits keep the SST list: share the previous id list then.
  std::shared_ptr<const std::vector<std::string>> ids;
  if (!live_.empty()) {
    if (auto prev = live_.back().index.lock(); prev && prev == state.index) return;
  }
  std::vector<Uuid> sst_ids;
  sst_ids.reserve(state.manifest.ssts.size());
  for (const SstDescriptor& d : state.manifest.ssts) sst_ids.push_back(d.id);
  if (last_ids_ && sst_ids == last_sst_ids_) {
    ids = last_ids_;
  } else {
    ids = std::make_shared<const std::vector<std::string>>(referenced_ids(state.manifest));
    if (!claimed_ids_) claimed_ids_ = ids;
    if (last_ids_) note_released_ssts(*last_ids_, *ids);
    last_sst_ids_ = std::move(sst_ids);
    last_ids_ = ids;
  }
  live_.push_back(Live{state.index, std::move(ids)});
}

void Keeper::note_wal(const Manifest& m, int64_t now_ms) {
  // A commit lists what was noted last and its own segment above it: only
  // the new numbers are taken, so that a commit does not pay for every
  // segment waiting for a flush.
  const WalSegmentList& segments = m.wal_segments;
  if (own_wal_from_ && segments.common_prefix(noted_wal_) == noted_wal_.size()) {
    std::optional<uint64_t> last;
    if (!listed_wal_.empty()) last = listed_wal_.back();
    size_t i = noted_wal_.size();
    for (; i < segments.size(); ++i) {
      if (last && segments[i].seq <= *last) break;
      last = segments[i].seq;
    }
    if (i == segments.size()) {
      for (size_t j = noted_wal_.size(); j < segments.size(); ++j) listed_wal_.push_back(segments[j].seq);
      noted_wal_ = segments;
      return;
    }
  }
  noted_wal_ = segments;
  std::vector<uint64_t> listed;
  listed.reserve(segments.size());
  for (const auto& w : segments) listed.push_back(w.seq);
  // Segments are listed in number order; the sort is for any other list.
  if (!std::is_sorted(listed.begin(), listed.end())) std::sort(listed.begin(), listed.end());
  // The first state noted is the claimed one: what it lists, other
  // sessions wrote; this one numbers its segments above them.
  if (!own_wal_from_) own_wal_from_ = listed.empty() ? 0 : listed.back() + 1;
  // A commit appends to the list and releases nothing: skip the search.
  if (listed.size() >= listed_wal_.size() && std::equal(listed_wal_.begin(), listed_wal_.end(), listed.begin())) {
    listed_wal_ = std::move(listed);
    return;
  }
  const size_t own_before = own_released_wal_.size();
  // What the previous state listed and this one does not, as runs of
  // numbers that no segment still (or newly) listed falls between, so that
  // a run never claims a segment that left later.
  std::optional<Released> run;
  for (uint64_t seq : listed_wal_) {
    auto at = std::lower_bound(listed.begin(), listed.end(), seq);
    const bool still = at != listed.end() && *at == seq;
    const bool split = run && at != listed.begin() && *(at - 1) > run->hi;
    if (run && (still || split)) {
      released_wal_.push_back(*run);
      run.reset();
    }
    if (still) continue;
    if (run) run->hi = seq;
    else run = Released{seq, seq, now_ms};
    if (seq >= *own_wal_from_) own_released_wal_.push_back(seq);
  }
  if (run) released_wal_.push_back(*run);
  listed_wal_ = std::move(listed);
  if (own_before != 0 && own_before != own_released_wal_.size()) {
    std::sort(own_released_wal_.begin(), own_released_wal_.end());
  }
}

void Keeper::note_released_ssts(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> gone;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  for (std::string& id : gone) {
    if (!std::binary_search(claimed_ids_->begin(), claimed_ids_->end(), id)) own_released_ids_.insert(std::move(id));
  }
}

bool Keeper::freed_at_once(uint64_t seq) const {
  return std::binary_search(own_released_wal_.begin(), own_released_wal_.end(), seq);
}

int64_t Keeper::released_at(uint64_t seq) const {
  for (const Released& r : released_wal_) {
    if (seq >= r.lo && seq <= r.hi) return r.at_ms;
  }
  return opened_ms_;
}

bool Keeper::trim_due(uint64_t version) const {
  return trimmed_below_ && oldest_retained(version, settings_.history) >= *trimmed_below_ + kHistoryTrimBatch;
}

Counts Keeper::trim_history(const StoreHandle& store, const ManifestState& current) {
  return trim_history(store, current.manifest.version);
}

Counts Keeper::trim_history(const StoreHandle& store, uint64_t version) {
  Counts c;
  if (!trim_due(version)) return c;
  const uint64_t floor = oldest_retained(version, settings_.history);
  // A stale writer recognises a freed version by the mirror naming it or a
  // later one; never free a version the mirror has not passed.
  auto mirror = store.store->get(store.paths.object_path({"manifest", "current.json"}));
  if (!mirror) return c;
  auto pointer = manifest::decode_pointer(mirror->view());
  if (!pointer) return c;
  const uint64_t upto = std::min(floor, pointer->version);
  uint64_t budget = settings_.max_deletes;
  for (uint64_t v = *trimmed_below_; v < upto; ++v) {
    // The body first: a pointer copy without its body is never loaded,
    // while a body without its pointer copy could look like an orphan.
    bool ok = try_delete(*store.store, store.paths.manifest_body(v), budget, c.manifests, c);
    if (ok && v != 0) ok = try_delete(*store.store, store.paths.manifest_pointer(v), budget, c.manifests, c);
    if (!ok) {
      trimmed_below_ = v;
      record(c, false);
      return c;
    }
  }
  trimmed_below_ = std::max(*trimmed_below_, upto);
  record(c, false);
  return c;
}

Result<Counts, StorageError> Keeper::sweep(const StoreHandle& store, const ManifestState& current,
                                           int64_t now_ms, Reach reach) {
  Counts total;
  for (;;) {
    bool exhausted = false;
    Counts round = KORVEL_TRY(sweep_round(store, current, now_ms, reach, exhausted));
    total += round;
    // A backlog (a long run of commits, a first sweep after many) takes
    // further rounds; a failing store is left to the next sweep.
    if (!exhausted || round.failed != 0 || round.deleted() == 0) break;
  }
  // Releases older than the grace period tell nothing that the fallback
  // (released before the session opened) does not.
  const int64_t cutoff = settings_.grace_ms > now_ms ? std::numeric_limits<int64_t>::min() : now_ms - settings_.grace_ms;
  std::erase_if(released_wal_, [&](const Released& r) { return r.at_ms <= cutoff; });
  return total;
}

Result<Counts, StorageError> Keeper::sweep_round(const StoreHandle& store, const ManifestState& current,
                                                 int64_t now_ms, Reach reach, bool& exhausted) {
  Counts c;
  ObjectStore& os = *store.store;
  ManifestStore manifests(store);
  const uint64_t version = current.manifest.version;
  // Only the writer that owns the namespace sweeps: a fenced one would take
  // the newer writer's objects for orphans.
  // A listing without modification times cannot show an object's age.
  const bool ageless_ok = settings_.grace_ms == 0;
  auto newest = KORVEL_TRY(manifests.resolve_pointer());
  if (newest.pointer.version != version || newest.pointer.epoch != current.manifest.epoch) return c;

  const uint64_t floor = oldest_retained(version, settings_.history);
  // As in trim_history: free no version that the mirror has not passed.
  uint64_t free_below = 0;
  if (auto mirror = os.get(store.paths.object_path({"manifest", "current.json"}))) {
    if (auto p = manifest::decode_pointer(mirror->view())) free_below = std::min(floor, p->version);
  }
  const int64_t cutoff = settings_.grace_ms > now_ms ? std::numeric_limits<int64_t>::min() : now_ms - settings_.grace_ms;
  uint64_t budget = settings_.max_deletes;

  // 1. Manifest history, by listing.
  auto listed = os.list(store.paths.object_path({"manifest"}));
  if (!listed) return unexpected(StorageError(std::move(listed).error()));
  const std::string body_dir = store.paths.object_path({"manifest"}) + "/";
  const std::string pointer_dir = store.paths.object_path({"manifest", "pointer"}) + "/";
  std::vector<uint64_t> retained;  // bodies of versions floor..version
  uint64_t lowest_left = free_below;
  for (const ObjectMeta& o : *listed) {
    std::string_view key = o.location;
    const bool is_pointer = key.starts_with(pointer_dir) && key.find('/', pointer_dir.size()) == std::string_view::npos;
    const bool is_body = !is_pointer && key.starts_with(body_dir) && key.find('/', body_dir.size()) == std::string_view::npos;
    if (!is_pointer && !is_body) continue;
    auto v = numbered_name(file_name(key), is_pointer ? 'p' : 'v');
    if (!v) continue;
    if (*v >= floor) {
      if (is_body && *v <= version) retained.push_back(*v);
      continue;
    }
    if (*v >= free_below) continue;
    if (is_pointer && *v == 0) continue;
    if (!try_delete(os, o.location, budget, c.manifests, c)) lowest_left = std::min(lowest_left, *v);
  }
  trimmed_below_ = lowest_left;

  // 2. What the retained versions and this process's snapshots reference;
  // a flush's sweep, which deletes no SST, needs none of it.
  const bool everything = reach == Reach::Everything;
  std::set<std::string> keep_ids;
  std::set<std::string> keep_wal;
  bool refs_known = everything;
  std::optional<int64_t> oldest_created;
  std::sort(retained.begin(), retained.end());
  for (uint64_t v : retained) {
    if (!everything) break;
    if (v == version) {
      for (auto& id : referenced_ids(current.manifest)) keep_ids.insert(std::move(id));
      for (const auto& w : current.manifest.wal_segments) keep_wal.insert(w.path);
      if (!oldest_created) oldest_created = instant_ms(current.manifest.created_at);
      continue;
    }
    auto body = os.get(store.paths.manifest_body(v));
    if (!body) {
      refs_known = false;
      break;
    }
    auto m = manifest::decode_manifest(body->view());
    if (!m) {
      refs_known = false;
      break;
    }
    for (auto& id : referenced_ids(*m)) keep_ids.insert(std::move(id));
    for (const auto& w : m->wal_segments) keep_wal.insert(w.path);
    if (!oldest_created) oldest_created = instant_ms(m->created_at);
  }
  if (everything) {
    for (auto& id : referenced_ids(current.manifest)) keep_ids.insert(std::move(id));
    std::erase_if(live_, [](const Live& l) { return l.index.expired(); });
    for (const Live& l : live_) keep_ids.insert(l.ids->begin(), l.ids->end());
  }

  // An object that versions before the oldest retained one referenced has
  // been unreferenced at least since that version was made; wait until the
  // grace period has passed since then.
  const bool history_aged =
      refs_known && (retained.empty() || retained.front() == 0 || (oldest_created && *oldest_created <= cutoff));

  // 3. WAL segments. The highest-numbered one keeps its name, since the
  // next session numbers its segments above the highest listed one, but
  // once it could go its records are dropped: after a bulk load it can be
  // most of the namespace. The current
  // version's stay: a claim copies them and its open replays them.
  // Within the grace period of every release it knows of, no segment can
  // go: spare the listing.
  const bool wal_due = history_aged || opened_ms_ <= cutoff || !own_released_wal_.empty() ||
                       std::any_of(released_wal_.begin(), released_wal_.end(),
                                   [&](const Released& r) { return r.at_ms <= cutoff; });
  std::set<uint64_t> current_wal;
  for (const auto& w : current.manifest.wal_segments) current_wal.insert(w.seq);
  auto wal = wal_due ? os.list(store.paths.object_path({"wal"})) : StoreResult<std::vector<ObjectMeta>>{};
  if (!wal) return unexpected(StorageError(std::move(wal).error()));
  std::optional<uint64_t> highest;
  for (const ObjectMeta& o : *wal) {
    if (auto seq = segment_number(file_name(o.location)); seq && (!highest || *seq > *highest)) highest = seq;
  }
  const std::string empty_segment = wal::encode_segment({});
  // This session's released segments still in the store after this round.
  std::vector<uint64_t> own_left;
  for (const ObjectMeta& o : *wal) {
    auto seq = segment_number(file_name(o.location));
    if (!seq || current_wal.contains(*seq)) continue;
    const bool emptied = o.size == empty_segment.size();
    if (emptied && seq != highest) {
      // A placeholder this sweep left: no version lists it and it holds
      // nothing, so it need not wait out the grace period.
      try_delete(os, o.location, budget, c.wal, c);
      continue;
    }
    if (emptied) continue;
    const bool at_once = freed_at_once(*seq);
    if (!at_once) {
      if (o.last_modified_ms >= cutoff) continue;
      if (o.last_modified_ms <= 0 && !ageless_ok) continue;
      // Released longer ago than the grace period: as this session saw it,
      // or, for what left before it opened, as the retained history shows.
      const bool released_long_ago =
          released_at(*seq) <= cutoff || (history_aged && !keep_wal.contains(o.location));
      if (!released_long_ago) continue;
    }
    const bool done = seq == highest ? try_empty(os, o.location, empty_segment, budget, c.wal, c)
                                     : try_delete(os, o.location, budget, c.wal, c);
    if (at_once && !done) own_left.push_back(*seq);
  }
  // What the listing no longer shows has gone some other way.
  std::sort(own_left.begin(), own_left.end());
  own_released_wal_ = std::move(own_left);

  if (everything) {
    // 4. SSTs, sidecars, text-index and vector-graph objects.
    if (history_aged || !own_released_ids_.empty()) {
      // This session's released SSTs that its current version or one of its
      // snapshots still holds wait for a later sweep.
      std::set<std::string> held;
      if (!own_released_ids_.empty()) {
        for (auto& id : referenced_ids(current.manifest)) held.insert(std::move(id));
        for (const Live& l : live_) held.insert(l.ids->begin(), l.ids->end());
      }
      std::set<std::string> own_left;
      auto ssts = os.list(store.paths.object_path({"sst"}));
      if (!ssts) return unexpected(StorageError(std::move(ssts).error()));
      for (const ObjectMeta& o : *ssts) {
        auto id = object_id_of(o.location);
        if (!id) continue;
        if (own_released_ids_.contains(*id)) {
          if (held.contains(*id) || !try_delete(os, o.location, budget, c.ssts, c)) own_left.insert(*id);
          continue;
        }
        if (!history_aged || keep_ids.contains(*id) || o.last_modified_ms >= cutoff) continue;
        if (o.last_modified_ms <= 0 && !ageless_ok) continue;
        try_delete(os, o.location, budget, c.ssts, c);
      }
      // What the listing no longer shows has gone some other way.
      own_released_ids_ = std::move(own_left);
    }

    // 5. The local store's staging files that killed processes left.
    if (budget != 0) {
      ObjectStore* base = &os;
      if (auto* faults = dynamic_cast<FaultInjectingStore*>(base)) base = &faults->inner();
      if (auto* local = dynamic_cast<LocalFileObjectStore*>(base)) {
        if (auto staged = local->sweep_staging(cutoff, budget)) c.staging += *staged;
        else ++c.failed;
      }
    }

    // 6. Multipart uploads that killed flushes and compactions left behind: a
    // store that keeps them bills for them until they are aborted. A store
    // refusing the listing (no permission for it, say) costs this step only.
    if (budget != 0 && !sweep_uploads(os, store.paths.root(), cutoff, ageless_ok, budget, c)) ++c.failed;
  }
  exhausted = budget == 0;
  record(c, true);
  return c;
}

StoreResult<void> sweep_uploads(ObjectStore& store, const std::string& prefix, int64_t cutoff_ms, bool ageless_ok,
                                uint64_t& budget, Counts& c) {
  auto pending = KORVEL_TRY(store.list_pending_uploads(prefix));
  for (const PendingUpload& u : pending) {
    if (budget == 0) break;
    if (u.started_ms >= cutoff_ms || (u.started_ms <= 0 && !ageless_ok)) continue;
    --budget;
    if (store.abort_pending_upload(u)) ++c.uploads;
    else ++c.failed;
  }
  return {};
}

void record(const Counts& c, bool sweep) {
  auto many = [](std::string_view name, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) profile_record(name, 0);
  };
  if (!sweep) {
    many("space::trim_history.deleted", c.manifests);
    many("space::trim_history.failed", c.failed);
    return;
  }
  many("space::sweep.manifest", c.manifests);
  many("space::sweep.wal", c.wal);
  many("space::sweep.sst", c.ssts);
  many("space::sweep.staging", c.staging);
  many("space::sweep.upload", c.uploads);
  many("space::sweep.failed", c.failed);
}

}  // namespace korvel::space
