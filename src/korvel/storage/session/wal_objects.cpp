#include "korvel/storage/session/wal_objects.h"

#include <algorithm>

namespace korvel::wal {

Result<void, StorageError> put_segment(const StoreHandle& store, uint64_t seq,
                                       std::span<const WalRecord> records) {
  return put_segment_bytes(store, seq, Bytes(encode_segment(records)));
}

Result<void, StorageError> put_segment_bytes(const StoreHandle& store, uint64_t seq, Bytes bytes) {
  // Deferred: only the manifest that lists the segment makes it reachable,
  // and the flushed put of that manifest's pointer copy flushes it first.
  auto put = store.store->put(store.paths.wal_segment(seq), std::move(bytes),
                              PutMode::create().deferred_flush());
  if (put) return {};
  if (put.error().is_already_exists()) {
    return unexpected(StorageError::precondition(
        "WAL segment " + std::to_string(seq) + " already exists; another writer raced ahead"));
  }
  return unexpected(StorageError(std::move(put).error()));
}

std::optional<uint64_t> parse_segment_seq(std::string_view stem) {
  if (stem.starts_with('+')) stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : stem) {
    uint64_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

Result<std::vector<WalObject>, StorageError> list_segments(const StoreHandle& store) {
  auto listed = store.store->list(store.paths.object_path({"wal"}));
  if (!listed) return unexpected(StorageError(std::move(listed).error()));
  std::vector<WalObject> out;
  for (ObjectMeta& meta : *listed) {
    if (meta.location.empty()) {
      return unexpected(StorageError::invariant("WAL object has no filename: " + meta.location));
    }
    const size_t slash = meta.location.rfind('/');
    std::string_view name = std::string_view(meta.location).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.empty() || !name.ends_with(".wal")) continue;
    std::optional<uint64_t> seq = parse_segment_seq(name.substr(0, name.size() - 4));
    if (!seq) {
      return unexpected(StorageError::corrupted(
          meta.location, "WAL filename '" + std::string(name) + "' is not a 16-hex-digit seq"));
    }
    out.push_back(WalObject{std::move(meta.location), *seq, meta.size});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WalObject& a, const WalObject& b) { return a.seq < b.seq; });
  return out;
}

Result<DecodedSegment, StorageError> read_segment(const StoreHandle& store, uint64_t seq) {
  std::string key = store.paths.wal_segment(seq);
  auto body = store.store->get(key);
  if (!body) return unexpected(StorageError(std::move(body).error()));
  auto decoded = decode_segment(seq, *body);
  if (decoded) return decoded;
  // The decoder knows only the sequence number; the reader names the object.
  if (const auto* c = decoded.error().get_if<StorageError::Corrupted>()) {
    return unexpected(StorageError::corrupted(std::move(key), c->detail));
  }
  return decoded;
}

Result<bool, StorageError> segment_holds(const StoreHandle& store, uint64_t seq, const Bytes& bytes) {
  auto body = store.store->get(store.paths.wal_segment(seq));
  if (!body) {
    if (body.error().is_not_found()) return false;
    return unexpected(StorageError(std::move(body).error()));
  }
  return *body == bytes;
}

}  // namespace korvel::wal
