// Randomised inputs of the procedures' user-facing parsers: the candidate
// cap text against a reference reading, and random option values through
// the filter-map, metric, vector and projection parsers (never a crash,
// and a filter either parses into a predicate or fails with a message).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "korvel/query/procedures/algo_options.h"
#include "korvel/query/procedures/hybrid_search.h"
#include "korvel/query/procedures/procedure_args.h"

namespace korvel {
namespace {

// Independent reading of a cap text that the parser must agree with. One leading '+' is dropped,
// the rest must be decimal digits, and any other text gives 65536. "++1" loses only its first
// sign, so the second one fails the digit check.
uint64_t reference_cap(const std::string& text) {
  std::string digits = text;
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  if (digits.empty() || digits.size() > 40) return 65536;
  for (char c : digits) {
    if (c < '0' || c > '9') return 65536;
  }
  unsigned __int128 v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  // A value of exactly UINT64_MAX is still returned as it is; one more falls back to 65536 instead
  // of wrapping.
  return v > UINT64_MAX ? 65536 : static_cast<uint64_t>(v);
}

TEST(ProcedureArgsFuzz, RandomCandidateCapTexts) {
  std::mt19937_64 rng(1);
  const std::string alphabet = "0123456789+- x9";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Lengths run from 0 to 23, so the empty text occurs and a run of digits can outgrow the 20
    // digits of UINT64_MAX.
    const size_t len = rng() % 24;
    for (size_t j = 0; j < len; ++j) text += alphabet[rng() % alphabet.size()];
    EXPECT_EQ(walker::parse_candidate_cap(text.c_str()), reference_cap(text)) << text;
  }
}

// Builds a random value tree. Lists and maps recurse with depth + 1, and from depth 3 on only the
// first six cases can be drawn, all without children, so the recursion ends.
RuntimeValue random_value(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 2 ? 6 : 9)) {
    case 0: return RuntimeValue();
    case 1: return RuntimeValue(static_cast<bool>(rng() & 1));
    case 2: return RuntimeValue(static_cast<int64_t>(rng() % 7) - 3);
    case 3: return RuntimeValue(static_cast<double>(rng() % 100) / 7.0);
    case 4: {
      const char* names[] = {"in", "IN", "eq", "Gte", "lt", "x", "tag", "", "ne", "between"};
      return RuntimeValue(std::string(names[rng() % 10]));
    }
    case 5: return RuntimeValue(std::vector<float>{1.0f, 2.0f});
    case 6:
    case 7: {
      RuntimeList list;
      for (size_t i = rng() % 4; i > 0; --i) list.push_back(random_value(rng, depth + 1));
      return RuntimeValue(std::move(list));
    }
    default: {
      RuntimeMap map;
      const char* keys[] = {"in", "IN", "eq", "Gte", "lt", "labels", "tag", "direction", "ne", "lte"};
      // A key drawn twice overwrites its earlier value, so the map can hold fewer entries than
      // were drawn.
      for (size_t i = rng() % 4; i > 0; --i) map[keys[rng() % 10]] = random_value(rng, depth + 1);
      return RuntimeValue(std::move(map));
    }
  }
}

TEST(ProcedureArgsFuzz, RandomOptionValues) {
  std::mt19937_64 rng(2);
  for (int i = 0; i < 20000; ++i) {
    const RuntimeValue v = random_value(rng, 0);
    auto filter = walker::parse_filter_map(&v);
    if (filter) {
      ASSERT_TRUE(filter->has_value());  // a present option is a predicate
    } else {
      const auto* e = filter.error().get_if<EvalError>();
      ASSERT_NE(e, nullptr);
      EXPECT_FALSE(e->message.empty());
    }
    (void)walker::filter_posting_terms(&v);
    (void)walker::parse_metric(&v);
    (void)walker::vector_from_value(v);
    // The projection parser takes a map, not any value, so only draws that are maps at the top
    // level reach it, about one in nine.
    if (const auto* map = v.get_if<RuntimeMap>()) (void)walker::parse_projection_options(*map);
  }
}

// Random option maps against a random accepted set: refused exactly when a
// key is outside it, naming the first such key in byte order.
TEST(ProcedureArgsFuzz, RandomOptionKeys) {
  std::mt19937_64 rng(3);
  // Near misses on purpose: keys that differ in case, by one letter or by a plural, the empty key
  // and one outside ASCII.
  const std::string_view names[] = {"k",      "ef", "label", "labels",   "",
                                    "K",      "kk", "filter", "\xC3\xA9"};
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::string_view> accepted;
    for (std::string_view n : names)
      if (rng() % 2) accepted.push_back(n);
    RuntimeMap map;
    for (size_t j = rng() % 5; j > 0; --j)
      map[std::string(names[rng() % std::size(names)])] = RuntimeValue();
    // An optional rather than an empty string, because the empty key can itself be the unknown
    // one.
    std::optional<std::string> unknown;
    for (const auto& [key, value] : map) {
      if (std::find(accepted.begin(), accepted.end(), key) == accepted.end()) {
        unknown = key;
        break;
      }
    }
    auto checked = walker::check_option_keys("p.q", "options", map, accepted);
    ASSERT_EQ(checked.has_value(), !unknown);
    // The error exists only after a refusal, so accepted maps, the empty one included, end here.
    if (!unknown) continue;
    const auto* e = checked.error().get_if<EvalError>();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->message.starts_with("p.q accepts only options ("));
    // For an empty unknown key the message ends in two adjacent backticks.
    EXPECT_TRUE(e->message.ends_with("); unknown option `" + *unknown + "`")) << e->message;
  }
}

}  // namespace
}  // namespace korvel
