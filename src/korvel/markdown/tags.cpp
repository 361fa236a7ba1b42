/*
 * Finds tags with one shared pattern. extract_body_tags blanks code and passes the result to
 * find_tags, which keeps group 1 of each match; without a compiled pattern the list is empty.
 */
#include "korvel/markdown/tags.h"

#include <optional>

#include "korvel/markdown/markdown_scan.h"
#include "korvel/markdown/unique_strings.h"

namespace korvel::parse {

const Pattern* tag_pattern() {
  // PCRE2's "\s" leaves out U+0085, which White_Space has: the set is
  // spelled out.
  static const std::optional<Pattern> pattern = [] {
    // "#2024" fails for want of a non-number, while "#2024/05" passes through its "/".
    auto p = Pattern::compile(
        R"((?:^|[\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029})"
        R"(\x{202F}\x{205F}\x{3000}])#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*))");
    return p ? std::optional<Pattern>(std::move(*p)) : std::nullopt;
  }();
  return pattern ? &*pattern : nullptr;
}

std::vector<std::string> find_tags(std::string_view blanked) {
  UniqueStrings tags;
  if (const Pattern* pattern = tag_pattern()) {
    // "#a#b" yields only "a", as no whitespace precedes the second "#".
    for (auto scan = pattern->scan(blanked); scan.next();) {
      if (auto name = scan.group(1)) tags.add(std::string(*name));
    }
  }
  return tags.take();
}

std::vector<std::string> extract_body_tags(std::string_view text) {
  return find_tags(blank_code(text));
}

}  // namespace korvel::parse
