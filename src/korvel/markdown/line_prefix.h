// Where the inline text of a paragraph's continuation line begins: after
// the markers and indentation of the block quotes and list items that hold
// the paragraph, consumed as a CommonMark parser does (tabs stop every four
// columns). A line that fails a container is a lazy continuation and keeps
// what follows the containers it did match.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace korvel::parse {

struct LineContainer {
  enum class Kind : unsigned char { Quote, Item };
  Kind kind;
  // Item: the column at which its content starts (0-based, tabs expanded).
  size_t content_column = 0;
};

// The byte offset in `line` (without its line break) where the inline text
// starts; `containers` run from the outermost in.
size_t continuation_start(std::string_view line, std::span<const LineContainer> containers);

// Columns of byte offsets on one line, cheap when asked in increasing order
// (as the items nested on one line are).
class ColumnCounter {
 public:
  explicit ColumnCounter(std::string_view line) : line_(line) {}
  size_t column(size_t byte);

 private:
  std::string_view line_;
  size_t byte_ = 0, column_ = 0;
};

// The content column of a list item from its first line: the marker's byte
// offset and, when the item's first block starts on that line, that
// block's byte offset.
size_t item_content_column(std::string_view line, ColumnCounter& columns, size_t marker,
                           std::optional<size_t> first_block);

}  // namespace korvel::parse
