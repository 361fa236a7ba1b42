// Skipping a value checks the same syntax as reading it: random documents
// heavy in number arrays (the shape of stored embeddings), some of them
// damaged, are skipped and read, and both agree on success, on where the
// value ends and on the error.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "korvel/core/json_reader.h"
#include "korvel/core/json_value.h"
#include "korvel/core/utf8.h"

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

// Skips and reads `text` (a value and something after it, so that its end
// is visible) and checks that both agree; false when the value is faulty.
bool skip_matches_read(const std::string& text) {
  JsonReader skipper(text);
  auto skipped = skipper.skip_value();
  JsonReader reader(text);
  auto read = JsonValue::read(reader);
  if (read) {
    EXPECT_TRUE(skipped.has_value()) << text << ": " << skipped.error().to_string();
    if (!skipped) return true;
    // Both stopped at the same place: what follows reads the same.
    EXPECT_EQ(skipper.offset(), reader.offset()) << text;
    EXPECT_EQ(skipper.peek(), reader.peek()) << text;
    auto a = skipper.skip_value();
    auto b = reader.skip_value();
    EXPECT_EQ(a.has_value(), b.has_value()) << text;
    return true;
  }
  const JsonError want = reader.locate(read.error());
  if (want.message == "number out of range") return true;  // a range, not a syntax, check
  EXPECT_FALSE(skipped.has_value()) << text;
  if (skipped) return false;
  EXPECT_EQ(skipper.locate(skipped.error()), want) << text;
  return false;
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
    if (!skip_matches_read(text + " 1")) ++damaged_failures;
  }
  EXPECT_GT(damaged_failures, 2000u);
}

// An array of `few` or `many` (at most) random numbers without whitespace
// (the shape stored embeddings take), half the time damaged with the
// characters numbers are made of, so that faults land inside numbers.
std::string random_number_array(std::mt19937_64& rng, size_t few, size_t many) {
  const char alphabet[] = "-+.eE0123456789,]x [";
  std::string text = "[";
  const size_t n = rng() % 4 == 0 ? rng() % few : rng() % many;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += random_number(rng);
  }
  text += ']';
  if (rng() % 2 == 0) {
    for (size_t r = 1 + rng() % 3; r > 0 && text.size() > 1; --r) {
      const size_t at = 1 + rng() % (text.size() - 1);
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
        default: text.erase(at, 1);
      }
    }
  }
  return text;
}

// Long arrays of numbers without whitespace (the shape stored embeddings
// take), damaged with the characters numbers are made of so that faults
// land inside numbers, across the 64-byte steps of the array check: the
// check accepts exactly the arrays the element-by-element read accepts, and
// skipping agrees with reading.
TEST(JsonSkipFuzz, PlainNumberArraysEndWhereTheReadEnds) {
  std::mt19937_64 rng(41);
  size_t accepted = 0;
  size_t rejected = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = random_number_array(rng, 4, 200);
    if (rng() % 4 == 0) text.resize(rng() % (text.size() + 1));  // cut short
    if (text.empty()) continue;
    const std::string doc = text + (rng() % 2 ? " 1" : "]");

    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
    const size_t fast = doc[0] == '[' ? plain_number_array_end(bytes.subspan(1)) : 0;
    JsonReader reader(doc);
    auto read = JsonValue::read(reader);
    if (fast != 0) {
      if (!read && reader.locate(read.error()).message == "number out of range") continue;
      ASSERT_TRUE(read.has_value()) << doc;
      EXPECT_EQ(1 + fast, reader.offset()) << doc;
      ++accepted;
    } else if (read && doc[0] == '[') {
      // Only arrays the check does not cover may be left to the slow read.
      const std::string_view value(doc.data(), reader.offset());
      const bool plain = value.size() > 2 && value.find_first_not_of("-+.eE0123456789,", 1) == value.size() - 1;
      EXPECT_FALSE(plain) << doc;
    } else {
      ++rejected;
    }
    skip_matches_read(doc);
  }
  EXPECT_GT(accepted, 5000u);
  EXPECT_GT(rejected, 5000u);
}

