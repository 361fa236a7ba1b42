// ManifestState: one committed catalog version as a writer or reader holds
// it: the pointer that selected it, the manifest, the pointer object's
// version tag and the shared index over its SSTs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/manifest/manifest_index.h"

namespace korvel {

struct ManifestState {
  ManifestPointer pointer;
  Manifest manifest;
  std::optional<std::string> pointer_e_tag;
  std::optional<std::string> pointer_version;
  std::shared_ptr<const ManifestIndex> index;  // never null; never modified
  // The descriptors' encoded text, handed from each version to its
  // successor so that a commit encodes only the SSTs it adds.
  std::shared_ptr<manifest::SstTextCache> sst_texts;

  // Assembles a state and builds its index over the manifest's SSTs.
  static ManifestState make(ManifestPointer pointer, std::optional<std::string> e_tag,
                            std::optional<std::string> version, Manifest manifest) {
    auto index = ManifestIndex::build(manifest.ssts);
    return ManifestState{std::move(pointer), std::move(manifest), std::move(e_tag),
                         std::move(version), std::move(index),
                         std::make_shared<manifest::SstTextCache>()};
  }

  // A deep copy of everything but the index, which the copy shares.
  ManifestState clone() const { return *this; }
  // The same without the WAL segment list (Manifest::for_lookups).
  ManifestState for_lookups() const {
    return ManifestState{pointer, manifest.for_lookups(), pointer_e_tag, pointer_version, index, sst_texts};
  }
};

// The result of a load, a bootstrap or a commit.
using LoadedManifest = ManifestState;

}  // namespace korvel
