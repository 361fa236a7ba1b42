/*
 * Checks the code span scanner against a table of texts and literals, and checks the same table
 * against cmark, so the expectations rest on a reference parser and not on the scanner alone.
 * Further tests pin the byte ranges of spans and the reverse lookup, which finds where literals
 * already known from a parser sit in the text.
 */
#include "korvel/markdown/code_spans.h"

#include <cmark.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::parse {
namespace {

// Turns spans into the strings a reader would see, so that the scanner's result can be compared
// with cmark's, which offers literals and no offsets here.
std::vector<std::string> literals_of(const std::string& text) {
  std::vector<std::string> out;
  for (const CodeSpan& span : find_code_spans(text)) out.push_back(code_span_literal(text, span));
  return out;
}

// The code literals cmark finds in one paragraph of text.
std::vector<std::string> cmark_literals(const std::string& text) {
  std::vector<std::string> out;
  cmark_node* doc = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
  cmark_iter* it = cmark_iter_new(doc);
  // The walk visits the whole tree, so code nested in emphasis or links is found too, in document
  // order. Each literal belongs to its node and is copied into `out` before the document is freed.
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_CODE)
      out.emplace_back(cmark_node_get_literal(n));
  }
  cmark_iter_free(it);
  cmark_node_free(doc);
  return out;
}

struct Case {
  std::string text;
  std::vector<std::string> literals;
};

// The code-span examples of CommonMark 0.30, and the constructs that bind
// as tightly as code spans.
const std::vector<Case>& cases() {
  // One space is stripped from each end only if both ends have one and the content is not all
  // spaces: "` a`" keeps its space. Newlines turn into spaces first, so "``\nfoo \n``" gives "foo
  // ". Some strings are split in two because a hex escape would otherwise swallow the following
  // "b".
  static const std::vector<Case> c = {
      {"`foo`", {"foo"}},
      {"`` foo ` bar ``", {"foo ` bar"}},
      {"` `` `", {"``"}},
      {"`  ``  `", {" `` "}},
      {"` a`", {" a"}},
      {"`\xc2\xa0" "b\xc2\xa0`", {"\xc2\xa0" "b\xc2\xa0"}},
      {"` `\n`  `", {" ", "  "}},
      {"``\nfoo\nbar  \nbaz\n``", {"foo bar   baz"}},
      {"``\nfoo \n``", {"foo "}},
      {"`foo   bar \nbaz`", {"foo   bar  baz"}},
      {"`foo\\`bar`", {"foo\\"}},
      {"``foo`bar``", {"foo`bar"}},
      {"` foo `` bar `", {"foo `` bar"}},
      {"*foo`*`", {"*"}},
      {"[not a `link](/foo`)", {"link](/foo"}},
      {"`<a href=\"`\">`", {"<a href=\""}},
      {"<a href=\"`\">`", {}},
      {"`<http://foo.bar.`baz>`", {"<http://foo.bar."}},
      {"<http://foo.bar.`baz>`", {}},
      {"```foo``", {}},
      {"`foo", {}},
      {"`foo``bar``", {"bar"}},
      {"\\`not code`", {}},
      {"\\\\`code`", {"code"}},
      {"a <!-- `x` --> `y`", {"y"}},
      {"a <!-- not closed `x`", {"x"}},
      {"a <?php `x` ?> `y`", {"y"}},
      {"a <![CDATA[ `x` ]]> `y`", {"y"}},
      {"a <!DOCTYPE `x`> `y`", {"y"}},
      {"</a `x`> `y`", {"x", "y"}},
      {"<a title='`x'> `y`", {"y"}},
      {"<a b=c `x`>", {"x"}},
      {"<me`x@example.com> `y`", {"y"}},
      {"<a\nhref=\"`\"> `z`", {"z"}},
      {"a <!--> `x`", {"x"}},
      {"a <!---> `x`", {"x"}},
      {"a <!-- b -- c --> `x`", {"x"}},
      {"a <!---->`x`", {"x"}},
      {"a <a/> `x`", {"x"}},
      {"a <a b='`'/> `x`", {"x"}},
      {"a <a b=`c`> `x`", {"c", "x"}},
      {"a <1a> `x`", {"x"}},
      {"a <a  b  =  \"`\"  c> `x`", {"x"}},
      {"a <a b=\"`> `x`", {"> "}},
      {"a <x:y@z.com> `x`", {"x"}},
      {"a <a-b.c@d-e.f> `x`", {"x"}},
      {"a <a@-b.c`> `x`", {"> "}},
      {"a <ab:`> `x`", {"x"}},
      {"a <a:`> `x`", {"> "}},
      {"a <http://x y`> `z`", {"> ", }},
      {"`a` `b` ``c``", {"a", "b", "c"}},
      {"\xc3\xa9 `\xc3\xa9`", {"\xc3\xa9"}},
  };
  return c;
}

TEST(CodeSpans, CommonMarkExamples) {
  for (const Case& c : cases()) EXPECT_EQ(literals_of(c.text), c.literals) << c.text;
}

// If this test fails along with the one above, suspect the table; if only the one above fails,
// suspect the scanner.
TEST(CodeSpans, AgreeWithCmark) {
  for (const Case& c : cases()) EXPECT_EQ(cmark_literals(c.text), c.literals) << c.text;
}

TEST(CodeSpans, RangesIncludeTheBackticks) {
  // Ranges are half-open byte offsets: the opening run starts at 2, "b" is at 4, and the closing
  // run fills 5 and 6, giving an end of 7.
  EXPECT_EQ(find_code_spans("a ``b`` c"), (std::vector<CodeSpan>{{2, 7}}));
  EXPECT_EQ(find_code_spans("no code"), std::vector<CodeSpan>{});
}

TEST(CodeSpans, LocatePlacesParserLiteralsInOrder) {
  // A link title holding a backtick fools the scanner; the parser's literal
  // is placed on the real span.
  const std::string text = "[a]: /u \"t`x\"\ntext `y` z";
  const std::vector<std::string> literals = {"y"};
  // The scanner pairs the backtick in the title with the one before "y", so it reports a span the
  // parser does not have.
  EXPECT_NE(literals_of(text), literals);
  const auto spans = locate_code_spans(text, literals);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), "`y`");
  // A backslash takes the first backtick of a run; unplaceable literals
  // stop the search.
  EXPECT_EQ(locate_code_spans("\\``a`", std::vector<std::string>{"a"}),
            (std::vector<CodeSpan>{{2, 5}}));
  // "zz" has no match, so the search ends there and "a" is not placed, although its span exists.
  EXPECT_TRUE(locate_code_spans("`a`", std::vector<std::string>{"zz", "a"}).empty());
}

}  // namespace
}  // namespace korvel::parse
