// Retirement of removed SSTs from the process-wide CacheSet: after flush,
// compaction install, recovery or a schema command the writer session hands
// over the objects its current manifest lists (CacheSet::retire_removed_ssts),
// so that the set admits only those and drops what it holds of the others.
#pragma once

#include <string>
#include <vector>

#include "korvel/storage/cache/cache_set.h"

namespace korvel::cache {

// Every object path, relative to the namespace root, that an SST list names,
// in list order: per descriptor its own path, its bloom sidecar, each unique
// and each equality index with its paged form, its label index and its node
// locator, where present. Descriptors of every kind contribute.
template <class SstList>
std::vector<std::string> manifest_object_paths(const SstList& ssts) {
  std::vector<std::string> paths;
  auto add_index = [&](const auto& index) {
    paths.push_back(index.path);
    if (index.paged) paths.push_back(index.paged->path);
  };
  for (const auto& d : ssts) {
    paths.push_back(d.path);
    if (d.bloom) paths.push_back(d.bloom->path);
    for (const auto& u : d.unique_property_indices) add_index(u);
    for (const auto& e : d.equality_property_indices) add_index(e);
    if (d.label_index) paths.push_back(d.label_index->path);
    if (d.node_locator) paths.push_back(d.node_locator->path);
  }
  return paths;
}

}  // namespace korvel::cache
