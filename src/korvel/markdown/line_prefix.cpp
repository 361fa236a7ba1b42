#include "korvel/markdown/line_prefix.h"

#include <limits>

namespace korvel::parse {

namespace {

constexpr size_t kTabStop = 4;

// A position on a line in bytes and columns; inside a tab when some of its
// columns were consumed.
struct Cursor {
  size_t pos = 0;
  size_t column = 0;
  bool in_tab = false;

  // Consumes whitespace up to `target` columns, a tab partly if need be.
  void advance_to(std::string_view line, size_t target) {
    while (column < target && pos < line.size()) {
      if (line[pos] == ' ') {
        ++pos;
        ++column;
      } else if (line[pos] == '\t') {
        const size_t stop = (column / kTabStop + 1) * kTabStop;
        if (stop <= target) {
          ++pos;
          column = stop;
          in_tab = false;
        } else {
          column = target;
          in_tab = true;
        }
      } else {
        break;
      }
    }
  }
  Cursor first_nonspace(std::string_view line) const {
    Cursor c = *this;
    c.advance_to(line, std::numeric_limits<size_t>::max());
    return c;
  }
};

}  // namespace

size_t continuation_start(std::string_view line, std::span<const LineContainer> containers) {
  Cursor at;
  // The first character after the whitespace at `at`; items only move `at`
  // within that whitespace, so it changes only past a quote marker.
  Cursor text = at.first_nonspace(line);
  for (const LineContainer& c : containers) {
    if (c.kind == LineContainer::Kind::Quote) {
      // ">" indented by at most three columns, then one optional space.
      if (text.column - at.column > 3 || text.pos >= line.size() || line[text.pos] != '>') {
        return at.pos;
      }
      at = {text.pos + 1, text.column + 1, false};
      if (at.pos < line.size() && (line[at.pos] == ' ' || line[at.pos] == '\t'))
        at.advance_to(line, at.column + 1);
      text = at.first_nonspace(line);
    } else {
      if (text.column < c.content_column) return at.pos;
      at.advance_to(line, c.content_column);
    }
  }
  return text.pos;
}

size_t ColumnCounter::column(size_t byte) {
  if (byte < byte_) byte_ = column_ = 0;
  for (; byte_ < byte && byte_ < line_.size(); ++byte_) {
    column_ = line_[byte_] == '\t' ? (column_ / kTabStop + 1) * kTabStop : column_ + 1;
  }
  return column_;
}

size_t item_content_column(std::string_view line, ColumnCounter& columns, size_t marker,
                           std::optional<size_t> first_block) {
  // "-", "+", "*" or up to nine digits and "." or ")".
  size_t width = 1;
  if (marker < line.size() && line[marker] >= '0' && line[marker] <= '9') {
    while (marker + width < line.size() && line[marker + width] >= '0' &&
           line[marker + width] <= '9')
      ++width;
    ++width;
  }
  const size_t marker_column = columns.column(marker);
  size_t padding = width + 1;
  if (first_block && *first_block > marker) {
    const size_t gap = columns.column(*first_block) - marker_column;
    // Five or more spaces after the marker start indented code; the
    // content then begins one space after the marker.
    if (gap <= width + 4) padding = gap;
  }
  return marker_column + padding;
}

}  // namespace korvel::parse
