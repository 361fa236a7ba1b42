// Skipping a value checks the same syntax as reading it: random documents
// heavy in number arrays (the shape of stored embeddings), some of them
// damaged, are skipped and read, and both agree on success, on where the
// value ends and on the error.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "korvel/core/json_reader.h"
#include "korvel/core/json_value.h"

namespace korvel::json {
namespace {

std::string digits(std::mt19937_64& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>('0' + rng() % 10);
  return out;
}

std::string random_number(std::mt19937_64& rng) {
  if (rng() % 3 == 0) {
    // Digit runs of every length around the eight-byte steps.
    std::string out = rng() % 2 ? "-" : "";
    out += std::to_string(1 + rng() % 9) + digits(rng, rng() % 18);
    if (rng() % 2) out += "." + digits(rng, 1 + rng() % 20);
    return out;
  }
  static const char* const shapes[] = {"0", "7", "-3", "12.5", "-0.0060608935", "1e5", "2E-3", "-4.25e+2",
                                       "18446744073709551616", "0.13220981", "-0", "9.0"};
  return shapes[rng() % std::size(shapes)];
}

std::string random_value(std::mt19937_64& rng, int depth) {
  const uint64_t pick = depth > 3 ? rng() % 4 : rng() % 7;
  switch (pick) {
    case 0: return random_number(rng);
    case 1: return "\"s\\u00e9\"";
    case 2: return rng() % 2 ? "true" : "null";
    case 3: {
      std::string out = "[";
      const size_t n = rng() % 20;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += rng() % 8 == 0 ? " , " : ",";
        out += random_number(rng);
      }
      return out + "]";
    }
    case 4: {
      std::string out = "{";
      const size_t n = rng() % 4;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ",";
        out += "\"k" + std::to_string(i) + "\":" + random_value(rng, depth + 1);
      }
      return out + "}";
    }
    default: {
      std::string out = "[";
      const size_t n = rng() % 5;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ",";
        out += random_value(rng, depth + 1);
      }
      return out + "]";
    }
  }
}

TEST(JsonSkipFuzz, RandomNumberArraysSkipAsTheyRead) {
  std::mt19937_64 rng(23);
  const char alphabet[] = "[]{},:-+.eE0123456789 \"x";
  size_t damaged_failures = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = random_value(rng, 0);
    if (rng() % 2 == 0 && !text.empty()) {
      for (size_t r = 1 + rng() % 2; r > 0 && !text.empty(); --r) {
        const size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
          case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
          default: text.erase(at, 1);
        }
      }
    }
    text += " 1";  // something after the value, so its end is visible

    JsonReader skipper(text);
    auto skipped = skipper.skip_value();
    JsonReader reader(text);
    auto read = JsonValue::read(reader);
    if (read) {
      ASSERT_TRUE(skipped.has_value()) << text << ": " << skipped.error().to_string();
      // Both stopped at the same place: what follows reads the same.
      EXPECT_EQ(skipper.peek(), reader.peek()) << text;
      auto a = skipper.skip_value();
      auto b = reader.skip_value();
      EXPECT_EQ(a.has_value(), b.has_value()) << text;
      continue;
    }
    const JsonError want = reader.locate(read.error());
    if (want.message == "number out of range") continue;  // a range, not a syntax, check
    ASSERT_FALSE(skipped.has_value()) << text;
    EXPECT_EQ(skipper.locate(skipped.error()), want) << text;
    ++damaged_failures;
  }
  EXPECT_GT(damaged_failures, 2000u);
}

}  // namespace
}  // namespace korvel::json
