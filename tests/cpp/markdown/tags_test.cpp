/*
 * Checks which words in a note's body count as tags, kept in order of first appearance and with
 * their case.
 */
#include "korvel/markdown/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::parse {
namespace {

using Tags = std::vector<std::string>;

TEST(BodyTags, PatternCompiles) { ASSERT_NE(tag_pattern(), nullptr); }

// A tag's # must open the text or follow white space; code counts as space here, so the #after
// right behind a code span is a tag. Digits alone are no tag, and a character such as "." ends
// one: "#rev1.2" gives "rev1".
TEST(BodyTags, Table) {
  const std::pair<std::string, Tags> cases[] = {
      {"#project/alpha", {"project/alpha"}},
      {"#123 #2024", {}},
      {"#rev1.2", {"rev1"}},
      {"word#tag", {}},
      {"#Tag #tag #Tag", {"Tag", "tag"}},
      {"`#code` #real", {"real"}},
      {"`x`#after", {"after"}},
      {"```\n#fenced\n```\n#next", {"next"}},
      {"#a #b\t#c\n#d", {"a", "b", "c", "d"}},
      {"#a#b", {"a"}},
      {"# Heading", {}},
      {"#_under #-dash #/slash", {"_under", "-dash", "/slash"}},
      {"#\xc3\xa9t\xc3\xa9 #\xe6\x97\xa5\xe6\x9c\xac", {"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"}},
      {"x\xc2\x85#nel x\xe3\x80\x80#ideo", {"nel", "ideo"}},
      {"x\xe2\x80\x8b#zwsp", {}},
      {"#1a", {"1a"}},
      {"<!-- #comment -->", {"comment"}},
  };
  for (const auto& [text, tags] : cases) EXPECT_EQ(extract_body_tags(text), tags) << text;
}

}  // namespace
}  // namespace korvel::parse
