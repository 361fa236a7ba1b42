// Helpers of the space tests: the settings through the environment, and
// the check that every retained catalog version and what it needs is still
// in the store.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "korvel/core/profile.h"
#include "korvel/storage/session/space.h"
#include "storage/session/session_fixture.h"

namespace korvel::testing {

// Sets the history length and the grace period for the sessions opened
// while it lives.
class SpaceEnv {
 public:
  SpaceEnv(uint64_t history, uint64_t grace_seconds) {
    setenv(space::kHistoryVariable, std::to_string(history).c_str(), 1);
    setenv(space::kGraceVariable, std::to_string(grace_seconds).c_str(), 1);
  }
  ~SpaceEnv() {
    unsetenv(space::kHistoryVariable);
    unsetenv(space::kGraceVariable);
  }
};

// The keys of a manifest's SSTs and their sidecars.
inline std::vector<std::string> sst_keys(const NamespacePaths& paths, const Manifest& m) {
  std::vector<std::string> keys;
  auto add = [&](const std::string& p) { keys.push_back(paths.resolve_descriptor_path(p)); };
  for (const SstDescriptor& d : m.ssts) {
    add(d.path);
    if (d.bloom) add(d.bloom->path);
    if (d.label_index) add(d.label_index->path);
    if (d.node_locator) add(d.node_locator->path);
    for (const auto& u : d.unique_property_indices) add(u.path);
    for (const auto& e : d.equality_property_indices) add(e.path);
  }
  return keys;
}

// The newest `history` versions up to the session's: body, pointer copy and
// every SST they reference exist, and so do the WAL segments of the
// session's version, which an open replays (no open replays an older one).
inline void expect_retained(ObjectStore& store, const NamespacePaths& paths, const WriterSession& s,
                            uint64_t history, const std::string& where) {
  const uint64_t c = s.manifest_state().manifest.version;
  const uint64_t floor = c + 1 > history ? c + 1 - history : 0;
  for (uint64_t v = floor; v <= c; ++v) {
    auto body = store.get(paths.manifest_body(v));
    ASSERT_TRUE(body) << where << ": body of retained version " << v << " of " << c << " is gone";
    ASSERT_TRUE(store.head(paths.manifest_pointer(v))) << where << ": pointer copy " << v << " is gone";
    auto m = manifest::decode_manifest(body->view());
    ASSERT_TRUE(m) << where;
    for (const std::string& key : sst_keys(paths, *m)) {
      ASSERT_TRUE(store.head(key)) << where << ": " << key << " of retained version " << v << " is gone";
    }
  }
  for (const auto& w : s.manifest_state().manifest.wal_segments) {
    ASSERT_TRUE(store.head(w.path)) << where << ": " << w.path << " of the current version is gone";
  }
}

inline uint64_t profile_count(std::string_view name) {
  auto all = profile_snapshot();
  auto it = all.find(name);
  return it == all.end() ? 0 : it->second.count;
}

inline std::vector<std::string> keys_under(ObjectStore& store, const std::string& prefix) {
  std::vector<std::string> out;
  auto listed = store.list(prefix);
  EXPECT_TRUE(listed);
  if (listed) {
    for (const auto& o : *listed) out.push_back(o.location);
  }
  return out;
}

}  // namespace korvel::testing
