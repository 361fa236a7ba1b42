// Layouts shared by the manifest index's tests and its randomised test.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "catalog_samples.h"
#include "korvel/storage/manifest/manifest_index.h"

namespace korvel {
namespace {

using testing::key_of;

// Fills in just the fields the index tests vary. The bounds are stored as given, so min may exceed
// max to build an inverted range.
inline SstDescriptor sst(SstKind kind, std::string scope, uint32_t level, uint8_t min, uint8_t max) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.level = level;
  d.min_key = key_of(min);
  d.max_key = key_of(max);
  return d;
}

inline SstDescriptor node(uint32_t level, uint8_t min, uint8_t max, std::string scope = "") {
  return sst(SstKind::Nodes, std::move(scope), level, min, max);
}

// Takes a copy, so the caller's vector keeps the order the lookup returned.
inline std::vector<size_t> sorted(std::vector<size_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace
}  // namespace korvel
