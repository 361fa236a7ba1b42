// Code spans in the inline text of one CommonMark paragraph or heading.
// cmark parses code spans but cannot say where they lie in the source, so
// they are found here: backtick runs paired by CommonMark's rule, with the
// constructs that bind as tightly (backslash escapes, autolinks, raw HTML)
// taken first. The text is the block's lines without their container
// prefixes, joined by "\n".
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::parse {

// [begin, end) of one code span, its backticks included.
struct CodeSpan {
  size_t begin;
  size_t end;
  friend bool operator==(const CodeSpan&, const CodeSpan&) = default;
};

std::vector<CodeSpan> find_code_spans(std::string_view text);

// The content a CommonMark parser gives the span: line endings become
// spaces, and one space is stripped from each end when both ends are
// spaces and the content is not all spaces.
std::string code_span_literal(std::string_view text, CodeSpan span);

// Whether a span of the text holds a content a parser reported, spaces and
// tabs aside: the parser keeps the leading whitespace of a lazy
// continuation line, which the text here has lost with the line's prefix.
bool code_span_matches(std::string_view text, CodeSpan span, std::string_view literal);

// Places known span contents (as a parser reported them, in order) on the
// text: each at the first backtick-delimited span after the previous one
// whose content matches. Used where find_code_spans disagrees with the
// parser; a content that cannot be placed ends the search.
std::vector<CodeSpan> locate_code_spans(std::string_view text,
                                        std::span<const std::string> literals);

}  // namespace korvel::parse
