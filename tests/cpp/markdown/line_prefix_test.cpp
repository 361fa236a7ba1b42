/*
 * Checks the arithmetic behind quote and list prefixes: one function finds the byte where a
 * continuation line's text starts inside its open containers, the other finds the column an item's
 * content must reach. Bytes and columns differ once a tab appears, so the tables mix both.
 */
#include "korvel/markdown/line_prefix.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::parse {
namespace {

using Kind = LineContainer::Kind;

TEST(LinePrefix, ContinuationStart) {
  const LineContainer quote{Kind::Quote};
  const LineContainer item2{Kind::Item, 2};
  struct Case {
    std::string line;
    std::vector<LineContainer> containers;
    size_t start;
  };
  // Containers are matched from the outside in, and matching stops at the first that fails: ">  x"
  // passes the quote but its text is at column 3, short of the item's 4, so the start stays at 2.
  const Case cases[] = {
      {"   text", {}, 3},
      {"\ttext", {}, 1},
      {"> text", {quote}, 2},
      {">text", {quote}, 1},
      {">\ttext", {quote}, 2},
      {"   > text", {quote}, 5},
      {"    > text", {quote}, 0},  // indented four: lazy, the ">" is text
      {"\t> text", {quote}, 0},
      {"lazy", {quote}, 0},
      {"> > x", {quote, quote}, 4},
      {"> x", {quote, quote}, 2},  // lazy for the inner quote
      {"  x", {item2}, 2},
      {" x", {item2}, 0},          // lazy: short of the item's content column
      {"\tx", {item2}, 1},
      {"  > x", {item2, quote}, 4},
      {"> - x", {quote}, 2},
      {">   x", {quote, LineContainer{Kind::Item, 4}}, 4},
      {">  x", {quote, LineContainer{Kind::Item, 4}}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(continuation_start(c.line, c.containers), c.start) << c.line;
}

TEST(LinePrefix, ItemContentColumn) {
  struct Case {
    std::string line;
    size_t marker;
    std::optional<size_t> first_block;
    size_t column;
  };
  // A tab runs to the next multiple of four, so "-\ta" has its content at column 4 though it is
  // byte 2. Text too far from the marker is indented code, and the column falls back to the
  // marker's width plus one space.
  const Case cases[] = {
      {"- a", 0, 2, 2},
      {"-   a", 0, 4, 4},
      {"-      code", 0, 7, 2},  // indented code after the marker
      {"-", 0, std::nullopt, 2},
      {"10. a", 0, 4, 4},
      {"1) a", 0, 3, 3},
      {"  * a", 2, 4, 4},
      {"-\ta", 0, 2, 4},
      {"> - a", 2, 4, 4},
  };
  for (const Case& c : cases) {
    ColumnCounter columns(c.line);
    EXPECT_EQ(item_content_column(c.line, columns, c.marker, c.first_block), c.column) << c.line;
  }
}

}  // namespace
}  // namespace korvel::parse
