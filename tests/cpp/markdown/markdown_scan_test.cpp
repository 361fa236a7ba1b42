/*
 * Checks that code in a note is found and blanked, and that link destinations are gathered in
 * document order. Blanking swaps each code byte for one space, so an offset in the blanked text
 * still fits the original.
 */
#include "korvel/markdown/markdown_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/core/utf8.h"

namespace korvel::parse {
namespace {

std::string spaces(size_t n) { return std::string(n, ' '); }

// An HTML comment that opens a line starts an HTML block, whose backticks are plain text, while
// one after other text is inline and a code span behind it still counts.
TEST(BlankCode, Table) {
  // Markers, line breaks and container prefixes inside the code are blanked too: the span over two
  // quote lines is 7 bytes, "> " included, and becomes 7 spaces. The line break after a closing
  // fence stays, so the first fence gives 3 + 1 + 5 + 1 + 3 = 13 spaces.
  const std::pair<std::string, std::string> cases[] = {
      {"a `b` c", "a " + spaces(3) + " c"},
      {"a ``b ` c`` d", "a " + spaces(9) + " d"},
      {"```\n[[x]]\n```\nafter", spaces(13) + "\nafter"},
      {"~~~ py\nx\n~~~", spaces(12)},
      {"para\n\n    code [[x]]\n\nafter", "para\n\n" + spaces(15) + "\nafter"},
      {"```\nunclosed [[x]]", spaces(18)},
      {"x <!-- [[x]] --> `y`", "x <!-- [[x]] --> " + spaces(3)},
      {"<!-- [[x]] --> `y`", "<!-- [[x]] --> `y`"},
      {"<div>\n`not code`\n</div>", "<div>\n`not code`\n</div>"},
      {"[a](b.md) `c`", "[a](b.md) " + spaces(3)},
      {"> quote `a\n> b` end", "> quote " + spaces(7) + " end"},
      {"> ```\n> x\n> ```\ny", "> " + spaces(13) + "\ny"},
      {"- item\n  ```\n  x\n  ```", "- item\n  " + spaces(13)},
      {"# Head `x` #", "# Head " + spaces(3) + " #"},
      {"Set `a\nb`\n===", "Set " + spaces(5) + "\n==="},
      {"line\r\n```\r\nx\r\n```\r\n`y`", "line\r\n" + spaces(11) + "\r\n" + spaces(3)},
      {"\xef\xbb\xbf`a` b", "\xef\xbb\xbf" + spaces(3) + " b"},
      {std::string("a\0b `c\0d` e", 11), std::string("a\0b ", 4) + spaces(5) + " e"},
      {"\xc3\xa9 `\xc3\xa9` \xc3\xa9", "\xc3\xa9 " + spaces(4) + " \xc3\xa9"},
      {"[a]: /u \"t`x\"\ntext `y` z", "[a]: /u \"t`x\"\ntext " + spaces(3) + " z"},
      {"- a `b\n c` d", "- a " + spaces(6) + " d"},         // lazy line keeps its space
      {"> a `b\n    > c` d", "> a " + spaces(11) + " d"},   // lazy line's ">" is text
      {"- > a `b\n  > c` d", "- > a " + spaces(9) + " d"},
      {"1. x\n\n   `a\n   b`", "1. x\n\n   " + spaces(8)},
      // A fence left open ends with the quote or item that holds it.
      {"> ```\n[[x]]", "> " + spaces(3) + "\n[[x]]"},
      {"- ```\n- [[x]]", "- " + spaces(3) + "\n- [[x]]"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    const std::string got = blank_code(text);
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(utf8::is_valid(got));
  }
}

TEST(MarkdownScan, LinkDestinationsInDocumentOrder) {
  const std::string text =
      "[a](first.md) ![img](pic.png) <http://x.y/z> [ref][r] `[c](code.md)`\n\n"
      "    [d](indented.md)\n\n"
      "![alt [inner](inner.md)](p.png) [e](<with space.md> \"t\") [f](a\\_b.md)\n\n"
      "[r]: ref.md\n";
  // Images give no destination, but a link inside an image's text does. The reference link reports
  // the address from its definition, the escaped underscore comes out bare, and links in code are
  // left out.
  const std::vector<std::string> want = {"first.md", "http://x.y/z", "ref.md",
                                         "inner.md", "with space.md", "a_b.md"};
  EXPECT_EQ(scan_markdown(text).link_destinations, want);
}

}  // namespace
}  // namespace korvel::parse
