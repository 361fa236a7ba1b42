/*
 * Checks parse_json and json_quote on literal documents: a listing read back field by field,
 * escapes and repeated keys, the exact error text for malformed input, and the limits passed as
 * the second argument. The last test feeds randomly edited JSON to the parser and ignores the
 * answer. The tests share no state.
 */
#include "korvel/storage/cloud/service_json.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::cloud {
namespace {

TEST(ServiceJson, ReadsAGcsListing) {
  auto doc = parse_json(R"({"kind":"storage#objects","nextPageToken":"t2",
    "items":[{"name":"a\/b","size":"12","generation":"1700000000000001","etag":"CAE=","updated":"2024-01-02T03:04:05.678Z"}],
    "prefixes":["p/"],"done":true,"n":-1.5e3,"none":null})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->get_text("nextPageToken"), "t2");
  const JsonValue* items = doc->get("items");
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->items.size(), 1u);
  EXPECT_EQ(items->items[0].get_text("name"), "a/b");
  EXPECT_EQ(items->items[0].get_text("generation"), "1700000000000001");
  EXPECT_EQ(doc->get("prefixes")->items[0].text, "p/");
  EXPECT_TRUE(doc->get("done")->boolean);
  // Numbers keep their source text: -1.5e3 is not turned into -1500.
  EXPECT_EQ(doc->get_text("n"), "-1.5e3");
  // A null member is still found by get(), while an absent key gives nullptr; get_text() gives
  // nullopt for the null.
  EXPECT_EQ(doc->get("none")->type, JsonValue::Type::Null);
  EXPECT_EQ(doc->get_text("none"), std::nullopt);
  EXPECT_EQ(doc->get("absent"), nullptr);
}

TEST(ServiceJson, DecodesEscapesAndKeepsTheLastDuplicate) {
  auto doc = parse_json(R"({"k":"\u00e9\ud83d\ude00\n\"","k2":1,"k2":2})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->get_text("k"), "\xC3\xA9\xF0\x9F\x98\x80\n\"");
  EXPECT_EQ(doc->get_text("k2"), "2");
  EXPECT_EQ(json_quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
}

TEST(ServiceJson, RefusesMalformedDocuments) {
  struct Case {
    std::string doc;
    std::string error;
  };
  // Offsets count from 0, and truncated input reports its length. The control character case gives
  // 3 although the newline is byte 2, so the position is taken after reading it.
  const Case cases[] = {
      {"", "malformed JSON at byte 0: expected a value"},
      {"{\"a\":1,}", "malformed JSON at byte 7: expected a key"},
      {"[1 2]", "malformed JSON at byte 3: expected ',' or ']'"},
      {"\"\\ud800x\"", "malformed JSON at byte 7: unpaired surrogate"},
      {"\"a\nb\"", "malformed JSON at byte 3: control character in string"},
      {"{} x", "malformed JSON at byte 3: trailing characters"},
      {"\"abc", "malformed JSON at byte 4: unterminated string"},
      {"-", "malformed JSON at byte 1: expected a value"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error(), c.error) << c.doc;
  }
  EXPECT_FALSE(parse_json(std::string(40, '[') + std::string(40, ']')).has_value());
  EXPECT_TRUE(parse_json(std::string(40, '[') + std::string(40, ']'), {64, 1000}).has_value());
  EXPECT_FALSE(parse_json("[1,2,3,4,5]", {32, 5}).has_value());
}

TEST(ServiceJsonFuzz, RandomMutationsNeverCrash) {
  const std::string seed =
      R"({"items":[{"name":"a\u00e9","size":"5"},{"name":"b"}],"prefixes":["x/"],"nextPageToken":"t","ok":true})";
  const std::string alphabet = "{}[]\",:\\u0123456789abcdef-+.eE tnf";
  // The fixed seed makes a failing document reproducible.
  std::mt19937 rng(777);
  for (int i = 0; i < 5000; ++i) {
    std::string doc = seed;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // The + 1 allows an edit at the very end and keeps the modulus above zero once a cut has
      // emptied the document.
      const size_t at = rng() % (doc.size() + 1);
      switch (rng() % 3) {
        case 0: doc.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < doc.size()) doc.erase(at, 1 + rng() % 5); break;
        default: doc = doc.substr(0, at); break;
      }
    }
    (void)parse_json(doc);
  }
}

}  // namespace
}  // namespace korvel::cloud
