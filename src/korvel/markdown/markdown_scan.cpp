#include "korvel/markdown/markdown_scan.h"

#include <cmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/markdown/code_spans.h"
#include "korvel/markdown/line_prefix.h"

namespace korvel::parse {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Byte offsets of cmark's lines; cmark ends a line at "\n", "\r\n" or "\r".
class LineTable {
 public:
  LineTable(std::string_view text, size_t base) : size_(base + text.size()) {
    starts_.push_back(base);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (text[i] == '\n' || text[i] == '\r') starts_.push_back(base + i + 1);
    }
  }
  size_t lines() const { return starts_.size(); }
  // Offsets of (1-based line, 1-based byte column), cut to the text: where
  // that byte begins, and just after it. Column 0 stands for the line break
  // that ends the line before.
  size_t begin(int line, int column) const {
    if (line < 1) return starts_.front();
    if (static_cast<size_t>(line) > starts_.size()) return size_;
    const size_t start = starts_[line - 1];
    return column < 1 ? start : std::min(size_, start + static_cast<size_t>(column) - 1);
  }
  size_t end(int line, int column) const {
    if (line < 1) return starts_.front();
    if (static_cast<size_t>(line) > starts_.size()) return size_;
    const size_t start = starts_[line - 1];
    return column < 1 ? start : std::min(size_, start + static_cast<size_t>(column));
  }
  size_t line_start(size_t line) const { return starts_[line - 1]; }
  // End of the line's content, before its line break.
  size_t line_end(size_t line, std::string_view whole) const {
    size_t end = line < starts_.size() ? starts_[line] : size_;
    while (end > starts_[line - 1] && (whole[end - 1] == '\n' || whole[end - 1] == '\r')) --end;
    return end;
  }

 private:
  std::vector<size_t> starts_;
  size_t size_;
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Overwrites [begin, end) with spaces, widened to whole UTF-8 characters
// (at most three continuation bytes each way).
void blank(std::string& out, size_t begin, size_t end) {
  end = std::min(end, out.size());
  if (begin >= end) return;
  for (int i = 0; i < 3 && begin > 0 && is_continuation(out[begin]); ++i) --begin;
  for (int i = 0; i < 3 && end < out.size() && is_continuation(out[end]); ++i) ++end;
  std::fill(out.begin() + static_cast<ptrdiff_t>(begin), out.begin() + static_cast<ptrdiff_t>(end),
            ' ');
}

// The inline text of a paragraph or heading: its lines joined by "\n",
// each continuation line without its block-quote markers and indentation,
// with a map back to the source.
class InlineText {
 public:
  InlineText(std::string_view whole, const LineTable& lines, cmark_node* block,
             std::span<const LineContainer> containers) {
    const int first = cmark_node_get_start_line(block);
    const int last = cmark_node_get_end_line(block);
    if (first < 1 || last < first || static_cast<size_t>(last) > lines.lines()) return;
    const size_t stop = lines.end(last, cmark_node_get_end_column(block));
    for (int line = first; line <= last; ++line) {
      size_t begin;
      if (line == first) {
        begin = lines.begin(line, cmark_node_get_start_column(block));
      } else {
        const size_t start = lines.line_start(line);
        begin = start + continuation_start(
                            whole.substr(start, lines.line_end(line, whole) - start), containers);
      }
      const size_t end = std::min(lines.line_end(line, whole), stop);
      if (line > first) text_ += '\n';
      if (begin < end) {
        segments_.push_back({text_.size(), begin, end - begin});
        text_.append(whole.substr(begin, end - begin));
      }
    }
  }

  const std::string& text() const { return text_; }

  // Source offset of a position of text(); a joining "\n" maps to the
  // line break after the segment before it.
  size_t source(size_t pos) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), pos,
                               [](size_t p, const Segment& s) { return p < s.at; });
    if (it == segments_.begin()) return segments_.empty() ? 0 : segments_.front().source;
    --it;
    return it->source + std::min(pos - it->at, it->length);
  }

 private:
  struct Segment {
    size_t at, source, length;
  };

  std::string text_;
  std::vector<Segment> segments_;
};

struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// The block quotes and list items around a block, outermost first.
std::vector<LineContainer> containers_of(std::string_view whole, const LineTable& lines,
                                         cmark_node* block) {
  std::vector<cmark_node*> chain;
  for (cmark_node* n = cmark_node_parent(block); n != nullptr; n = cmark_node_parent(n)) {
    const cmark_node_type type = cmark_node_get_type(n);
    if (type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_ITEM) chain.push_back(n);
  }
  std::vector<LineContainer> out;
  out.reserve(chain.size());
  // Items nested on one line share its column count.
  int counted_line = 0;
  std::optional<ColumnCounter> columns;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    cmark_node* n = *it;
    if (cmark_node_get_type(n) == CMARK_NODE_BLOCK_QUOTE) {
      out.push_back({LineContainer::Kind::Quote});
      continue;
    }
    const int line = cmark_node_get_start_line(n);
    if (line < 1 || static_cast<size_t>(line) > lines.lines()) continue;
    const size_t start = lines.line_start(line);
    const std::string_view text = whole.substr(start, lines.line_end(line, whole) - start);
    if (line != counted_line) {
      columns.emplace(text);
      counted_line = line;
    }
    const size_t marker = lines.begin(line, cmark_node_get_start_column(n)) - start;
    std::optional<size_t> first_block;
    if (cmark_node* child = cmark_node_first_child(n);
        child != nullptr && cmark_node_get_start_line(child) == line) {
      first_block = lines.begin(line, cmark_node_get_start_column(child)) - start;
    }
    out.push_back(
        {LineContainer::Kind::Item, item_content_column(text, *columns, marker, first_block)});
  }
  return out;
}

void blank_code_spans(std::string& out, std::string_view whole, const LineTable& lines,
                      cmark_node* block, const std::vector<std::string>& literals) {
  // The parser's spans are the truth; a block without any needs no search.
  if (literals.empty()) return;
  // A one-line block has no continuation lines to place.
  std::vector<LineContainer> containers;
  if (cmark_node_get_end_line(block) > cmark_node_get_start_line(block))
    containers = containers_of(whole, lines, block);
  InlineText inline_text(whole, lines, block, containers);
  const std::string& text = inline_text.text();
  std::vector<CodeSpan> spans = find_code_spans(text);
  bool agrees = spans.size() == literals.size();
  for (size_t i = 0; agrees && i < spans.size(); ++i)
    agrees = code_span_matches(text, spans[i], literals[i]);
  // The scanner cannot see everything the parser does (a link reference
  // definition or title holding a backtick, the parser's own quirks); then
  // the parser's contents are placed on the text instead.
  if (!agrees) spans = locate_code_spans(text, literals);
  for (const CodeSpan& span : spans) {
    blank(out, inline_text.source(span.begin), inline_text.source(span.end - 1) + 1);
  }
}

}  // namespace

MarkdownScan scan_markdown(std::string_view text) {
  MarkdownScan scan;
  scan.blanked.assign(text);
  // cmark drops a leading byte-order mark before counting columns, and
  // turns NUL into a three-byte U+FFFD; a one-byte stand-in keeps its byte
  // columns equal to ours.
  const size_t base = text.starts_with(kBom) ? kBom.size() : 0;
  std::string subject(text);
  std::replace(subject.begin(), subject.end(), '\0', '\x01');
  const std::string_view whole = subject;
  const std::string_view input = whole.substr(base);
  LineTable lines(input, base);

  std::unique_ptr<cmark_node, NodeFree> doc(
      cmark_parse_document(input.data(), input.size(), CMARK_OPT_DEFAULT));
  if (!doc) return scan;
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(doc.get()));
  if (!iter) return scan;

  cmark_node* block = nullptr;  // the paragraph or heading being read
  std::vector<std::string> literals;
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (ev == CMARK_EVENT_EXIT) {
      if (node == block) {
        blank_code_spans(scan.blanked, whole, lines, block, literals);
        block = nullptr;
      }
      continue;
    }
    switch (type) {
      case CMARK_NODE_CODE_BLOCK: {
        int end_line = cmark_node_get_end_line(node);
        int end_column = cmark_node_get_end_column(node);
        // cmark ends a fence left open by its container at the line that
        // closed the container; the container's own end is the right one.
        if (cmark_node* parent = cmark_node_parent(node);
            parent != nullptr && cmark_node_get_type(parent) != CMARK_NODE_DOCUMENT) {
          const int parent_line = cmark_node_get_end_line(parent);
          const int parent_column = cmark_node_get_end_column(parent);
          if (parent_line < end_line || (parent_line == end_line && parent_column < end_column)) {
            end_line = parent_line;
            end_column = parent_column;
          }
        }
        blank(scan.blanked,
              lines.begin(cmark_node_get_start_line(node), cmark_node_get_start_column(node)),
              lines.end(end_line, end_column));
        break;
      }
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
        block = node;
        literals.clear();
        break;
      case CMARK_NODE_CODE:
        if (block != nullptr) {
          const char* literal = cmark_node_get_literal(node);
          literals.emplace_back(literal ? literal : "");
        }
        break;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        scan.link_destinations.emplace_back(url ? url : "");
        break;
      }
      default: break;
    }
  }
  return scan;
}

std::string blank_code(std::string_view text) { return scan_markdown(text).blanked; }

}  // namespace korvel::parse
