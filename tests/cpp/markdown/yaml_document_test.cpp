/*
 * Passes short YAML texts to compose_yaml and inspects the node trees or errors it returns. A
 * successful call gives one root node per document. A mapping keeps its keys and values
 * alternately in items, so each value sits right after its key, and a scalar's resolved value is
 * in boolean, integer or text depending on its kind. Errors are checked by kind and by exact
 * message, including the position.
 */
#include "korvel/markdown/yaml_document.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::parse {
namespace {

using Kind = YamlNode::Kind;

// The single scalar value of "v: <text>".
YamlNode value_of(const std::string& text) {
  // The text becomes the value of a one-entry mapping, so the root holds two items: the key at 0
  // and the value at 1. On any other shape a default node is returned, which keeps the indexing in
  // range.
  auto docs = compose_yaml("v: " + text + "\n");
  EXPECT_TRUE(docs.has_value()) << text << ": " << (docs ? "" : docs.error().message);
  if (!docs || docs->empty() || (*docs)[0].items.size() != 2) return {};
  return (*docs)[0].items[1];
}

TEST(YamlDocument, ScalarResolution) {
  struct Case {
    std::string text;
    Kind kind;
    std::string detail;  // bool t/f, integer digits, or text
  };
  // Plain decimals beyond the signed 64-bit range turn into floats: 9223372036854775808 is one
  // above the maximum. A hexadecimal number that is too large stays a string. Leading zeros do not
  // mean octal, so 007 is 7, while 0o17 is 8 + 7 = 15. Floats are compared by their source text.
  // Quotes force a string unless a tag such as !!int says otherwise, and a local tag leaves the
  // plain resolution as it was.
  const Case cases[] = {
      {"", Kind::Null, ""},
      {"~", Kind::Null, ""},
      {"null", Kind::Null, ""},
      {"NULL", Kind::Null, ""},
      {"nULL", Kind::Str, "nULL"},
      {"true", Kind::Bool, "t"},
      {"True", Kind::Bool, "t"},
      {"FALSE", Kind::Bool, "f"},
      {"yes", Kind::Str, "yes"},
      {"on", Kind::Str, "on"},
      {"42", Kind::Int, "42"},
      {"-17", Kind::Int, "-17"},
      {"+5", Kind::Int, "5"},
      {"007", Kind::Int, "7"},
      {"0o17", Kind::Int, "15"},
      {"0x1F", Kind::Int, "31"},
      {"0xG", Kind::Str, "0xG"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"9223372036854775808", Kind::Float, "9223372036854775808"},
      {"0x10000000000000000", Kind::Str, "0x10000000000000000"},
      {"1_000", Kind::Str, "1_000"},
      {"1.5", Kind::Float, "1.5"},
      {"1.", Kind::Float, "1."},
      {".5", Kind::Float, ".5"},
      {"1e3", Kind::Float, "1e3"},
      {"-2.5E-3", Kind::Float, "-2.5E-3"},
      {".inf", Kind::Float, ".inf"},
      {"-.Inf", Kind::Float, "-.Inf"},
      {".NaN", Kind::Float, ".NaN"},
      {"inf", Kind::Str, "inf"},
      {"1e", Kind::Str, "1e"},
      {".", Kind::Str, "."},
      {"'42'", Kind::Str, "42"},
      {"\"true\"", Kind::Str, "true"},
      {"'null'", Kind::Str, "null"},
      {"!!str 42", Kind::Str, "42"},
      {"!!int '42'", Kind::Int, "42"},
      {"!!int x", Kind::Invalid, ""},
      {"!!bool 'true'", Kind::Bool, "t"},
      {"!!null x", Kind::Invalid, ""},
      {"!!float '1'", Kind::Float, "1"},
      {"! 42", Kind::Str, "42"},
      {"!local 42", Kind::Int, "42"},
      {"!!timestamp 2024-01-02", Kind::Str, "2024-01-02"},
      {"2024-01-02", Kind::Str, "2024-01-02"},
      {"*anchor", Kind::Alias, "anchor"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // An alias needs an earlier anchor, so the document becomes "v: &anchor 1" followed by "w:
    // *anchor".
    if (c.kind == Kind::Alias) text = "&anchor 1\nw: " + c.text;
    auto docs = compose_yaml("v: " + text + "\n");
    ASSERT_TRUE(docs.has_value()) << c.text << ": " << docs.error().message;
    // The last item is the value under test in both layouts, whether the root holds one pair or
    // two.
    const YamlNode& node = (*docs)[0].items.back();
    EXPECT_EQ(node.kind, c.kind) << c.text;
    // Null and Invalid fall to the default, since their table rows carry no detail to compare.
    switch (c.kind) {
      case Kind::Bool: EXPECT_EQ(node.boolean ? "t" : "f", c.detail) << c.text; break;
      case Kind::Int: EXPECT_EQ(std::to_string(node.integer), c.detail) << c.text; break;
      case Kind::Float:
      case Kind::Str:
      case Kind::Alias: EXPECT_EQ(node.text, c.detail) << c.text; break;
      default: break;
    }
  }
}

TEST(YamlDocument, Collections) {
  // Three pairs give six items. The "?" form makes the sequence [k] a key, found at index 4.
  auto docs = compose_yaml("a: [1, x]\nb: {c: d}\n? [k]\n: v\n");
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 1u);
  const YamlNode& root = (*docs)[0];
  ASSERT_EQ(root.kind, Kind::Map);
  ASSERT_EQ(root.items.size(), 6u);
  EXPECT_EQ(root.items[1].kind, Kind::Seq);
  EXPECT_EQ(root.items[1].items.size(), 2u);
  EXPECT_EQ(root.items[3].kind, Kind::Map);
  EXPECT_EQ(root.items[4].kind, Kind::Seq);
  EXPECT_EQ(value_of("[]").items.size(), 0u);
}

TEST(YamlDocument, Documents) {
  auto docs = compose_yaml("a: 1\n--- \nb: 2\n...\n");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->size(), 2u);
  // A stream with nothing but a comment gives no documents at all, rather than one null document.
  auto empty = compose_yaml("# only a comment\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(YamlDocument, Errors) {
  struct Case {
    std::string text;
    YamlErrorKind kind;
    std::string message;
  };
  // Keys are compared by resolved value: 1 and 01 are both the integer 1, and two equal sequences
  // clash as well. The position is that of the second key, counted from 1. In the last row the
  // limit is 32, so the 33rd bracket, at column 33, is the one refused.
  const Case cases[] = {
      {"a: 1\na: 2\n", YamlErrorKind::DuplicateKey, "duplicated key in mapping at line 2 column 1"},
      {"a: 1\n'a': 2\n", YamlErrorKind::DuplicateKey,
       "duplicated key in mapping at line 2 column 1"},
      {"m:\n  x: 1\n  x: 2\n", YamlErrorKind::DuplicateKey,
       "duplicated key in mapping at line 3 column 3"},
      {"1: a\n01: b\n", YamlErrorKind::DuplicateKey, "duplicated key in mapping at line 2 column 1"},
      {"? [a, b]\n: 1\n? [a, b]\n: 2\n", YamlErrorKind::DuplicateKey,
       "duplicated key in mapping at line 3 column 3"},
      {"a: b: c\n", YamlErrorKind::Syntax,
       "mapping values are not allowed in this context at line 1 column 5"},
      {"a: [1, 2\n", YamlErrorKind::Syntax,
       "did not find expected ',' or ']' at line 2 column 1"},
      {"a: \"x\n", YamlErrorKind::Syntax, "found unexpected end of stream at line 2 column 1"},
      {std::string(kMaxYamlDepth + 1, '[') + std::string(kMaxYamlDepth + 1, ']'),
       YamlErrorKind::TooDeep, "collections nested deeper than 32 levels at line 1 column 33"},
  };
  for (const Case& c : cases) {
    auto docs = compose_yaml(c.text);
    ASSERT_FALSE(docs.has_value()) << c.text;
    EXPECT_EQ(docs.error().kind, c.kind) << c.text;
    EXPECT_EQ(docs.error().message, c.message) << c.text;
  }
  // Different values are different keys.
  EXPECT_TRUE(compose_yaml("1: a\n'1': b\ntrue: c\n'true': d\n").has_value());
  // Exactly at the limit is fine.
  EXPECT_TRUE(compose_yaml(std::string(kMaxYamlDepth, '[') + std::string(kMaxYamlDepth, ']'))
                  .has_value());
}

}  // namespace
}  // namespace korvel::parse
