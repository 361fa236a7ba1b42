/*
 * Pins which values of KORVEL_* variables are accepted and the exact text reported for the others.
 * The tests build an environment with env::from_map instead of touching the real one, then hand it
 * to env::check, which gives no value when nothing is wrong. The parsers behind the forms are also
 * called directly, because check treats an empty value as unset while the parsers refuse it.
 */
#include "korvel/core/env.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvel {
namespace {

// The tail of a message depends on the form of the variable, not on what is wrong with the value:
// "abc", "-1" and "1GiB" all end in the same byte hint.
const std::string kBytes = "expected a number of bytes (decimal digits, at most 18446744073709551615)";
const std::string kMib = "expected a number of MiB (decimal digits, at most 18446744073709551615)";
const std::string kCount = "expected a whole number (decimal digits, at most 18446744073709551615)";
const std::string kSeconds = "expected a number of seconds (decimal digits, at most 18446744073709551615)";
const std::string kDigitSwitch = "expected 0 (off) or 1 (on)";
const std::string kWordSwitch = "expected 1, true, yes or on (on), or 0, false, no or off (off)";

// Checks an environment that holds a single variable, so a message can only be about that one.
std::optional<std::string> check_one(const std::string& name, const std::string& value) {
  return env::check(env::from_map({{name, value}}));
}

TEST(Env, MalformedValuesNameTheirVariable) {
  // The message field starts at the quoted value; the loop adds the common prefix and the name. A
  // value of 70 characters is shown as its first 64 followed by "...", inside the quotes.
  struct Case { std::string name, value, message; } cases[] = {
      {"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "abc", "'abc': " + kBytes},
      {"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", "-1", "'-1': " + kBytes},
      {"KORVEL_CACHE_MAX_BYTES", "18446744073709551616", "'18446744073709551616': " + kBytes},
      {"KORVEL_CACHE_MAX_BYTES", "1GiB", "'1GiB': " + kBytes},
      {"KORVEL_CACHE_MAX_BYTES", " 5", "' 5': " + kBytes},
      {"KORVEL_CACHE_MAX_BYTES", "+", "'+': " + kBytes},
      {"KORVEL_CACHE_MAX_BYTES", "1_000", "'1_000': " + kBytes},
      {"KORVEL_NODE_CACHE_BUDGET_MIB", "-64", "'-64': " + kMib},
      {"KORVEL_ADJACENCY_BUDGET_MIB", "5.5", "'5.5': " + kMib},
      {"KORVEL_MEMTABLE_SNAPSHOT_EVERY", "5x", "'5x': " + kCount},
      {"KORVEL_NODE_SST_ROW_GROUP_ROWS", "99999999999999999999", "'99999999999999999999': " + kCount},
      {"KORVEL_MANIFEST_HISTORY", "ten", "'ten': " + kCount},
      {"KORVEL_ORPHAN_GRACE_SECONDS", "1h", "'1h': " + kSeconds},
      {"KORVEL_COMPACTION_LEVEL_RATIO", "1", "'1': expected a whole number of at least 2 (decimal digits)"},
      {"KORVEL_COMPACTION_LEVEL_RATIO", "0", "'0': expected a whole number of at least 2 (decimal digits)"},
      {"KORVEL_EDGE_POINT_MAX_SST_BYTES", "512MiB", "'512MiB': " + kBytes},
      {"KORVEL_VECTOR_FILTER_ID_CANDIDATE_CAP", "-1", "'-1': " + kCount},
      {"KORVEL_HYBRID_TEXT_FILTER_CANDIDATE_CAP", "lots", "'lots': " + kCount},
      {"KORVEL_SST_CACHE", "false", "'false': " + kDigitSwitch},
      {"KORVEL_SST_CACHE", "00", "'00': " + kDigitSwitch},
      {"KORVEL_ADJACENCY", "off", "'off': " + kDigitSwitch},
      {"KORVEL_PROFILE_DUMP", "true", "'true': " + kDigitSwitch},
      {"KORVEL_PROFILE_DUMP", "1 ", "'1 ': " + kDigitSwitch},
      {"KORVEL_FACTORIZE", "maybe", "'maybe': " + kWordSwitch},
      {"KORVEL_WCOJ", "2", "'2': " + kWordSwitch},
      // What cannot be printed is shown escaped, and a long value cut.
      {"KORVEL_WCOJ", "o\xC3\xB1", "'o\\xC3\\xB1': " + kWordSwitch},
      {"KORVEL_CACHE_MAX_BYTES", "1\n2", "'1\\x0A2': " + kBytes},
      {"KORVEL_CACHE_MAX_BYTES", std::string(70, 'x'), "'" + std::string(64, 'x') + "...': " + kBytes},
  };
  for (const auto& c : cases) {
    auto m = check_one(c.name, c.value);
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(m.has_value()) << c.name << "=" << c.value;
    EXPECT_EQ(*m, "bad environment variable " + c.name + "=" + c.message);
  }
}

TEST(Env, WellFormedValuesPass) {
  // The forms differ in strictness. Counts allow one plus and leading zeros but no spaces, and
  // word switches ignore case and surrounding white space, while a digit switch takes exactly "0"
  // or "1". Names that check does not know pass with any value.
  struct Case { std::string name, value; } cases[] = {
      {"KORVEL_CACHE_MAX_BYTES", "0"},
      {"KORVEL_CACHE_MAX_BYTES", "+1073741824"},
      {"KORVEL_CACHE_MAX_BYTES", "18446744073709551615"},
      {"KORVEL_CACHE_MAX_BYTES", ""},  // empty counts as unset
      {"KORVEL_NODE_CACHE_BUDGET_MIB", "00064"},
      {"KORVEL_COMPACTION_LEVEL_RATIO", "2"},
      {"KORVEL_COMPACTION_BASE_BYTES", "0"},
      {"KORVEL_SST_CACHE", "0"},
      {"KORVEL_SST_CACHE", "1"},
      {"KORVEL_PROFILE_DUMP", "1"},
      {"KORVEL_FACTORIZE", "TRUE"},
      {"KORVEL_FACTORIZE", " off\t"},
      {"KORVEL_WCOJ", "\xE3\x80\x80yes"},  // U+3000 is white space
      {"KORVEL_SPOOL_DIR", "anything at all"},
      {"KORVEL_NOT_OURS", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_one(c.name, c.value), std::nullopt) << c.name << "=" << c.value;
  EXPECT_EQ(env::check(env::from_map({})), std::nullopt);
}

TEST(Env, EveryBadVariableIsNamedOnce) {
  // The switch is written first here, yet the byte count must be reported first, so the order of
  // this list does not decide the order of the message. Both faults share one text, joined by ";
  // ".
  auto m = env::check(env::from_map({{"KORVEL_WCOJ", "x"}, {"KORVEL_CACHE_MAX_BYTES", "y"}}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, "bad environment variable KORVEL_CACHE_MAX_BYTES='y': " + kBytes +
                    "; bad environment variable KORVEL_WCOJ='x': " + kWordSwitch);
}

TEST(Env, VariablesAreListedOnce) {
  std::set<std::string_view> names;
  for (const env::Variable& v : env::variables()) {
    EXPECT_TRUE(v.name.starts_with("KORVEL_")) << v.name;
    // insert reports false in second when the name is already in the set, which is how a repeated
    // entry shows up.
    EXPECT_TRUE(names.insert(v.name).second) << v.name;
  }
}

TEST(Env, Parsers) {
  EXPECT_EQ(env::parse_count("+5"), 5u);
  EXPECT_EQ(env::parse_count("18446744073709551615"), UINT64_MAX);
  // The empty string is no count here, although check lets an empty variable pass. "0x10" fails
  // because only decimal digits are read.
  for (const char* bad : {"", "+", "-5", " 5", "5 ", "++5", "18446744073709551616", "0x10"})
    EXPECT_EQ(env::parse_count(bad), std::nullopt) << bad;
  for (const char* on : {"1", "on", "YES", "True", " \t1\n"}) EXPECT_EQ(env::parse_word_switch(on), true) << on;
  for (const char* off : {"0", "OFF", "no", "False"}) EXPECT_EQ(env::parse_word_switch(off), false) << off;
  // White space is trimmed at the ends only, so "t rue" stays malformed. Abbreviations such as "y"
  // are not accepted.
  for (const char* bad : {"", "2", "y", "enable", "t rue", "\xFF"}) EXPECT_EQ(env::parse_word_switch(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace korvel
