/*
 * Checks how cache budgets are read from environment variables and fitted under a total cap. Text
 * is parsed strictly and turned into bytes, switches set groups of budgets to zero, an optional
 * search override is carved out, and the remaining budgets are scaled down if their sum is above
 * the cap. Lookups go to a map instead of the process environment, so results do not depend on the
 * machine. Budgets are compared as an array in field order, and that order also decides who
 * receives bytes left over from rounding.
 */
#include "korvel/storage/cache/config.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t U64 = std::numeric_limits<uint64_t>::max();

using Vars = std::map<std::string, std::string, std::less<>>;

// Variables absent from the map count as unset, so a test names just the ones it changes.
CacheConfig config_of(Vars vars) { return CacheConfig::from_env(cache::env_from_map(std::move(vars))); }

using Budgets = std::array<uint64_t, CacheConfig::kBudgetCount>;

// The whole text must be ASCII digits with at most one plus in front. Leading zeros are decimal,
// so "0064" is 64 and not an octal number. A value one above the largest uint64_t is rejected, not
// wrapped or clamped.
TEST(CacheEnvNumber, AcceptsOnlyPlusAndDigits) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"64", 64},
      {"+64", 64},
      {"0064", 64},
      {"18446744073709551615", U64},
      {"+18446744073709551615", U64},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-64", std::nullopt},
      {" 64", std::nullopt},
      {"64 ", std::nullopt},
      {"64MiB", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa4", std::nullopt},  // ARABIC-INDIC DIGIT FOUR is not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache::parse_env_number(c.text), c.want) << '"' << c.text << '"';
  }
}

// Malformed text falls back to the default, while "0" is a valid value and gives 0. A number too
// large for the conversion to bytes saturates: 17592186044416 is 2^44, and 2^44 x 2^20 is 2^64,
// one more than fits.
TEST(CacheEnvNumber, MibDefaultsAndSaturation) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 256 * MiB},
      {"+64", 64 * MiB},
      {"-64", 256 * MiB},
      {" 64", 256 * MiB},
      {"64MiB", 256 * MiB},
      {"", 256 * MiB},
      {"0", 0},
      {"17592186044415", 17592186044415ull * MiB},
      {"17592186044416", U64},
      {"18446744073709551615", U64},
  };
  for (const Case& c : cases) {
    Vars vars;
    // Leaves the variable unset when the case has no value, which is a different input from an
    // empty string even though both end at the default.
    if (c.value) vars["V"] = *c.value;
    EXPECT_EQ(cache::env_mib(cache::env_from_map(vars), "V", 256), c.want)
        << (c.value ? *c.value : "<unset>");
  }
  // A default above the limit saturates too.
  EXPECT_EQ(cache::env_mib(cache::env_from_map({}), "V", 17592186044416ull), U64);
}

// The text is compared as it stands and not parsed as a number: "00" would parse to 0 but leaves
// the switch on, as do "false" and "off".
TEST(CacheEnvSwitch, OffOnlyForExactlyZero) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"0", false},  {"1", true},    {"false", true}, {"00", true},
      {" 0", true},         {"0 ", true},  {"", true},     {"off", true},   {"\xff", true},
  };
  for (const Case& c : cases) {
    Vars vars;
    if (c.value) vars["S"] = *c.value;
    EXPECT_EQ(cache::env_switch(cache::env_from_map(vars), "S"), c.want)
        << (c.value ? *c.value : "<unset>");
  }
}

// The default budgets add up to 3456 MiB against a cap of 1024 MiB, so they shrink by 8/27. For
// example, 256 MiB becomes 79536431 after rounding down, and the first six fields then receive one
// extra byte, which gives 79536432.
TEST(CacheConfigFromEnv, DefaultsScaleToExactlyTheCap) {
  const CacheConfig c = config_of({});
  EXPECT_EQ(c.max_bytes, 1073741824u);
  // floor(b x cap / sum) leaves 6 bytes, handed out from sst_bytes onwards.
  const Budgets want = {79536432, 79536432, 159072863, 19884108, 79536432,
                        79536432, 19884107, 318145725, 79536431, 159072862};
  EXPECT_EQ(c.budget_values(), want);
  // Summing again shows that rounding lost nothing: the scaled budgets fill the cap to the byte.
  uint64_t sum = 0;
  for (uint64_t b : c.budget_values()) sum += b;
  EXPECT_EQ(sum, 1073741824u);
}

