/*
 * Checks the path from a note's raw text to its properties: splitting off the YAML block, dropping
 * repeated top-level keys, parsing, and converting values while filtering out reserved keys. The
 * steps are tested one by one and then together through `frontmatter_properties`, where YAML that
 * cannot be used gives an empty map and no error.
 */
#include "korvel/markdown/frontmatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace korvel::parse {
namespace {

// The opening line must be exactly "---" at the very first byte, so a BOM, a blank line or
// trailing spaces rule it out. The closing line may be followed by spaces or tabs. Without a valid
// pair, the body is the whole input, unchanged.
TEST(Frontmatter, Split) {
  struct Case {
    std::string content;
    std::optional<std::string> yaml;
    std::string body;
  };
  const Case cases[] = {
      {"---\na: 1\n---\nbody\n", "a: 1\n", "body\n"},
      {"---\r\na: 1\r\n---\r\nbody", "a: 1\r\n", "body"},
      {"---\n---\n", "", ""},
      {"---\n---", "", ""},
      {"---\na: 1\n---   \nbody", "a: 1\n", "body"},
      {"---\na: 1\n---\t\r\nbody", "a: 1\n", "body"},
      {"---\na: 1\n ---\nbody", std::nullopt, "---\na: 1\n ---\nbody"},
      {"---\na: 1\n--- x\nbody", std::nullopt, "---\na: 1\n--- x\nbody"},
      {"---\na: 1\n----\nbody", std::nullopt, "---\na: 1\n----\nbody"},
      {"---\nunclosed\n", std::nullopt, "---\nunclosed\n"},
      {"---\n", std::nullopt, "---\n"},
      {"---\r\n", std::nullopt, "---\r\n"},
      {"\xef\xbb\xbf---\na: 1\n---\n", std::nullopt, "\xef\xbb\xbf---\na: 1\n---\n"},
      {"\n---\na: 1\n---\n", std::nullopt, "\n---\na: 1\n---\n"},
      {"---  \na: 1\n---\n", std::nullopt, "---  \na: 1\n---\n"},
      {"--- \n", std::nullopt, "--- \n"},
      {"no frontmatter", std::nullopt, "no frontmatter"},
      {"---\na: 1\n---\n---\nb\n", "a: 1\n", "---\nb\n"},
  };
  for (const Case& c : cases) {
    const FrontmatterSplit s = split_frontmatter(c.content);
    // An absent block and an empty one are different results: "---\n---\n" gives an empty string,
    // while "---\n" gives nullopt.
    EXPECT_EQ(s.yaml ? std::optional<std::string>(std::string(*s.yaml)) : std::nullopt, c.yaml)
        << c.content;
    EXPECT_EQ(s.body, c.body) << c.content;
  }
}

TEST(Frontmatter, RepairDuplicateKeys) {
  // The repair works on lines, not parsed YAML. A key owns the indented lines below it, so in the
  // second case "a: 1" goes and "a: 2" keeps its "more" line. "a:b" is not a key, as no space
  // follows the colon, and 'a' in quotes counts as different from a.
  const std::pair<std::string, std::string> cases[] = {
      {"title: a\ntitle: b\n", "title: b\n"},
      {"# c\na: 1\nb:\n  - x\na: 2\n  more\n", "# c\nb:\n  - x\na: 2\n  more\n"},
      {"a: 1\n'a': 2\n", "a: 1\n'a': 2\n"},
      {"url: http://x\nurl: y\n", "url: y\n"},
      {"a:b\na:c\n", "a:b\na:c\n"},
      {"a :1\n a: 2\n", "a :1\n a: 2\n"},
      {"- x\n- y\n", "- x\n- y\n"},
      {"k: 1\r\nk: 2\r\n", "k: 2\r\n"},
      {"k:\nk:", "k:"},
      {" : x\n: y\n", " : x\n: y\n"},
      {"", ""},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(repair_duplicate_keys(yaml), want) << yaml;
}

// Some names are reserved as a whole and others by the prefixes "__" and "prop_". The match is
// exact and case-sensitive, so "Key", "keys", "_x" and "prop" remain usable.
TEST(Frontmatter, ReservedKeys) {
  for (const char* k : {"content_hash", "key", "lsn", "tombstone", "node_id", "__x", "__", "prop_",
                        "prop_a"})
    EXPECT_TRUE(is_reserved_frontmatter_key(k)) << k;
  for (const char* k : {"title", "path", "body", "tags", "aliases", "Key", "_x", "prop", "keys"})
    EXPECT_FALSE(is_reserved_frontmatter_key(k)) << k;
}

TEST(Frontmatter, Properties) {
  const PropertyMap props = frontmatter_properties(
      "b: true\n"
      "i: -3\n"
      "f: 2.5\n"
      "big: 99999999999999999999\n"
      "s: text\n"
      "inf: .inf\n"
      "nan: .nan\n"
      "none: null\n"
      "empty:\n"
      "l: [1, null, x, [2], .inf]\n"
      "m: {k: v, 1: dropped, n: ~, z: [ ]}\n"
      "anchor: &a 1\n"
      "alias: *a\n"
      "bad: !!int x\n"
      "key: mine\n"
      "content_hash: mine\n"
      "__x: 1\n"
      "prop_x: 1\n"
      "lsn: 1\n"
      "tombstone: 1\n"
      "node_id: 1\n"
      "5: int key\n"
      "title: T\n");
  // Nulls, non-finite floats, aliases, explicitly tagged values that do not convert, integer keys
  // and reserved keys are left out one at a time, without affecting their neighbours. The integer
  // too large for 64 bits becomes the double 1e20.
  PropertyMap want;
  want["b"] = true;
  want["i"] = int64_t{-3};
  want["f"] = 2.5;
  want["big"] = 1e20;
  want["s"] = "text";
  // The same filtering applies inside containers: the null and the infinity vanish from the list,
  // so later elements move up. In the map below, an empty list is a value and stays.
  want["l"] = PropertyList{int64_t{1}, "x", PropertyList{int64_t{2}}};
  want["m"] = PropertyMap{{"k", PropertyValue("v")}, {"z", PropertyValue(PropertyList{})}};
  want["anchor"] = int64_t{1};
  want["title"] = "T";
  EXPECT_TRUE(property_map_eq(props, want));
  // The comparison above only says whether the maps are equal; this loop names a key that should
  // have been dropped.
  for (const auto& [k, v] : props) EXPECT_TRUE(want.contains(k)) << k;
}

TEST(Frontmatter, YamlFloatTexts) {
  // Numbers out of range convert to infinity or zero instead of being refused. The spellings with
  // a leading dot are refused, while "inf" and "-Infinity" convert. Trailing characters and
  // hexadecimal give nothing.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"1.5", 1.5}, {"-0.0", -0.0}, {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"1e-400", 0.0},
      {".inf", std::nullopt}, {".nan", std::nullopt}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
      {"x", std::nullopt}, {"1.5x", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    YamlNode n;
    n.kind = YamlNode::Kind::Float;
    n.text = text;
    auto got = yaml_to_property(n);
    if (!want) {
      EXPECT_FALSE(got.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got->get_if<double>(), *want) << text;
    // -0.0 compares equal to 0.0, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*got->get_if<double>()), std::signbit(*want)) << text;
  }
  // NaN is unequal to itself and would fail the equality check in the loop, so it is tested
  // separately.
  YamlNode nan;
  nan.kind = YamlNode::Kind::Float;
  nan.text = "NaN";
  EXPECT_TRUE(std::isnan(*yaml_to_property(nan)->get_if<double>()));
}

TEST(Frontmatter, DuplicateKeyRepair) {
  // Top-level repeats: the last wins.
  auto props = frontmatter_properties("title: a\nx: 1\ntitle: b\n");
  // Only the repeated key is repaired, and the unrelated key between the two keeps its value.
  EXPECT_EQ(*props.at("title").get_if<std::string>(), "b");
  EXPECT_EQ(*props.at("x").get_if<int64_t>(), 1);
  // A nested repeat survives the repair: no properties at all.
  EXPECT_TRUE(frontmatter_properties("m:\n  a: 1\n  a: 2\nx: 1\n").empty());
  // Quoted and bare spellings are one key to YAML but two to the repair.
  EXPECT_TRUE(frontmatter_properties("a: 1\n'a': 2\n").empty());
  // Invalid YAML and documents that are not mappings give nothing.
  EXPECT_TRUE(frontmatter_properties("a: [1\n").empty());
  // A sequence, a bare scalar and empty input have no top-level keys to turn into properties.
  EXPECT_TRUE(frontmatter_properties("- a\n- b\n").empty());
  EXPECT_TRUE(frontmatter_properties("just text\n").empty());
  EXPECT_TRUE(frontmatter_properties("").empty());
}

}  // namespace
}  // namespace korvel::parse
