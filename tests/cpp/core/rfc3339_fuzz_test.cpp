#include "korvel/core/rfc3339.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::rfc3339 {
namespace {

// Random instants round-trip through text; random and mutated texts give a
// value or one of the four errors, never a crash.
TEST(Rfc3339Fuzz, RandomInstantsAndTexts) {
  std::mt19937_64 rng(2024);
  const int64_t span = 400LL * 366 * 86400 * 30;  // about 12000 years each side
  for (int iter = 0; iter < 20000; ++iter) {
    UtcInstant t{static_cast<int64_t>(rng() % (2 * span)) - span,
                 static_cast<uint32_t>(rng() % 1'000'000'000)};
    switch (rng() % 3) {
      case 0: t.nanos -= t.nanos % 1'000'000; break;
      case 1: t.nanos -= t.nanos % 1'000; break;
      default: break;
    }
    std::string text = format(t);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, t) << text;
  }
  const std::string alphabet = "0123456789-:+.TtZz UTC\xE2\x88\x92";
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text = format({static_cast<int64_t>(rng() % 4'000'000'000), 0});
    for (int k = 0, n = rng() % 4; k < n; ++k) {
      size_t at = rng() % (text.size() + 1);
      char ch = alphabet[rng() % alphabet.size()];
      if (rng() % 2 && at < text.size()) text[at] = ch;
      else if (rng() % 2) text.insert(at, 1, ch);
      else if (at < text.size()) text.erase(at, 1);
    }
    auto r = parse(text);
    if (r) {
      ASSERT_EQ(parse(format(*r)).value(), *r) << text;
    }
  }
}

}  // namespace
}  // namespace korvel::rfc3339
