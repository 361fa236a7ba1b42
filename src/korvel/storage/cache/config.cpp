/*
 * Turns environment settings into byte budgets for the caches and fits them under one total cap.
 * Lookups go through an EnvLookup, so the same parsing runs on the process environment or on a
 * map. CacheConfig::from_env reads the cap and switches, fills in the budgets, then calls
 * scale_to_cap, which shrinks them in proportion when their sum exceeds the cap.
 * CacheSetBudgets::from_env on its own applies neither switches nor cap.
 */
#include "korvel/storage/cache/config.h"

#include <algorithm>
#include <utility>

#include "korvel/core/saturating.h"

namespace korvel {

namespace cache {

EnvLookup process_env() { return env::process(); }

EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars) {
  return env::from_map(std::move(vars));
}

std::optional<uint64_t> env_number(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> text = env(name);
  if (!text) return std::nullopt;
  return parse_env_number(*text);
}

// The default also replaces a value that yields no number, and a huge count saturates instead of
// wrapping to a small budget.
uint64_t env_mib(const EnvLookup& env, std::string_view name, uint64_t default_mib) {
  return sat_mul(env_number(env, name).value_or(default_mib), kMiB);
}

// Only the exact text "0" switches off; unset, empty or "false" all leave the switch on.
bool env_switch(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> text = env(name);
  return !(text && *text == "0");
}

}  // namespace cache

CacheSetBudgets CacheSetBudgets::from_env(uint64_t sst_bytes, const cache::EnvLookup& env) {
  using cache::env_mib;
  CacheSetBudgets b;
  b.sst_bytes = sst_bytes;
  b.decoded_node_rg = env_mib(env, "KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB", 256);
  b.property_sidecar = env_mib(env, "KORVEL_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", 512);
  b.sst_metadata = env_mib(env, "KORVEL_SST_METADATA_CACHE_BUDGET_MIB", 64);
  b.edge_stream = env_mib(env, "KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB", 256);
  b.edge_reader = env_mib(env, "KORVEL_EDGE_READER_CACHE_BUDGET_MIB", 256);
  b.bloom_filter = env_mib(env, "KORVEL_BLOOM_FILTER_CACHE_BUDGET_MIB", 64);
  const uint64_t text = env_mib(env, "KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB", 512);
  const uint64_t vector = env_mib(env, "KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB", 512);
  // One cache holds both index kinds, so their budgets add up: 512 + 512 MiB by default.
  b.search_index = sat_add(text, vector);
  return b;
}

const CacheConfig& CacheConfig::global() {
  // Built on the first call and kept, so later environment changes have no effect here.
  static const CacheConfig config = from_env(cache::process_env());
  return config;
}

CacheConfig CacheConfig::from_env(const cache::EnvLookup& env) {
  using cache::env_mib;
  CacheConfig c;
  c.max_bytes = cache::env_number(env, "KORVEL_CACHE_MAX_BYTES").value_or(1073741824);

  const bool sst_on = cache::env_switch(env, "KORVEL_SST_CACHE");
  const bool node_on = cache::env_switch(env, "KORVEL_NODE_CACHE");
  const bool adjacency_on = cache::env_switch(env, "KORVEL_ADJACENCY");

  // This one switch governs all eight CacheSet budgets, not just the SST-bytes one.
  if (sst_on) {
    c.set_cache_set_budgets(
        CacheSetBudgets::from_env(env_mib(env, "KORVEL_SST_CACHE_BUDGET_MIB", 256), env));
  }
  if (node_on) c.node_cache = env_mib(env, "KORVEL_NODE_CACHE_BUDGET_MIB", 256);
  if (adjacency_on) c.adjacency = env_mib(env, "KORVEL_ADJACENCY_BUDGET_MIB", 512);

  std::optional<uint64_t> search_override =
      cache::env_number(env, "KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES");
  const uint64_t cap = c.max_bytes;
  // The override replaces the MiB-based search budget, even upwards, but cannot revive one that is
  // already 0.
  if (search_override && cap != 0 && c.search_index != 0) {
    // The search-index budget is carved out of the cap first; the other nine
    // share what is left.
    const uint64_t reserved = std::min(*search_override, cap);
    // Zeroed so that scaling gives it no share; the reserved amount goes in only afterwards, or it
    // would be scaled too.
    c.search_index = 0;
    c.scale_to_cap(cap - reserved);
    // scale_to_cap stored the reduced cap here, so the full one is put back.
    c.max_bytes = cap;
    c.search_index = reserved;
  } else {
    // With all defaults the budgets sum to 3456 MiB against a 1024 MiB cap, so a 256 MiB budget
    // shrinks to about 75.9 MiB.
    c.scale_to_cap(cap);
  }
  return c;
}

// Must keep the same order as budget_values(), because scale_to_cap pairs the two by index.
std::array<uint64_t*, CacheConfig::kBudgetCount> CacheConfig::budgets() {
  return {&sst_bytes,    &decoded_node_rg, &property_sidecar, &sst_metadata, &edge_stream,
          &edge_reader,  &bloom_filter,    &search_index,     &node_cache,   &adjacency};
}

std::array<uint64_t, CacheConfig::kBudgetCount> CacheConfig::budget_values() const {
  return {sst_bytes,   decoded_node_rg, property_sidecar, sst_metadata, edge_stream,
          edge_reader, bloom_filter,    search_index,     node_cache,   adjacency};
}

void CacheConfig::scale_to_cap(uint64_t cap) {
  using u128 = unsigned __int128;
  max_bytes = cap;
  auto fields = budgets();
  if (cap == 0) {
    for (uint64_t* b : fields) *b = 0;
    return;
  }
  // Ten 64-bit budgets can overflow 64 bits, hence the wider sum.
  u128 sum = 0;
  for (uint64_t* b : fields) sum += *b;
  if (sum <= cap) return;

  const std::array<uint64_t, kBudgetCount> unscaled = budget_values();
  u128 scaled_sum = 0;
  for (uint64_t* b : fields) {
    // b * cap < 2^128 and the quotient is at most b, so both fit.
    *b = static_cast<uint64_t>(static_cast<u128>(*b) * cap / sum);
    scaled_sum += *b;
  }
  // The floors leave fewer than ten bytes over; hand them out one per
  // budget in field order, never lifting a budget above its unscaled value.
  u128 leftover = static_cast<u128>(cap) - scaled_sum;
  // For example, budgets 5, 5, 5 under cap 10 floor to 3 each, and the byte left over makes them
  // 4, 3, 3.
  while (leftover > 0) {
    bool added = false;
    for (size_t i = 0; i < kBudgetCount && leftover > 0; ++i) {
      if (*fields[i] < unscaled[i]) {
        ++*fields[i];
        --leftover;
        added = true;
      }
    }
    if (!added) break;
  }
}

CacheSetBudgets CacheConfig::cache_set_budgets() const {
  return {sst_bytes,   decoded_node_rg, property_sidecar, sst_metadata,
          edge_stream, edge_reader,     bloom_filter,     search_index};
}

void CacheConfig::set_cache_set_budgets(const CacheSetBudgets& b) {
  sst_bytes = b.sst_bytes;
  decoded_node_rg = b.decoded_node_rg;
  property_sidecar = b.property_sidecar;
  sst_metadata = b.sst_metadata;
  edge_stream = b.edge_stream;
  edge_reader = b.edge_reader;
  bloom_filter = b.bloom_filter;
  search_index = b.search_index;
}

}  // namespace korvel
