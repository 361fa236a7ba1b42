/*
 * Turns a finished compaction into the next manifest version. install_prepared hands back the
 * current state when there is nothing to install, then refuses on a newer epoch, a changed catalog
 * or a missing input. After those checks it builds a successor of the current manifest rather than
 * of the basis, so SSTs added meanwhile are kept. The commit comes last, so a refusal leaves the
 * manifest as it was.
 */
#include "korvel/storage/compact/install.h"

#include <unordered_set>

#include "korvel/storage/flush/manifest_change.h"

namespace korvel::compact {

namespace {

struct UuidHash {
  // Folds the bytes in order as base-131 digits; wraparound of size_t does no harm, as equality
  // still decides membership.
  size_t operator()(const Uuid& u) const noexcept {
    size_t h = 0;
    for (uint8_t b : u.bytes) h = h * 131 + b;
    return h;
  }
};

StorageError abandon(uint64_t basis, const std::string& why) {
  return StorageError::precondition("abandoning prepared compaction (basis v" + std::to_string(basis) +
                                    "): " + why + "; the prepared bodies are left for the orphan sweep");
}

}  // namespace

Result<InstallOutcome, StorageError> install_prepared(PreparedCompaction prepared,
                                                      const ManifestState& current,
                                                      const WriterIdentity& identity,
                                                      const StoreHandle& store) {
  // A pass that only rebuilt search indexes may remove nothing yet still
  // add objects or build records.
  if (prepared.removed_sst_ids.empty() && prepared.new_ssts.empty() && prepared.search_index_builds.empty())
    return InstallOutcome{current.clone(), {}};
  const Manifest& m = current.manifest;
  // An equal epoch passes; a manifest at epoch 8 fences out a writer at epoch 7.
  if (m.epoch > identity.epoch) return unexpected(StorageError(StorageError::Fenced{identity.epoch, m.epoch}));

  // Every difference is collected before refusing, so the error can read "schema, text indexes".
  std::vector<std::string> reasons;
  if (!(m.schema == prepared.schema)) reasons.push_back("schema");
  if (!(m.vector_indexes == prepared.vector_indexes)) reasons.push_back("vector indexes");
  if (!(m.text_indexes == prepared.text_indexes)) reasons.push_back("text indexes");
  if (!reasons.empty()) {
    std::string joined;
    for (const std::string& r : reasons) joined += (joined.empty() ? "" : ", ") + r;
    return unexpected(abandon(prepared.basis_version,
                              joined + " changed in manifest v" + std::to_string(m.version)));
  }
  std::unordered_set<Uuid, UuidHash> listed;
  for (const SstDescriptor& d : m.ssts) listed.insert(d.id);
  for (const Uuid& id : prepared.removed_sst_ids) {
    if (!listed.contains(id)) {
      return unexpected(abandon(prepared.basis_version, "input SST " + id.to_string() +
                                                            " is no longer referenced by manifest v" +
                                                            std::to_string(m.version)));
    }
  }

  const InstallCounts counts{prepared.removed_sst_ids.size(), prepared.new_ssts.size(),
                             prepared.bloom_sidecars_written, true};
  // Old descriptors are filtered out before the new ones are added, so a replacement that reuses
  // its input's id, as a rebuilt locator does, is kept.
  std::unordered_set<Uuid, UuidHash> removed(prepared.removed_sst_ids.begin(), prepared.removed_sst_ids.end());
  Manifest next = m.successor(identity.writer_id);
  next.ssts.clear();
  for (const SstDescriptor& d : m.ssts) {
    if (!removed.contains(d.id)) next.ssts.push_back(d);
  }
  for (SstDescriptor& d : prepared.new_ssts) next.ssts.push_back(std::move(d));
  for (SearchIndexBuildState& b : prepared.search_index_builds) {
    // The record of the same kind and name is erased first, so a repeated build replaces it
    // instead of adding a second.
    std::erase_if(next.search_index_builds,
                  [&](const SearchIndexBuildState& e) { return e.kind == b.kind && e.name == b.name; });
    next.search_index_builds.push_back(std::move(b));
  }
  ManifestState committed = KORVEL_TRY(flush::commit_manifest_change(store, std::move(next), identity, current));
  return InstallOutcome{std::move(committed), counts};
}

}  // namespace korvel::compact
