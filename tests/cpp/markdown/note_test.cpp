/*
 * Checks parse_note, which turns a path and a file's content into one note: the path gives stem,
 * key and id, the frontmatter gives properties, and the body gives links, embeds and tags that are
 * merged with those of the frontmatter. The path, body, key and content_hash properties override
 * frontmatter entries of the same name. Frontmatter that is broken or not a mapping yields no
 * properties, yet the note is still made and its body starts after the closing fence.
 */
#include "korvel/markdown/note.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/core/blake3.h"
#include "korvel/markdown/keys.h"

namespace korvel::parse {
namespace {

using Strings = std::vector<std::string>;

// Null when the property is missing or holds another type; the tests dereference the result, so
// they rely on a string being there.
const std::string* str(const ParsedNote& n, const std::string& name) {
  auto it = n.properties.find(name);
  return it == n.properties.end() ? nullptr : it->second.get_if<std::string>();
}

// The properties that came from the frontmatter (the fixed ones left out).
PropertyMap frontmatter_part(const ParsedNote& n) {
  PropertyMap out = n.properties;
  for (const char* fixed : {"path", "body", "key", "content_hash"}) out.erase(fixed);
  // A title equal to the stem is taken for the default and removed, so a frontmatter title that
  // repeats the stem cannot be told apart here. The dereference relies on parse_note replacing a
  // title that is not a string.
  if (out.contains("title") && *out.at("title").get_if<std::string>() == n.stem) out.erase("title");
  return out;
}

TEST(ParseNote, FixedProperties) {
  const std::string content = "plain [[Link]] #tag\n";
  const ParsedNote n = parse_note("Folder/My Note.md", content);
  EXPECT_EQ(n.path, "Folder/My Note.md");
  EXPECT_EQ(n.stem, "My Note");
  EXPECT_EQ(n.key, "my-note");
  EXPECT_EQ(n.id, note_id("my-note"));
  EXPECT_EQ(*str(n, "title"), "My Note");
  EXPECT_EQ(*str(n, "path"), "Folder/My Note.md");
  EXPECT_EQ(*str(n, "body"), content);
  EXPECT_EQ(*str(n, "key"), "my-note");
  EXPECT_EQ(*str(n, "content_hash"), blake3::to_hex(blake3::hash(content)));
  EXPECT_EQ(n.properties.at("tags"), PropertyValue(PropertyList{"tag"}));
  EXPECT_EQ(n.links, Strings{"link"});
  EXPECT_EQ(n.tags, Strings{"tag"});
  // Title, path, body, key, content_hash and tags; links are kept in their own list and not as a
  // property.
  EXPECT_EQ(n.properties.size(), 6u);
}

TEST(ParseNote, StemAndKey) {
  // One extension is removed, not two, and its case matters: "UPPER.MD" keeps it, whereas
  // markdown_link_key accepts "Note.MD" in a link.
  const std::pair<std::string, std::string> cases[] = {
      {"a.md", "a"},
      {"dir/b.markdown", "b"},
      {"x.md.markdown", "x.md"},
      {"x.markdown.md", "x.markdown"},
      {"UPPER.MD", "UPPER.MD"},
      {".hidden.md", ".hidden"},
      {"noext", "noext"},
      {"deep/er/___.md", "___"},
  };
  for (const auto& [path, stem] : cases) {
    const ParsedNote n = parse_note(path, "");
    EXPECT_EQ(n.stem, stem) << path;
    EXPECT_EQ(n.key, normalize_note_key(stem)) << path;
  }
  // An empty key still gives a note, under the id of the empty string.
  const ParsedNote empty = parse_note("___.md", "");
  EXPECT_EQ(empty.key, "");
  EXPECT_EQ(empty.id, note_id(""));
}

TEST(ParseNote, FrontmatterEdgeCases) {
  struct Case {
    std::string content;
    PropertyMap frontmatter;
    std::string body;
  };
  // A repeated key at the top level keeps its last value, while a repeat inside a nested map drops
  // the frontmatter altogether. Infinity, null and reserved names such as lsn and node_id leave no
  // property.
  const Case cases[] = {
      {"---\nno close\n", {}, "---\nno close\n"},
      {"---\n---\n", {}, ""},
      {"---\ntitle: a\ntitle: b\n---\nx", {{"title", PropertyValue("b")}}, "x"},
      {"---\nm:\n  a: 1\n  a: 2\n---\nx", {}, "x"},
      {"---\n[broken\n---\nx", {}, "x"},
      {"---\n- a list\n---\nx", {}, "x"},
      {"---\nv: .inf\nw: null\n---\n", {}, ""},
      {"---\nkey: k\nlsn: 1\ntombstone: true\nnode_id: x\ncontent_hash: h\n__a: 1\nprop_b: 2\n---\n",
       {},
       ""},
      {"---\r\nn: 1\r\n---\r\nbody\r\n", {{"n", PropertyValue(int64_t{1})}}, "body\r\n"},
      {"---\npath: p\nbody: b\nextra: [1, 2]\n---\n",
       {{"extra", PropertyValue(PropertyList{int64_t{1}, int64_t{2}})}},
       ""},
  };
  for (const Case& c : cases) {
    const ParsedNote n = parse_note("n.md", c.content);
    EXPECT_TRUE(property_map_eq(frontmatter_part(n), c.frontmatter)) << c.content;
    EXPECT_EQ(*str(n, "body"), c.body) << c.content;
    EXPECT_EQ(*str(n, "key"), "n") << c.content;
    EXPECT_EQ(*str(n, "path"), "n.md") << c.content;
    // Taken over the raw content, fences and frontmatter included, so a change in the frontmatter
    // alone also changes the hash.
    EXPECT_EQ(*str(n, "content_hash"), blake3::to_hex(blake3::hash(c.content))) << c.content;
  }
}

TEST(ParseNote, Title) {
  EXPECT_EQ(*str(parse_note("a.md", "---\ntitle: Custom\n---\n"), "title"), "Custom");
  // A title that is not a string gives way to the stem.
  EXPECT_EQ(*str(parse_note("a.md", "---\ntitle: 5\n---\n"), "title"), "a");
  EXPECT_EQ(*str(parse_note("a.md", "---\ntitle: [x]\n---\n"), "title"), "a");
}

TEST(ParseNote, Tags) {
  struct Case {
    std::string content;
    std::optional<PropertyValue> property;
    Strings tags;
  };
  // The property keeps the frontmatter list as written, repeats and numbers included, and gains
  // the body tags it lacks, while n.tags holds distinct strings. A lone string "s" turns into a
  // list when the body has "#s #t" and stays a string when the body has no tags. A number or a map
  // blocks the merge, and n.tags stays empty even with "#y" in the body.
  const Case cases[] = {
      {"---\ntags: [x, 5, x]\n---\n#y #x", PropertyValue(PropertyList{"x", int64_t{5}, "x", "y"}),
       {"x", "y"}},
      {"---\ntags: 5\n---\n#y", PropertyValue(int64_t{5}), {}},
      {"---\ntags: s\n---\n#s #t", PropertyValue(PropertyList{"s", "t"}), {"s", "t"}},
      {"---\ntags: s\n---\nno tags", PropertyValue("s"), {"s"}},
      {"#b #a #b", PropertyValue(PropertyList{"b", "a"}), {"b", "a"}},
      {"---\ntags: [Tag]\n---\n#tag", PropertyValue(PropertyList{"Tag", "tag"}), {"Tag", "tag"}},
      {"---\ntags: {a: 1}\n---\n#y", PropertyValue(PropertyMap{{"a", PropertyValue(int64_t{1})}}),
       {}},
      {"`#code`", std::nullopt, {}},
      {"---\ntags: []\n---\n", PropertyValue(PropertyList{}), {}},
  };
  for (const Case& c : cases) {
    const ParsedNote n = parse_note("t.md", c.content);
    auto it = n.properties.find("tags");
    if (c.property) {
      ASSERT_NE(it, n.properties.end()) << c.content;
      EXPECT_EQ(it->second, *c.property) << c.content;
    } else {
      EXPECT_EQ(it, n.properties.end()) << c.content;
    }
    EXPECT_EQ(n.tags, c.tags) << c.content;
  }
}

TEST(ParseNote, LinksAndEmbeds) {
  const std::string content =
      "---\n"
      "related: \"[[Front A]]\"\n"
      "list: [\"[[Front B]]\", \"[[Body One]]\", 3, [\"[[Nested]]\"]]\n"
      "title: \"[[Not A Link]]\"\n"
      "aliases: \"[[Alias Link]]\"\n"
      "text: see [[Not Either]]\n"
      "---\n"
      "[[Body One]] ![[Image.png]] [md](Body%20Two.md) [[body two]] ![[Body One]]\n";
  // Body links come first and the frontmatter adds just new keys, so "[[Body One]]" in the list is
  // dropped. A list is read one level deep, which leaves out "[[Nested]]"; title and aliases are
  // not searched, and a value must be a wikilink as a whole.
  const ParsedNote n = parse_note("l.md", content);
  // Frontmatter links come in byte order of the property names.
  EXPECT_EQ(n.links, (Strings{"body-one", "body-two", "front-b", "front-a"}));
  EXPECT_EQ(n.embeds, (Strings{"image.png", "body-one"}));
}

TEST(ParseNote, Aliases) {
  // Aliases are folded like note names: ' one ' repeats "one", '---' folds to nothing and 7 is no
  // string, so the list gives "one" and "two".
  const std::pair<std::string, Strings> cases[] = {
      {"---\naliases: My Alias\n---\n", {"my-alias"}},
      {"---\naliases: [One, ' one ', '---', 7, Two]\n---\n", {"one", "two"}},
      {"---\naliases: 7\n---\n", {}},
      {"no frontmatter", {}},
  };
  for (const auto& [content, aliases] : cases)
    EXPECT_EQ(parse_note("a.md", content).aliases, aliases) << content;
}

// Two paths can yield one key and thus one id, and the path plays no part in the content hash.
TEST(ParseNote, SharedHashAndKey) {
  const ParsedNote a = parse_note("A Note.md", "same bytes");
  const ParsedNote b = parse_note("folder/a_note.md", "same bytes");
  EXPECT_EQ(a.key, "a-note");
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(*str(a, "content_hash"), *str(b, "content_hash"));
  EXPECT_NE(*str(a, "content_hash"), *str(parse_note("x.md", "other bytes"), "content_hash"));
}

}  // namespace
}  // namespace korvel::parse
