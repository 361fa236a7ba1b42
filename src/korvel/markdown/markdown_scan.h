// One CommonMark pass over a note body (no extensions): the body with its
// code blanked out, and the destinations of its links. Wikilinks and tags
// are searched in the blanked text so that nothing inside code counts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::parse {

struct MarkdownScan {
  // The text with every code block (fenced or indented, from its first to
  // its last line) and every code span (backticks included) overwritten by
  // spaces; same length, and still UTF-8 when the text was.
  std::string blanked;
  // Destinations of inline, reference and autolinks in document order
  // (images are not links), as the parser resolved them.
  std::vector<std::string> link_destinations;
};

MarkdownScan scan_markdown(std::string_view text);

// scan_markdown(text).blanked.
std::string blank_code(std::string_view text);

}  // namespace korvel::parse
