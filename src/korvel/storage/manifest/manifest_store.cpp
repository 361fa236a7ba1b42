#include "korvel/storage/manifest/manifest_store.h"

#include <algorithm>
#include <limits>

namespace korvel {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

uint64_t saturating_inc(uint64_t v) { return v == kMaxU64 ? v : v + 1; }

StorageError store_error(ObjectStoreError e) { return StorageError(std::move(e)); }

// The version named by the last segment of a pointer-copy key:
// "p" + hex digits (optional leading "+") + ".json", fitting 64 bits.
std::optional<uint64_t> pointer_copy_version(std::string_view key) {
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (name.size() <= 6 || name.front() != 'p' || !name.ends_with(".json")) return std::nullopt;
  std::string_view digits = name.substr(1, name.size() - 6);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (kMaxU64 >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// A stored catalog document that does not decode: the error names the
// object and keeps the reader's text.
StorageError undecodable(std::string key, std::string_view what, const JsonError& e) {
  return StorageError::corrupted(std::move(key),
                                 std::string(what) + " does not decode: json error: " + e.to_string());
}

}  // namespace

std::string ManifestStore::current_pointer_key() const {
  return paths_.object_path({"manifest", "current.json"});
}

Result<std::optional<uint64_t>, StorageError> ManifestStore::latest_pointer_version() const {
  auto listed = store_->list(paths_.object_path({"manifest", "pointer"}));
  if (!listed) return unexpected(store_error(std::move(listed).error()));
  std::optional<uint64_t> best;
  for (const auto& meta : *listed) {
    auto v = pointer_copy_version(meta.location);
    if (v && (!best || *v > *best)) best = v;
  }
  if (best) return best;

  if (store_->head(paths_.manifest_pointer(0))) return std::optional<uint64_t>(0);

  // A listing that lags behind: current.json names a version whose pointer
  // copy exists. Every failure here only means "no starting version".
  auto current = store_->get(current_pointer_key());
  if (!current) return std::optional<uint64_t>();
  auto pointer = manifest::decode_pointer(current->view());
  if (!pointer) return std::optional<uint64_t>();
  if (!store_->head(paths_.manifest_pointer(pointer->version))) return std::optional<uint64_t>();
  return std::optional<uint64_t>(pointer->version);
}

Result<ManifestStore::ResolvedPointer, StorageError> ManifestStore::resolve_pointer() const {
  auto start = KORVEL_TRY(latest_pointer_version());
  std::string key;
  std::optional<uint64_t> copy_version;
  if (!start) {
    key = current_pointer_key();
  } else {
    uint64_t v = *start;
    bool stopped = false;
    for (uint32_t probes = 0; probes < kMaxPointerProbes; ++probes) {
      auto head = store_->head(paths_.manifest_pointer(saturating_inc(v)));
      if (head) {
        v = saturating_inc(v);
        continue;
      }
      if (!head.error().is_not_found()) return unexpected(store_error(std::move(head).error()));
      stopped = true;
      break;
    }
    if (!stopped) return unexpected(StorageError(StorageError::PointerResolveStale{}));
    key = paths_.manifest_pointer(v);
    copy_version = v;
  }
  auto got = store_->get(key);
  if (!got) return unexpected(store_error(std::move(got).error()));
  auto pointer = manifest::decode_pointer(got->view());
  if (!pointer) return unexpected(undecodable(key, "manifest pointer", pointer.error()));
  // Every writer names a pointer copy after the version it holds; a copy
  // that disagrees is damaged, and loading the version it holds would make
  // the claim collide with the body of the version its name promises.
  if (copy_version && pointer->version != *copy_version) {
    return unexpected(StorageError::corrupted(
        key, "pointer copy of version " + std::to_string(*copy_version) + " holds version " +
                 std::to_string(pointer->version)));
  }
  ResolvedPointer resolved{std::move(*pointer), std::nullopt, std::nullopt, key};
  // The store's read answers bytes only; the version tag is recorded, never
  // relied on, so a failed metadata read just leaves it unknown.
  if (auto meta = store_->head(key)) {
    resolved.e_tag = std::move(meta->e_tag);
    resolved.version = std::move(meta->version);
  }
  return resolved;
}

Result<ManifestState, StorageError> ManifestStore::load_current() const {
  auto resolved = KORVEL_TRY(resolve_pointer());
  // manifest_path is the text of a key the key builder made; encoding its
  // parts again would turn each "%" of an encoded prefix into "%25".
  const std::string& body_key = resolved.pointer.manifest_path;
  auto body = store_->get(body_key);
  if (!body) {
    // A missing body under the name every writer gives it is the store's
    // not-found error; under any other name the pointer is what is wrong.
    if (body.error().is_not_found() && body_key != paths_.manifest_body(resolved.pointer.version)) {
      return unexpected(StorageError::corrupted(
          resolved.key, "manifest pointer of version " + std::to_string(resolved.pointer.version) +
                            " names body " + body_key + ", which does not exist"));
    }
    return unexpected(store_error(std::move(body).error()));
  }
  auto manifest = manifest::decode_manifest(body->view());
  if (!manifest) return unexpected(undecodable(body_key, "manifest body", manifest.error()));
  if (auto fault = manifest::structural_fault(*manifest))
    return unexpected(StorageError::corrupted(body_key, "manifest body: " + *fault));
  if (manifest->version != resolved.pointer.version) {
    return unexpected(StorageError::corrupted(
        body_key, "manifest version " + std::to_string(manifest->version) +
                      " does not match pointer version " +
                      std::to_string(resolved.pointer.version)));
  }
  return ManifestState::make(std::move(resolved.pointer), std::move(resolved.e_tag),
                             std::move(resolved.version), std::move(*manifest));
}

Result<ManifestState, StorageError> ManifestStore::bootstrap(const Uuid& writer_id) const {
  Manifest m;
  m.version = 0;
  m.epoch = 0;
  m.writer_id = writer_id;
  m.created_at = UtcInstant::now();
  auto body = manifest::encode_manifest(m);
  if (!body) return unexpected(StorageError(std::move(body).error()));

  std::string body_key = paths_.manifest_body(0);
  auto put_body = put_create_only(body_key, Bytes(std::move(*body)));
  // A body left by an earlier, stopped bootstrap is kept as it is.
  if (!put_body && !put_body.error().is_already_exists()) return unexpected(put_body.error());

  ManifestPointer pointer{0, 0, body_key};
  Bytes pointer_bytes(manifest::encode_pointer(pointer));
  std::string pointer_key = paths_.manifest_pointer(0);
  auto put_copy = put_create_only(pointer_key, pointer_bytes);
  if (!put_copy) {
    if (put_copy.error().is_already_exists()) {
      return unexpected(StorageError::precondition("namespace '" + paths_.ns +
                                                   "' already bootstrapped: pointer " +
                                                   pointer_key + " exists"));
    }
    return unexpected(put_copy.error());
  }
  // The pointer copy makes version 0 current; the mirror may lag.
  (void)put_pointer(pointer_bytes);
  return ManifestState::make(std::move(pointer), std::move(put_copy->e_tag),
                             std::move(put_copy->version), std::move(m));
}

Result<ManifestState, StorageError> ManifestStore::commit(Manifest next, const WriterIdentity& id,
                                                          const ManifestState& base) const {
  return commit_step(std::move(next), id, base);
}

Result<ManifestState, StorageError> ManifestStore::commit_step(Manifest next,
                                                               const WriterIdentity& id,
                                                               const ManifestState& base) const {
  auto claim = KORVEL_TRY(commit_cas(id, base, next));
  return write_and_swap(id, base, std::move(next), std::move(claim));
}

Result<ManifestPointer, StorageError> ManifestStore::commit_cas(const WriterIdentity& id,
                                                                const ManifestState& base,
                                                                const Manifest& next) const {
  const uint64_t base_epoch = base.manifest.epoch;
  const uint64_t base_version = base.manifest.version;
  if (id.epoch < base_epoch) {
    return unexpected(StorageError(StorageError::Fenced{id.epoch, base_epoch}));
  }
  if (base_version == kMaxU64 || next.version != base_version + 1) {
    return unexpected(StorageError::invariant(
        "new manifest version " + std::to_string(next.version) + " must be " +
        std::to_string(saturating_inc(base_version)) + " (base + 1)"));
  }
  if (next.epoch < base_epoch) {
    return unexpected(StorageError::invariant("new epoch " + std::to_string(next.epoch) +
                                              " cannot regress below base epoch " +
                                              std::to_string(base_epoch)));
  }
  std::string body_key = paths_.manifest_body(next.version);
  auto encoded = manifest::encode_manifest(next, base.sst_texts.get());
  if (!encoded) return unexpected(StorageError(std::move(encoded).error()));
  Bytes body(std::move(*encoded));
  ManifestPointer claim{next.version, next.epoch, body_key};

  // Deferred: the pointer copy that names the body is a flushed put, which
  // flushes the body first; until then a crash leaves an orphan at most.
  auto put = put_create_only(body_key, body, true);
  if (put) return claim;
  if (!put.error().is_already_exists()) return unexpected(put.error());

  // The key is taken: it is ours when it holds our bytes or an equal
  // manifest (a repeated claim); otherwise someone else holds the version.
  auto stored = store_->get(body_key);
  if (!stored && !stored.error().is_not_found()) {
    return unexpected(store_error(std::move(stored).error()));
  }
  if (stored) {
    if (*stored == body) return claim;
    auto decoded = manifest::decode_manifest(stored->view());
    if (decoded && decoded->eq(next)) return claim;
    // A newer writer's claim whose pointer copy may not be there yet: the
    // current version cannot show the fence, this body does.
    if (decoded && decoded->epoch > id.epoch) {
      return unexpected(StorageError(StorageError::Fenced{id.epoch, decoded->epoch}));
    }
  }
  auto current = KORVEL_TRY(load_current());
  if (current.manifest.epoch > id.epoch) {
    return unexpected(StorageError(StorageError::Fenced{id.epoch, current.manifest.epoch}));
  }
  return unexpected(
      StorageError(StorageError::ManifestCommitCas{base.pointer.version, next.version}));
}

Result<ManifestState, StorageError> ManifestStore::write_and_swap(const WriterIdentity& id,
                                                                  const ManifestState& base,
                                                                  Manifest next,
                                                                  ManifestPointer claim) const {
  return write_and_swap_kept(id, base, next, std::move(claim));
}

Result<ManifestState, StorageError> ManifestStore::write_and_swap_kept(const WriterIdentity& id,
                                                                       const ManifestState& base,
                                                                       Manifest& next,
                                                                       ManifestPointer claim) const {
  std::string copy_key = paths_.manifest_pointer(claim.version);
  Bytes pointer_bytes(manifest::encode_pointer(claim));
  // A version whose pointer copy the history deleted: the claim is stale and
  // must not publish. The mirror is asked before the put, not after: once
  // the copy exists an opening writer may build the next version on it at
  // once, and the mirror then passes this version with the commit standing.
  if (mirror_at_or_after(claim.version)) {
    auto current = KORVEL_TRY(load_current());
    if (current.manifest.epoch > id.epoch) {
      return unexpected(StorageError(StorageError::Fenced{id.epoch, current.manifest.epoch}));
    }
    return unexpected(StorageError(
        StorageError::ManifestCommitCas{base.pointer.version, current.pointer.version}));
  }
  auto put = put_create_only(copy_key, pointer_bytes);
  if (!put) {
    if (!put.error().is_already_exists()) return unexpected(put.error());
    // The pointer copy that won names its writer's epoch.
    if (auto won = store_->get(copy_key)) {
      if (auto p = manifest::decode_pointer(won->view()); p && p->epoch > id.epoch) {
        return unexpected(StorageError(StorageError::Fenced{id.epoch, p->epoch}));
      }
    }
    auto current = KORVEL_TRY(load_current());
    if (current.manifest.epoch > id.epoch) {
      return unexpected(StorageError(StorageError::Fenced{id.epoch, current.manifest.epoch}));
    }
    return unexpected(StorageError(
        StorageError::ManifestCommitCas{base.pointer.version, current.pointer.version}));
  }
  // Committed. A failed mirror write leaves current.json lagging, which the
  // loader tolerates; reporting it as a failed commit would be false.
  (void)put_pointer(pointer_bytes);
  auto state = ManifestState::make(std::move(claim), std::move(put->e_tag), std::move(put->version),
                                   std::move(next));
  if (base.sst_texts) state.sst_texts = base.sst_texts;
  return state;
}

std::optional<uint64_t> ManifestStore::mirror_version() const {
  auto current = store_->get(current_pointer_key());
  if (!current) return std::nullopt;
  auto pointer = manifest::decode_pointer(current->view());
  if (!pointer) return std::nullopt;
  return pointer->version;
}

bool ManifestStore::mirror_at_or_after(uint64_t v) const {
  auto mirror = mirror_version();
  return mirror && *mirror >= v;
}

Result<PutResult, StorageError> ManifestStore::put_create_only(const std::string& key,
                                                               Bytes payload,
                                                               bool deferred) const {
  auto put = store_->put(key, std::move(payload),
                         deferred ? PutMode::create().deferred_flush() : PutMode::create());
  if (!put) return unexpected(store_error(std::move(put).error()));
  return std::move(*put);
}

Result<void, StorageError> ManifestStore::put_pointer(Bytes payload) const {
  // Unflushed: the pointer copies make a version durable. Every reader of
  // the mirror checks it and copes with one that lags or does not decode,
  // which is all a crash can leave; its name reaches the disk with the next
  // flush of its directory (the next manifest body's).
  auto put = store_->put(current_pointer_key(), std::move(payload), PutMode::overwrite().unflushed());
  if (!put) return unexpected(store_error(std::move(put).error()));
  return {};
}

}  // namespace korvel
