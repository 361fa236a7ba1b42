// CacheConfig: the byte budgets of the process-wide caches, read once per
// process from KORVEL_* environment variables and scaled down together so
// that their sum stays within one global cap. A Client refuses malformed
// values when it opens (env::check); read here they fall back to defaults,
// and oversized ones saturate.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/env.h"

namespace korvel {

namespace cache {

// Where configuration reads its variables: the process environment in
// production, a fixed map (or a recording lambda) in tests.
using EnvLookup = env::Lookup;

EnvLookup process_env();
EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars);

inline constexpr uint64_t kMiB = 1048576;

// env::parse_count: an optional single "+" then one or more ASCII digits,
// at most 2^64-1; anything else (blanks, "-", "_", suffixes, "", "+") is not
// a number.
inline std::optional<uint64_t> parse_env_number(std::string_view text) { return env::parse_count(text); }

// The variable parsed as above; none when unset or malformed.
std::optional<uint64_t> env_number(const EnvLookup& env, std::string_view name);

// The variable as whole MiB (or default_mib when unset or malformed), in
// bytes; values above 2^44-1 MiB saturate to 2^64-1.
uint64_t env_mib(const EnvLookup& env, std::string_view name, uint64_t default_mib);

// False only when the variable is exactly "0"; everything else means on.
bool env_switch(const EnvLookup& env, std::string_view name);

}  // namespace cache

// The budgets of the eight caches of a CacheSet, in cache order.
struct CacheSetBudgets {
  uint64_t sst_bytes = 0;
  uint64_t decoded_node_rg = 0;
  uint64_t property_sidecar = 0;
  uint64_t sst_metadata = 0;
  uint64_t edge_stream = 0;
  uint64_t edge_reader = 0;
  uint64_t bloom_filter = 0;
  uint64_t search_index = 0;

  // `sst_bytes` for the first cache; the other seven from their
  // KORVEL_*_BUDGET_MIB variables, read in cache order.
  static CacheSetBudgets from_env(uint64_t sst_bytes, const cache::EnvLookup& env);

  friend bool operator==(const CacheSetBudgets&, const CacheSetBudgets&) = default;
};

struct CacheConfig {
  uint64_t max_bytes = 0;  // cap on the sum of the ten budgets below
  uint64_t sst_bytes = 0;
  uint64_t decoded_node_rg = 0;
  uint64_t property_sidecar = 0;
  uint64_t sst_metadata = 0;
  uint64_t edge_stream = 0;
  uint64_t edge_reader = 0;
  uint64_t bloom_filter = 0;
  uint64_t search_index = 0;
  uint64_t node_cache = 0;
  uint64_t adjacency = 0;

  static constexpr size_t kBudgetCount = 10;

  // The process's configuration, built from the environment on first call;
  // later changes to the environment do not affect it.
  static const CacheConfig& global();

  // The configuration the given environment yields (what global() does once).
  static CacheConfig from_env(const cache::EnvLookup& env);

  // Scales the ten budgets so that they sum to at most cap, exactly to cap
  // when they exceeded it; sets max_bytes to cap.
  void scale_to_cap(uint64_t cap);

  // The ten budgets in field order, sst_bytes first.
  std::array<uint64_t*, kBudgetCount> budgets();
  std::array<uint64_t, kBudgetCount> budget_values() const;

  // The eight budgets of a CacheSet, sst_bytes to search_index.
  CacheSetBudgets cache_set_budgets() const;
  void set_cache_set_budgets(const CacheSetBudgets& b);

  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

}  // namespace korvel
