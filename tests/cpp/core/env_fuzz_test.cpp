// Random values of KORVEL_* variables: the count parser agrees with a plain
// decimal reading, and the check's message is always printable ASCII (it
// becomes a Python exception text).
#include "korvel/core/env.h"

#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <string>

namespace korvel {
namespace {

// Joins zero to seven parts. About a quarter are single random bytes; the rest are pieces near the
// edges of the grammar, such as the largest 64-bit count and the number one above it.
std::string random_env_value(std::mt19937_64& rng) {
  static const char* kPieces[] = {"+", "-", " ", "0", "9", "1", "on", "OFF", "yes", "\xC2\xA0", "\xFF", "\n",
                                  "18446744073709551615", "18446744073709551616", "x", "true"};
  std::string s;
  const size_t n = rng() % 8;
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 4 == 0) {
      s += static_cast<char>(rng() % 256);
    } else {
      s += kPieces[rng() % std::size(kPieces)];
    }
  }
  return s;
}

// Strips at most one plus, so "++5" keeps one and fails the digit test. 18446744073709551616
// passes that test but overflows in from_chars and is refused through ec.
std::optional<uint64_t> oracle_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

TEST(EnvRandom, ValuesNeverBreakTheCheck) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(39);
  const auto vars = env::variables();
  for (int iter = 0; iter < 30000; ++iter) {
    const std::string value = random_env_value(rng);
    ASSERT_EQ(env::parse_count(value), oracle_count(value)) << value;
    (void)env::parse_word_switch(value);
    const env::Variable& var = vars[rng() % vars.size()];
    auto m = env::check(env::from_map({{std::string(var.name), value}}));
    ASSERT_EQ(m.has_value(), !env::well_formed(var.form, value)) << var.name << "=" << value;
    if (!m) continue;
    ASSERT_NE(m->find(var.name), std::string::npos);
    // Where char is signed, bytes from 0x80 up are negative and fail the first bound; where it is
    // unsigned, they fail the second.
    for (char c : *m) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << *m;
  }
}

}  // namespace
}  // namespace korvel
