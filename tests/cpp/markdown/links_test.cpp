/*
 * Checks how links in a note become note keys: wikilinks and embeds from the body, Markdown links
 * by their destination, and wikilinks held in frontmatter values. Targets are folded to keys, and
 * those that name no note are dropped without an error. Duplicates are dropped by key, so a
 * different spelling of one name does not count twice, and the first occurrence sets the order.
 */
#include "korvel/markdown/links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::parse {
namespace {

using Keys = std::vector<std::string>;

TEST(Wikilinks, PatternCompiles) { ASSERT_NE(wikilink_pattern(), nullptr); }

TEST(Wikilinks, Table) {
  struct Case {
    std::string text;
    Keys links, embeds;
  };
  // Links and embeds are de-duplicated apart from each other, so "[[A]] ![[A]] [[a]]" yields "a"
  // once in both lists. Text in code is skipped, while text in an HTML comment still counts.
  const Case cases[] = {
      {"see [[Other Note]] and [[Folder/Deep#Part|shown]]", {"other-note", "deep"}, {}},
      {"![[Picture.png]] and ![[Picture.png]]", {}, {"picture.png"}},
      {"[[A]] ![[A]] [[a]]", {"a"}, {"a"}},
      {"```\n[[fenced]]\n```\n    [[indented]]\n\n`[[span]]`", {}, {}},
      {"<!-- [[comment]] -->", {"comment"}, {}},
      {"[[bad]target]] [[line\nbreak]]", {}, {}},
      {"[[[Triple]]", {"triple"}, {}},
      {"[[#heading]] [[ | alias]] [[ok]]", {"ok"}, {}},
      {"[[a]][[b]]", {"a", "b"}, {}},
      {"text `code` [[after]]", {"after"}, {}},
  };
  for (const Case& c : cases) {
    const Wikilinks got = extract_wikilinks(c.text);
    EXPECT_EQ(got.links, c.links) << c.text;
    EXPECT_EQ(got.embeds, c.embeds) << c.text;
  }
}

TEST(MarkdownLinkKey, Table) {
  // The path is judged again after percent-decoding: "%2Fetc.md" and "a%3Ab.md" are refused
  // although neither shows a slash or colon as written. A broken escape stays as it is, and a
  // decoded byte that is not UTF-8 becomes U+FFFD.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Other%20Note.md", "other-note"},
      {"../x/Note.MD#section", "note"},
      {"sub\\Win.markdown", "win"},
      {"  a.md  ", "a"},
      {"Note.md?x=1#y", "note"},
      {"https://example.com/a.md", std::nullopt},
      {"mailto:someone@example.md", std::nullopt},
      {"C:/x.md", std::nullopt},
      {"//host/a.md", std::nullopt},
      {"picture.png", std::nullopt},
      {"%2Fetc.md", std::nullopt},
      {"a%3Ab.md", std::nullopt},
      {"%23x.md", std::nullopt},
      {"#local", std::nullopt},
      {"", std::nullopt},
      {".md", std::nullopt},
      {"___.md", std::nullopt},
      {"1a:b.md", std::nullopt},
      {"a%zz.md", "a%zz"},
      {"%ff.md", "\xef\xbf\xbd"},
      {"x.MarkDown", "x"},
      {"x.md.txt", std::nullopt},
  };
  for (const auto& [dest, key] : cases) EXPECT_EQ(markdown_link_key(dest), key) << dest;
}

TEST(BodyLinks, WikilinksFirstThenMarkdownLinksOnce) {
  const std::string text =
      "[md](Second.md) [[First]] [again](first.md) [[Second]] [web](http://a/b.md) "
      "`[code](code.md)` [ref][r]\n\n[r]: Third.markdown\n";
  // Both wikilinks are collected before the Markdown links, so "first" leads although Second.md
  // stands earlier in the text. Of the Markdown links, just the reference to Third.markdown adds a
  // new key.
  EXPECT_EQ(extract_body_links(text), (Keys{"first", "second", "third"}));
}

// The value, once trimmed, must be a single wikilink and nothing else.
TEST(FrontmatterWikilink, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  [[Some Note]]  ", "some-note"},
      {"[[Note|Alias]]", "note"},
      {"see [[Note]]", std::nullopt},
      {"[[A]] and [[B]]", std::nullopt},
      {"![[Embed]]", std::nullopt},
      {"[[]]", std::nullopt},
      {"[[a\nb]]", std::nullopt},
      {"[[#x]]", std::nullopt},
      {"[[x]", std::nullopt},
  };
  for (const auto& [value, key] : cases) {
    StringSet seen;
    Keys out;
    frontmatter_wikilink(value, seen, out);
    EXPECT_EQ(out, key ? Keys{*key} : Keys{}) << value;
  }
  // The caller's set carries over between calls: "known" was there before, and "[[new]]" repeats
  // the key that "[[New]]" added.
  StringSet seen{"known"};
  Keys out;
  frontmatter_wikilink("[[Known]]", seen, out);
  frontmatter_wikilink("[[New]]", seen, out);
  frontmatter_wikilink("[[new]]", seen, out);
  EXPECT_EQ(out, Keys{"new"});
  EXPECT_TRUE(seen.contains("new"));
}

}  // namespace
}  // namespace korvel::parse
