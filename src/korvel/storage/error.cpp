/*
 * Renders a StorageError as text and answers two questions about a wrapped object-store error. The
 * three text methods each visit the variant: to_string gives the sentence for people, debug_string
 * the variant's name with its fields, source_text the wrapped error's own text. The first two have
 * no catch-all, so a new alternative needs a branch in both; source_text has one, so a new
 * wrapping alternative would quietly yield nullopt there until it is listed.
 */
#include "korvel/storage/error.h"

#include <system_error>

#include "korvel/core/debug_text.h"
#include "korvel/core/overloaded.h"

namespace korvel {

// The number is kept in the error as well as in the text, so callers need not parse it back. On
// Linux, context "open" with errno 2 reads "open: No such file or directory (os error 2)".
IoError IoError::from_errno(const std::string& context, int err) {
  // std::strerror may share one buffer between threads; the category does not.
  return IoError{context + ": " + std::generic_category().message(err) + " (os error " +
                     std::to_string(err) + ")",
                 err};
}

// Looks only at a wrapped ObjectStoreError. Any other alternative makes get_if return null and the
// answer false, ManifestNotFound included.
bool StorageError::is_not_found() const {
  auto* e = get_if<ObjectStoreError>();
  return e && e->is_not_found();
}

// Same rule as is_not_found: a lost manifest commit, held as ManifestCommitCas, answers false.
bool StorageError::is_already_exists() const {
  auto* e = get_if<ObjectStoreError>();
  return e && e->is_already_exists();
}

namespace {
}  // namespace

// The using declaration is needed: inside this member, a plain to_string(number) would find the
// member itself and fail to compile.
std::string StorageError::to_string() const {
  using std::to_string;
  return std::visit(
      Overloaded{
          [](const ObjectStoreError& e) {
            // The hint depends on both the error kind and the path. A missing "sst/level0/a" or
            // "ns/sst/level0/a" gets it; "mysst/a" does not, because "sst/" must start the path or
            // follow a slash.
            std::string out = "object store error: " + e.to_string();
            // An SST or index object the catalog listed is gone: the usual
            // cause is a reader that outlived the grace period.
            if (e.is_not_found() && (e.path.starts_with("sst/") || e.path.find("/sst/") != std::string::npos)) {
              out += " (objects that a later client replaced are deleted once the grace period "
                     "KORVEL_ORPHAN_GRACE_SECONDS has passed; open a new Client to read the current version)";
            }
            return out;
          },
          [](const PathError& e) { return "invalid object store path: " + e.to_string(); },
          [](const JsonError& e) { return "json error: " + e.to_string(); },
          [](const IoError& e) { return "io error: " + e.to_string(); },
          [](const ManifestCommitCas& e) {
            return "manifest commit lost CAS race; expected version " + to_string(e.expected) +
                   ", found " + to_string(e.found);
          },
          [](const PointerResolveStale&) {
            // Wrapped in std::string because std::visit needs the same return type from every
            // branch; a bare literal would be a const char*.
            return std::string("manifest pointer resolution is temporarily stale; retry");
          },
          [](const Precondition& e) { return "precondition failed: " + e.message; },
          [](const Timeout&) { return std::string("read query exceeded its deadline"); },
          [](const CacheCapacity& e) {
            // index_kind is a string_view, which has to become a std::string before text can be
            // appended with +.
            return std::string(e.index_kind) + " index at " + e.path + " requires an estimated " +
                   to_string(e.required_bytes) +
                   " decoded bytes, but the shared search-index cache pool has " +
                   to_string(e.capacity_bytes) +
                   " bytes; raise KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, "
                   "KORVEL_CACHE_MAX_BYTES";
          },
          [](const ManifestNotFound& e) {
            return "manifest version " + to_string(e.version) + " not found";
          },
          [](const Fenced& e) {
            return "writer fenced: local epoch " + to_string(e.mine) + ", current epoch " +
                   to_string(e.current);
          },
          [](const OrphanManifestBody& e) {
            return "orphan manifest body blocks claim: a body exists at version " +
                   to_string(e.version) + " but the pointer never advanced to it";
          },
          [](const Corrupted& e) { return "corrupted artefact at " + e.path + ": " + e.detail; },
          [](const Invariant& e) { return "invariant violation: " + e.message; },
          [](const CoreError& e) { return "core error: " + e.to_string(); },
      },
      v_);
}

// Free text passes through append_debug_quoted, which keeps it apart from the surrounding
// structure. Object-store, path, JSON and I/O errors appear as their quoted display text, without
// the grace-period hint that to_string adds, while a CoreError contributes its own debug form
// unquoted. Fenced with mine 3 and current 5 gives "Fenced { mine: 3, current: 5 }"; alternatives
// without fields give the bare name.
std::string StorageError::debug_string() const {
  using std::to_string;
  auto quoted = [](std::string_view s) {
    std::string out;
    append_debug_quoted(out, s);
    return out;
  };
  return std::visit(
      Overloaded{
          [&](const ObjectStoreError& e) { return "ObjectStore(" + quoted(e.to_string()) + ")"; },
          [&](const PathError& e) { return "Path(" + quoted(e.to_string()) + ")"; },
          [&](const JsonError& e) { return "Json(" + quoted(e.to_string()) + ")"; },
          [&](const IoError& e) { return "Io(" + quoted(e.to_string()) + ")"; },
          [](const ManifestCommitCas& e) {
            return "ManifestCommitCas { expected: " + to_string(e.expected) +
                   ", found: " + to_string(e.found) + " }";
          },
          [](const PointerResolveStale&) { return std::string("PointerResolveStale"); },
          [&](const Precondition& e) { return "Precondition(" + quoted(e.message) + ")"; },
          [](const Timeout&) { return std::string("Timeout"); },
          [&](const CacheCapacity& e) {
            return "CacheCapacity { index_kind: " + quoted(e.index_kind) +
                   ", path: " + quoted(e.path) +
                   ", required_bytes: " + to_string(e.required_bytes) +
                   ", capacity_bytes: " + to_string(e.capacity_bytes) + " }";
          },
          [](const ManifestNotFound& e) { return "ManifestNotFound(" + to_string(e.version) + ")"; },
          [](const Fenced& e) {
            return "Fenced { mine: " + to_string(e.mine) + ", current: " + to_string(e.current) + " }";
          },
          [](const OrphanManifestBody& e) {
            return "OrphanManifestBody { version: " + to_string(e.version) + " }";
          },
          [&](const Corrupted& e) {
            return "Corrupted { path: " + quoted(e.path) + ", detail: " + quoted(e.detail) + " }";
          },
          [&](const Invariant& e) { return "Invariant(" + quoted(e.message) + ")"; },
          [](const CoreError& e) { return "Core(" + e.debug_string() + ")"; },
      },
      v_);
}

// The five wrapping alternatives have exact overloads, which overload resolution prefers to the
// generic lambda; the rest fall through to it. The explicit return types matter, since a string
// and nullopt would otherwise deduce to different types.
std::optional<std::string> StorageError::source_text() const {
  return std::visit(
      Overloaded{
          [](const ObjectStoreError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const PathError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const JsonError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const IoError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const CoreError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      v_);
}

namespace paged_index {
// The builtin reports the wrap instead of letting the sum come out small. Start 2^64 - 1 with
// length 0 is accepted, with length 1 it is an Invariant error.
Result<uint64_t, StorageError> checked_values_offset(uint64_t start, uint64_t length) {
  uint64_t sum;
  if (__builtin_add_overflow(start, length, &sum))
    return unexpected(StorageError::invariant("paged-index values offset overflow"));
  return sum;
}
}  // namespace paged_index

}  // namespace korvel
