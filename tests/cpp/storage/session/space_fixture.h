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

// Whether retained versions `ms` (oldest first) show SST `id` released by a
// version whose writer wrote every retained version listing it: a session
// frees at once what it made and released itself.
inline bool released_by_its_maker(const std::vector<Manifest>& ms, const std::string& id) {
  const auto lists = [&](const Manifest& m) {
    for (const std::string& r : space::referenced_ids(m)) {
      if (r == id) return true;
    }
    return false;
  };
  for (size_t r = 1; r < ms.size(); ++r) {
    if (lists(ms[r]) || !lists(ms[r - 1])) continue;
    for (size_t u = 0; u < r; ++u) {
      if (lists(ms[u]) && ms[u].writer_id != ms[r].writer_id) return false;
    }
    return true;
  }
  return false;
}

// The newest `history` versions up to the session's: body, pointer copy and
// every SST they reference exist (but those that the session that made them
// released), and so do the WAL segments of the session's version, which an
// open replays (no open replays an older one).
inline void expect_retained(ObjectStore& store, const NamespacePaths& paths, const WriterSession& s,
                            uint64_t history, const std::string& where) {
  const uint64_t c = s.manifest_state().manifest.version;
  const uint64_t floor = c + 1 > history ? c + 1 - history : 0;
  std::vector<Manifest> retained;
  for (uint64_t v = floor; v <= c; ++v) {
    auto body = store.get(paths.manifest_body(v));
    ASSERT_TRUE(body) << where << ": body of retained version " << v << " of " << c << " is gone";
    ASSERT_TRUE(store.head(paths.manifest_pointer(v))) << where << ": pointer copy " << v << " is gone";
    auto m = manifest::decode_manifest(body->view());
    ASSERT_TRUE(m) << where;
    retained.push_back(std::move(*m));
  }
  for (const Manifest& m : retained) {
    for (const std::string& key : sst_keys(paths, m)) {
      if (store.head(key)) continue;
      auto id = space::object_id_of(key);
      ASSERT_TRUE(id && released_by_its_maker(retained, *id))
          << where << ": " << key << " of retained version " << m.version << " is gone";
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
