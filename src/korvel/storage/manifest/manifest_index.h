// ManifestIndex: the immutable lookup over a manifest's SST descriptors by
// kind, scope and 16-byte key, built once per catalog state and shared by
// every copy of that state and every snapshot made from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/storage/manifest/sst_descriptor.h"

namespace korvel {

struct KeyRange {
  SstKey min_key{};
  SstKey max_key{};
  size_t sst_position = 0;
};

// A centred interval tree over key ranges (both ends included). Ranges whose
// min_key lies above their max_key are left out: they can hold no key.
class KeyRangeTree {
 public:
  static std::unique_ptr<KeyRangeTree> build(std::vector<KeyRange> ranges);
  // Appends the positions of the ranges that contain `key`.
  void query(const SstKey& key, std::vector<size_t>& out) const;

 private:
  SstKey center_{};
  std::vector<KeyRange> by_min_;  // (min asc, max asc, position asc)
  std::vector<KeyRange> by_max_;  // (max desc, min asc, position asc)
  std::unique_ptr<KeyRangeTree> left_;
  std::unique_ptr<KeyRangeTree> right_;
};

// The ranges of one level above 0: a sorted list while they are disjoint,
// else a tree.
struct LevelRanges {
  uint32_t level = 0;
  std::vector<KeyRange> sorted;        // used when tree is null
  std::unique_ptr<KeyRangeTree> tree;  // set when two neighbours overlap or touch
};

struct ScopeIndex {
  // Every SST of the (kind, scope) group, by (min_key, max_key, level, position).
  std::vector<size_t> ordered;
  std::vector<LevelRanges> levels;  // ascending level, levels above 0 only
  std::unique_ptr<KeyRangeTree> level0;
};

// Scopes are user text: hashed with a per-map random seed.
struct ScopeHash {
  using is_transparent = void;
  uint64_t seed;
  size_t operator()(std::string_view s) const;
};

class ManifestIndex {
 public:
  static std::shared_ptr<const ManifestIndex> build(const std::vector<SstDescriptor>& ssts);

  // Positions of the SSTs of (kind, scope) whose key range contains `key`:
  // level-0 matches first, then one level after another.
  std::vector<size_t> ssts_for_key(SstKind kind, std::string_view scope, const SstKey& key) const;
  // The matches of every Nodes scope, scopes in no guaranteed order.
  std::vector<size_t> node_ssts_for_key(const SstKey& key) const;

  const ScopeIndex* scope_index(SstKind kind, std::string_view scope) const;
  // The position of the SST whose body is at `path` (relative to the root);
  // none for a path no SST of the manifest names.
  std::optional<size_t> position_of(std::string_view path) const;
  // Calls fn(scope, index) for every scope of `kind`, in no guaranteed order.
  template <class Fn>
  void for_each_scope(SstKind kind, Fn&& fn) const {
    for (const auto& [scope, idx] : kinds_[static_cast<size_t>(kind)]) fn(scope, idx);
  }

 private:
  using ScopeMap = std::unordered_map<std::string, ScopeIndex, ScopeHash, std::equal_to<>>;

  ManifestIndex();
  void add_scopes(const std::vector<SstDescriptor>& ssts);

  std::array<ScopeMap, kSstKindCount> kinds_;
  // Paths hold user text (scopes) too.
  std::unordered_map<std::string, size_t, ScopeHash, std::equal_to<>> positions_;
};

}  // namespace korvel
