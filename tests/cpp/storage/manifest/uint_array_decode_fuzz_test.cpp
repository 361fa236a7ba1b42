// The one-loop reading of unsigned-integer arrays (sketch registers) against
// reading them element by element: the same values, or the same error at
// the same line and column, for random texts near and far from the plain
// form; and manifests with random sketches decode to what was encoded.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "catalog_samples.h"
#include "korvel/core/json_record.h"
#include "korvel/storage/manifest/catalog_json.h"
#include "korvel/storage/manifest/manifest_doc.h"

namespace korvel {
namespace {

using json::JsonReader;

// A document holding one array in an object, read with `read`.
template <class V, class F>
Result<std::vector<V>, JsonError> read_wrapped(const std::string& text, F&& read) {
  // The object around the array makes the reader's position after the closing bracket count:
  // stopping one character off would break the reading of the object's end.
  return json::read_document(text, [&](JsonReader& r) -> Result<std::vector<V>, JsonError> {
    std::vector<V> out;
    KORVEL_TRY(r.read_object("a map", [&](JsonReader& r, std::string_view) -> Result<void, JsonError> {
      // The callback receives the key with the colon still unread, so it must consume the colon
      // before the value.
      KORVEL_TRY(r.read_colon());
      return read(r, out);
    }));
    return out;
  });
}

template <class V>
Result<std::vector<V>, JsonError> fast(const std::string& text) {
  return read_wrapped<V>(text, [](JsonReader& r, std::vector<V>& out) { return json::Codec<std::vector<V>>::read(r, out); });
}

// The reference side: each element goes through the codec of the single integer type, and the
// array reader handles brackets and commas.
template <class V>
Result<std::vector<V>, JsonError> element_by_element(const std::string& text) {
  return read_wrapped<V>(text, [](JsonReader& r, std::vector<V>& out) {
    out.clear();
    return r.read_array("a sequence", [&](JsonReader& r) -> Result<void, JsonError> {
      V item{};
      KORVEL_TRY(json::Codec<V>::read(r, item));
      out.push_back(item);
      return {};
    });
  });
}

std::string random_number(std::mt19937_64& rng) {
  // Includes the first number too large for each element type used below: 256 for uint8_t,
  // 4294967296 for uint32_t and 18446744073709551616 for uint64_t.
  static const char* odd[] = {"-1", "-0", "01", "00", "1.5", "2e3", "1E0", "256", "65536", "4294967296",
                              "18446744073709551615", "18446744073709551616", "99999999999999999999",
                              "\"7\"", "null", "true", "[1]", "{}", "1x", "", "0"};
  if (rng() % 8 == 0) return odd[rng() % std::size(odd)];
  // Values below 256 fit all three element types, most of those below 70000 overflow only uint8_t,
  // and a full 64-bit draw nearly always overflows uint32_t as well.
  switch (rng() % 3) {
    case 0: return std::to_string(rng() % 256);
    case 1: return std::to_string(rng() % 70000);
    default: return std::to_string(rng());
  }
}

std::string random_space(std::mt19937_64& rng) {
  static const char* spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
  return spaces[rng() % std::size(spaces)];
}

// Builds a mostly well-formed text and damages it at random: a semicolon for a comma, a trailing
// comma, a missing bracket or brace. Several faults can meet in one text, and both readers must
// then report the same one first.
std::string random_array(std::mt19937_64& rng) {
  std::string s = "{\"a\":" + random_space(rng) + "[";
  const size_t n = rng() % 12;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += random_space(rng) + (rng() % 40 == 0 ? ";" : ",");
    s += random_space(rng) + random_number(rng);
  }
  if (rng() % 20 == 0) s += ",";
  s += random_space(rng);
  if (rng() % 15 != 0) s += "]";
  if (rng() % 15 != 0) s += "}";
  // The new size is at most the old one, so this only cuts, possibly down to an empty text.
  if (rng() % 20 == 0) s.resize(rng() % (s.size() + 1));
  return s;
}

template <class V>
void expect_equivalent(const std::string& text) {
  const auto a = fast<V>(text);
  const auto b = element_by_element<V>(text);
  // Must stop the helper on a mismatch, since the lines below read the value or the error of both
  // results according to a alone.
  ASSERT_EQ(a.has_value(), b.has_value()) << text;
  if (a) {
    EXPECT_EQ(*a, *b) << text;
  } else {
    EXPECT_EQ(a.error().to_string(), b.error().to_string()) << text;
  }
}

TEST(UintArrayDecodeRandom, SameValuesOrSameErrorsAsElementByElement) {
  std::mt19937_64 rng(1312);
  for (int i = 0; i < 20000; ++i) {
    // One text serves all three widths, so [300] is an error for uint8_t and a value for the other
    // two.
    const std::string text = random_array(rng);
    expect_equivalent<uint8_t>(text);
    expect_equivalent<uint32_t>(text);
    expect_equivalent<uint64_t>(text);
  }
}

// An array `depth` objects deep, read with the one-loop codec or element by
// element.
Result<std::vector<uint8_t>, JsonError> nested(int depth, bool one_loop) {
  // A depth of 2 gives {"a":{"a":[1,2]}}.
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "[1,2]";
  for (int i = 0; i < depth; ++i) text += "}";
  std::vector<uint8_t> out;
  // A std::function, because the lambda calls itself by name for each inner object. It counts left
  // down to 0, where the array is read.
  std::function<Result<void, JsonError>(JsonReader&, int)> level = [&](JsonReader& r, int left) -> Result<void, JsonError> {
    if (left == 0) {
      if (one_loop) return json::Codec<std::vector<uint8_t>>::read(r, out);
      return r.read_array("a sequence", [&](JsonReader& r) -> Result<void, JsonError> {
        uint8_t item = 0;
        KORVEL_TRY(json::Codec<uint8_t>::read(r, item));
        out.push_back(item);
        return {};
      });
    }
    return r.read_object("a map", [&](JsonReader& r, std::string_view) -> Result<void, JsonError> {
      KORVEL_TRY(r.read_colon());
      return level(r, left - 1);
    });
  };
  // The int is only a placeholder for success; the elements reach out through the captured
  // reference.
  auto done = json::read_document(text, [&](JsonReader& r) -> Result<int, JsonError> {
    KORVEL_TRY(level(r, depth));
    return 0;
  });
  if (!done) return unexpected(done.error());
  return out;
}

TEST(UintArrayDecodeRandom, NestingBudgetAsElementByElement) {
  // The array at the nesting limit is read; one level deeper it is refused.
  for (int depth : {125, 126, 127}) {
    const auto a = nested(depth, true);
    const auto b = nested(depth, false);
    ASSERT_EQ(a.has_value(), b.has_value()) << depth;
    if (a) {
      EXPECT_EQ(*a, *b);
    } else {
      EXPECT_EQ(a.error().to_string(), b.error().to_string());
    }
  }
  // Pins the limit itself, as the loop above would also pass if both readers shifted together. 126
  // objects and the array make 127 levels, which are read; one more object makes 128, which are
  // refused.
  EXPECT_TRUE(nested(126, true).has_value());
  EXPECT_FALSE(nested(127, true).has_value());
}

TEST(UintArrayDecodeRandom, ManifestsWithRandomSketchesRoundTrip) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 30; ++round) {
    Manifest m = testing::sample_manifest();
    for (SstDescriptor& d : m.ssts) {
      for (PropertyColumnStats& s : d.property_stats) {
        if (rng() % 4 == 0) {
          s.ndv_estimate.reset();
          continue;
        }
        // Sketches hold 0 to 1999 bytes, and at least a third of the bytes are expected to be
        // zero, giving one-digit numbers among longer ones.
        ByteString sketch(rng() % 2000);
        for (auto& b : sketch) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
        s.ndv_estimate = std::move(sketch);
      }
    }
    const std::string text = manifest::encode_manifest(m).value();
    auto back = manifest::decode_manifest(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_TRUE(back->eq(m));
    // Encoding the decoded manifest again must give identical bytes, which checks the written form
    // in addition to the equality of values.
    EXPECT_EQ(manifest::encode_manifest(*back).value(), text);
  }
}

}  // namespace
}  // namespace korvel