// The vector skip of a flush's record read passes a plain number array in
// one step where it read it element by element: over random arrays,
// damaged, cut short and at every nesting depth up to the budget, the step
// is taken only where the element read succeeds, and then ends where it
// ends; otherwise it consumes nothing.
TEST(JsonSkipFuzz, PlainNumberArraySkipEndsWhereTheElementReadEnds) {
  std::mt19937_64 rng(44);
  size_t taken = 0;
  size_t left = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = random_number_array(rng, 3, 100);
    if (rng() % 8 == 0) text.resize(1 + rng() % text.size());
    // Opened arrays in front spend the nesting budget; near its end the
    // array itself may not be entered.
    const size_t open = rng() % 8 == 0 ? JsonReader::kDepthBudget - 3 + rng() % 3 : rng() % 3;
    const std::string doc = std::string(open, '[') + (rng() % 4 == 0 ? " " : "") + text + (rng() % 2 ? ",1" : "]");
    JsonReader fast(doc);
    JsonReader slow(doc);
    for (size_t i = 0; i < open; ++i) {
      ASSERT_TRUE(fast.begin_array().has_value());
      ASSERT_TRUE(slow.begin_array().has_value());
      bool first = true;
      ASSERT_TRUE(fast.next_element(first).has_value());
      first = true;
      ASSERT_TRUE(slow.next_element(first).has_value());
    }
    // What the record read did before: each element a number, checked by
    // skipping it.
    auto read = slow.read_array("", [](JsonReader& r) -> Result<void, JsonError> {
      const int c = r.peek();
      if (c != '-' && (c < '0' || c > '9')) return unexpected(r.invalid_type("f64"));
      return r.skip_value();
    });
    const size_t before = fast.offset();
    if (fast.skip_plain_number_array()) {
      ASSERT_TRUE(read.has_value()) << doc;
      EXPECT_EQ(fast.offset(), slow.offset()) << doc;
      ++taken;
    } else {
      // Nothing but the whitespace before the array is consumed, and the
      // element read still gives its answer from there.
      EXPECT_EQ(doc.find_first_not_of(' ', before), fast.offset()) << doc;
      auto again = fast.read_array("", [](JsonReader& r) -> Result<void, JsonError> {
        const int c = r.peek();
        if (c != '-' && (c < '0' || c > '9')) return unexpected(r.invalid_type("f64"));
        return r.skip_value();
      });
      ASSERT_EQ(again.has_value(), read.has_value()) << doc;
      if (again) {
        EXPECT_EQ(fast.offset(), slow.offset()) << doc;
      } else {
        EXPECT_EQ(fast.locate(again.error()), slow.locate(read.error())) << doc;
      }
      ++left;
    }
  }
  EXPECT_GT(taken, 8000u);
  EXPECT_GT(left, 8000u);
}

// Strings are read 16 bytes a step while at least 16 bytes remain: the same
// random strings (plain, escaped, non-ASCII, damaged UTF-8, control
// characters) read alone and followed by padding read alike, and
// well-formed ones read back as written.
TEST(JsonSkipFuzz, StringsReadAlikeInAnyPlace) {
  std::mt19937_64 rng(42);
  // The first seven need no escape.
  const std::vector<std::string> pieces = {"a",    "Z",      " ",        "\xc3\xa9",        "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80", "0123456789abcdef", "\\n", "\\\"", "\\u00e9",
                                           "\\ud83d\\ude00"};
  const std::vector<std::string> damage = {"\x80", "\xc3", "\xff", "\xed\xa0\x80", "\x1f", "\n", "\\", "\\x", "\""};
  size_t read_ok = 0;
  size_t failed = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string body;
    std::string expected;
    const size_t n = rng() % 24;
    const size_t kinds = rng() % 2 ? pieces.size() : 7;
    for (size_t i = 0; i < n; ++i) body += pieces[rng() % kinds];
    const bool damaged = rng() % 3 == 0;
    if (damaged) body.insert(rng() % (body.size() + 1), damage[rng() % damage.size()]);
    std::string text = "\"" + body + "\"";
    if (rng() % 8 == 0) {
      // Cut short: padding would run on as part of the string, so the text
      // is only read, to its end.
      text.resize(1 + rng() % text.size());
      JsonReader cut(text);
      cut.peek();
      std::string out;
      (void)cut.read_string_into(out);
      continue;
    }
    const std::string padded = text + std::string(40, ' ') + "1";

    std::string alone_out;
    std::string padded_out;
    JsonReader alone(text);
    JsonReader in_place(padded);
    alone.peek();
    in_place.peek();
    auto a = alone.read_string_into(alone_out);
    auto b = in_place.read_string_into(padded_out);
    ASSERT_EQ(a.has_value(), b.has_value()) << text;
    // Without escapes or control characters, the string reads as its bytes
    // exactly when they are valid UTF-8.
    const bool plain = std::none_of(body.begin(), body.end(), [](char ch) {
      return ch == '\\' || ch == '"' || static_cast<unsigned char>(ch) < 0x20;
    });
    if (plain) {
      EXPECT_EQ(a.has_value(), utf8::is_valid(body)) << text;
      if (a) EXPECT_EQ(padded_out, body);
    }
    if (a) {
      EXPECT_EQ(alone_out, padded_out) << text;
      EXPECT_EQ(alone.offset(), in_place.offset()) << text;
      JsonReader reader(text);
      auto value = JsonValue::read(reader);
      ASSERT_TRUE(value.has_value()) << text;
      ++read_ok;
    } else if (!a.error().message.starts_with("EOF")) {
      // (A string left open by the damage runs on into the padding.)
      EXPECT_EQ(a.error(), b.error()) << text;
      ++failed;
    }
  }
  EXPECT_GT(read_ok, 10000u);
  EXPECT_GT(failed, 5000u);
}

// Strings of plain ASCII and of multi-byte characters, around the 16-byte
// steps, read back as written.
TEST(JsonSkipFuzz, RandomTextReadsBackAsWritten) {
  std::mt19937_64 rng(43);
  const std::vector<std::string> pieces = {"a", "-", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "~"};
  for (int round = 0; round < 5000; ++round) {
    std::string want;
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) want += pieces[rng() % pieces.size()];
    const std::string text = "\"" + want + "\"," + std::string(rng() % 20, 'x');
    JsonReader reader(text);
    reader.peek();
    std::string got;
    ASSERT_TRUE(reader.read_string_into(got).has_value()) << text;
    EXPECT_EQ(got, want);
    EXPECT_EQ(reader.offset(), want.size() + 2);
  }
}

}  // namespace
}  // namespace korvel::json