// Runs whole environments through from_env. Budgets whose sum is within the cap must come out
// unchanged; with the SST switch off, 256 + 512 MiB remain and are left alone.
TEST(CacheConfigFromEnv, Table) {
  struct Case {
    const char* name;
    Vars vars;
    uint64_t max_bytes;
    Budgets want;
  };
  // In the carving case 300 MiB of the 2048 MiB cap go to search first. The other defaults, 2432
  // MiB together, share the remaining 1748 MiB, so 256 MiB becomes 184 MiB, or 192937984 bytes. An
  // override above the cap is cut to the cap, which leaves nothing for the others.
  const Case cases[] = {
      {"cap zero", {{"KORVEL_CACHE_MAX_BYTES", "0"}}, 0, {}},
      {"sst switch off leaves node and adjacency unscaled",
       {{"KORVEL_SST_CACHE", "0"}},
       1073741824,
       {0, 0, 0, 0, 0, 0, 0, 0, 256 * MiB, 512 * MiB}},
      {"sst switch off ignores the search override",
       {{"KORVEL_SST_CACHE", "0"}, {"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "1000"}},
       1073741824,
       {0, 0, 0, 0, 0, 0, 0, 0, 256 * MiB, 512 * MiB}},
      {"switches off: no budget variable matters",
       {{"KORVEL_SST_CACHE", "0"}, {"KORVEL_NODE_CACHE", "0"}, {"KORVEL_ADJACENCY", "0"},
        {"KORVEL_NODE_CACHE_BUDGET_MIB", "1"}},
       1073741824,
       {}},
      {"small budgets stay unchanged to the byte",
       {{"KORVEL_SST_CACHE_BUDGET_MIB", "1"},
        {"KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB", "2"},
        {"KORVEL_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", "3"},
        {"KORVEL_SST_METADATA_CACHE_BUDGET_MIB", "4"},
        {"KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB", "5"},
        {"KORVEL_EDGE_READER_CACHE_BUDGET_MIB", "6"},
        {"KORVEL_BLOOM_FILTER_CACHE_BUDGET_MIB", "+7"},
        {"KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB", "8"},
        {"KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB", "9"},
        {"KORVEL_NODE_CACHE_BUDGET_MIB", "10"},
        {"KORVEL_ADJACENCY_BUDGET_MIB", "11"}},
       1073741824,
       {1 * MiB, 2 * MiB, 3 * MiB, 4 * MiB, 5 * MiB, 6 * MiB, 7 * MiB, 17 * MiB, 10 * MiB,
        11 * MiB}},
      {"malformed values fall back to defaults",
       {{"KORVEL_CACHE_MAX_BYTES", "1 GiB"}, {"KORVEL_SST_CACHE", "false"},
        {"KORVEL_NODE_CACHE", "00"}},
       1073741824,
       {79536432, 79536432, 159072863, 19884108, 79536432, 79536432, 19884107, 318145725,
        79536431, 159072862}},
      {"search override carves its share first",
       {{"KORVEL_CACHE_MAX_BYTES", "2147483648"},
        {"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "314572800"}},
       2147483648,
       {192937984, 192937984, 385875968, 48234496, 192937984, 192937984, 48234496, 314572800,
        192937984, 385875968}},
      {"search override at the cap takes everything",
       {{"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "5000000000"}},
       1073741824,
       {0, 0, 0, 0, 0, 0, 0, 1073741824, 0, 0}},
      {"search override ignored when text and vector budgets are 0",
       {{"KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB", "0"},
        {"KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB", "0"},
        {"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "1000"},
        {"KORVEL_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", "0"},
        {"KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB", "0"},
        {"KORVEL_EDGE_READER_CACHE_BUDGET_MIB", "0"},
        {"KORVEL_ADJACENCY_BUDGET_MIB", "0"}},
       1073741824,
       {256 * MiB, 256 * MiB, 0, 64 * MiB, 0, 0, 64 * MiB, 0, 256 * MiB, 0}},
      {"search override unparsable means none",
       {{"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "-1"}},
       1073741824,
       {79536432, 79536432, 159072863, 19884108, 79536432, 79536432, 19884107, 318145725,
        79536431, 159072862}},
      {"text and vector add with saturation",
       {{"KORVEL_CACHE_MAX_BYTES", "18446744073709551615"},
        {"KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB", "17592186044416"},
        {"KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB", "1"},
        {"KORVEL_SST_CACHE", "1"}},
       U64,
       // The unscaled sum exceeds 2^64-1 and is scaled back to exactly it.
       {256 * MiB, 256 * MiB, 512 * MiB, 64 * MiB, 256 * MiB, 256 * MiB, 64 * MiB,
        18446744071159414784ull, 256 * MiB, 512 * MiB - 1}},
      {"saturated MiB value divides a sum above 2^64",
       {{"KORVEL_SST_CACHE_BUDGET_MIB", "17592186044416"}},
       1073741824,
       {1073741824, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The saturated cases need sums wider than 64 bits. With the cap at the largest uint64_t,
    // rounding down leaves 9 bytes; they go to the first nine fields, so the tenth, adjacency,
    // stays one byte short of 512 MiB.
    const CacheConfig got = config_of(c.vars);
    EXPECT_EQ(got.max_bytes, c.max_bytes);
    EXPECT_EQ(got.budget_values(), c.want);
  }
}

// Comparing the full list of lookups catches a wrong order, a repeated read and a read that should
// have been skipped.
TEST(CacheConfigFromEnv, ReadsVariablesInOrderAndSkipsSwitchedOff) {
  auto reads_of = [](Vars vars) {
    std::vector<std::string> reads;
    cache::EnvLookup base = cache::env_from_map(std::move(vars));
    // The configuration is dropped on purpose; the wrapper is there to note the names on their way
    // to the map.
    CacheConfig::from_env([&](std::string_view name) {
      reads.emplace_back(name);
      return base(name);
    });
    return reads;
  };
  const std::vector<std::string> all = {
      "KORVEL_CACHE_MAX_BYTES",
      "KORVEL_SST_CACHE",
      "KORVEL_NODE_CACHE",
      "KORVEL_ADJACENCY",
      "KORVEL_SST_CACHE_BUDGET_MIB",
      "KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB",
      "KORVEL_PROPERTY_SIDECAR_CACHE_BUDGET_MIB",
      "KORVEL_SST_METADATA_CACHE_BUDGET_MIB",
      "KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB",
      "KORVEL_EDGE_READER_CACHE_BUDGET_MIB",
      "KORVEL_BLOOM_FILTER_CACHE_BUDGET_MIB",
      "KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB",
      "KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB",
      "KORVEL_NODE_CACHE_BUDGET_MIB",
      "KORVEL_ADJACENCY_BUDGET_MIB",
      "KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES",
  };
  EXPECT_EQ(reads_of({}), all);
  const std::vector<std::string> switched_off = {
      "KORVEL_CACHE_MAX_BYTES", "KORVEL_SST_CACHE", "KORVEL_NODE_CACHE", "KORVEL_ADJACENCY",
      "KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES",
  };
  // Switching a group off skips its budget variables, but the search override is still looked up.
  EXPECT_EQ(reads_of({{"KORVEL_SST_CACHE", "0"}, {"KORVEL_NODE_CACHE", "0"}, {"KORVEL_ADJACENCY", "0"}}),
            switched_off);
}

// Calls scale_to_cap directly, so sums and caps can be chosen that no environment has to produce.
TEST(CacheConfigScale, Table) {
  struct Case {
    const char* name;
    Budgets before;
    uint64_t cap;
    Budgets want;
  };
  // With 3, 3, 3 and a cap of 8, each share is floor(3 x 8 / 9) = 2, and the 2 left over lift the
  // first two back to 3. With 5, 1, 1 and a final 1 under a cap of 4, the shares are 2, 0, 0, 0
  // and the leftover gives 3 and 1. For ten saturated budgets the leftover is 5, so the first five
  // end one higher.
  const Case cases[] = {
      {"sum at the cap is untouched", {1, 2, 3, 4, 0, 0, 0, 0, 0, 0}, 10, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0}},
      {"cap zero clears everything", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, {}},
      {"leftover in field order, never above the unscaled value",
       {3, 3, 3, 0, 0, 0, 0, 0, 0, 0}, 8, {3, 3, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"leftover stops when spent", {5, 1, 1, 0, 0, 0, 0, 0, 0, 1}, 4, {3, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"two saturated budgets split the cap", {U64, U64, 0, 0, 0, 0, 0, 0, 0, 0}, 1000,
       {500, 500, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ten saturated budgets, sum near 2^68", {U64, U64, U64, U64, U64, U64, U64, U64, U64, U64},
       U64,
       {1844674407370955162, 1844674407370955162, 1844674407370955162, 1844674407370955162,
        1844674407370955162, 1844674407370955161, 1844674407370955161, 1844674407370955161,
        1844674407370955161, 1844674407370955161}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheConfig cfg;
    // Starts from a value that no case uses as its cap, so the check below proves that
    // scale_to_cap stores the cap even when no budget changes.
    cfg.max_bytes = 12345;
    auto fields = cfg.budgets();
    // budgets() yields pointers to the fields, in the same order in which budget_values() reads
    // them back.
    for (size_t i = 0; i < fields.size(); ++i) *fields[i] = c.before[i];
    cfg.scale_to_cap(c.cap);
    EXPECT_EQ(cfg.max_bytes, c.cap);
    EXPECT_EQ(cfg.budget_values(), c.want);
  }
}

// Addresses are compared because two separately built but equal configurations would pass a
// comparison of values.
TEST(CacheConfigGlobal, IsBuiltOnce) {
  const CacheConfig& a = CacheConfig::global();
  const CacheConfig& b = CacheConfig::global();
  EXPECT_EQ(&a, &b);
}

}  // namespace
}  // namespace korvel
