/*
 * Finds the notes a text refers to and reduces each reference to a note key. Wikilinks are matched
 * by one pattern on text whose code is blanked; markdown destinations are filtered by
 * markdown_link_key, which rejects what does not name a local markdown file. extract_body_links
 * joins both from a single scan, while frontmatter_wikilink handles one value and keeps its
 * duplicate check in the caller's set. References that yield no key are dropped.
 */
#include "korvel/markdown/links.h"

#include <optional>

#include "korvel/core/utf8.h"
#include "korvel/markdown/keys.h"
#include "korvel/markdown/markdown_scan.h"

namespace korvel::parse {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "scheme:" as RFC 3986 spells a scheme: a letter, then letters, digits,
// "+", "-" and ".".
bool has_uri_scheme(std::string_view d) {
  const size_t colon = d.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(d[0])) return false;
  for (char c : d.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must exist and be valid, otherwise the "%" stays as written: "a%20b" gives
    // "a b", while "5%" stays "5%".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return utf8::lossy(out);
}

bool ends_with_ignoring_ascii_case(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

const Pattern* wikilink_pattern() {
  // The result is kept for the life of the process, so the returned pointer stays valid and a
  // failed compile is not tried again.
  static const std::optional<Pattern> pattern = [] {
    auto p = Pattern::compile(R"((!?)\[\[([^\[\]\r\n]+?)\]\])");
    return p ? std::optional<Pattern>(std::move(*p)) : std::nullopt;
  }();
  return pattern ? &*pattern : nullptr;
}

Wikilinks find_wikilinks(std::string_view blanked) {
  UniqueStrings links, embeds;
  if (const Pattern* pattern = wikilink_pattern()) {
    for (auto scan = pattern->scan(blanked); scan.next();) {
      auto key = link_target_key(scan.group(2).value_or(""));
      if (!key) continue;
      // Links and embeds have separate sets, so a note both linked and embedded appears in each
      // list.
      if (scan.group(1).value_or("").empty()) {
        links.add(std::move(*key));
      } else {
        embeds.add(std::move(*key));
      }
    }
  }
  return {links.take(), embeds.take()};
}

Wikilinks extract_wikilinks(std::string_view text) { return find_wikilinks(blank_code(text)); }

std::optional<std::string> markdown_link_key(std::string_view destination) {
  std::string_view d = trim_white_space(destination);
  if (d.empty() || d[0] == '#') return std::nullopt;
  if (d.starts_with("//") || d.find("://") != std::string_view::npos) return std::nullopt;
  if (has_uri_scheme(d)) return std::nullopt;
  // Cutting the query and fragment first keeps a "/" inside them from being taken for a path
  // separator.
  d = d.substr(0, d.find_first_of("?#"));
  if (size_t sep = d.find_last_of("/\\"); sep != std::string_view::npos) d.remove_prefix(sep + 1);
  // Decoding comes after the split so that "%2F" cannot act as a separator. "../My%20Note.md#top"
  // is "My%20Note.md" here, then "My Note.md", and ends as the key "my-note".
  std::string name = percent_decode(d);
  if (ends_with_ignoring_ascii_case(name, ".md")) {
    name.resize(name.size() - 3);
  } else if (ends_with_ignoring_ascii_case(name, ".markdown")) {
    name.resize(name.size() - 9);
  } else {
    return std::nullopt;
  }
  // Only percent-decoding can bring these back.
  if (name.find_first_of("#/:?\\") != std::string::npos) return std::nullopt;
  std::string key = normalize_note_key(name);
  if (key.empty()) return std::nullopt;
  return key;
}

std::vector<std::string> extract_body_links(std::string_view text) {
  const MarkdownScan scan = scan_markdown(text);
  UniqueStrings out;
  // Only the links are taken; embeds do not count as body links.
  for (std::string& key : find_wikilinks(scan.blanked).links) out.add(std::move(key));
  for (const std::string& destination : scan.link_destinations) {
    if (auto key = markdown_link_key(destination)) out.add(std::move(*key));
  }
  return out.take();
}

void frontmatter_wikilink(std::string_view value, StringSet& seen,
                          std::vector<std::string>& out) {
  const std::string_view v = trim_white_space(value);
  if (v.size() < 4 || !v.starts_with("[[") || !v.ends_with("]]")) return;
  const std::string_view inner = v.substr(2, v.size() - 4);
  // "[[a]] and [[b]]" passes the test of its ends, but its inner text holds "]]" and is refused.
  if (inner.find("[[") != std::string_view::npos || inner.find("]]") != std::string_view::npos ||
      inner.find_first_of("\r\n") != std::string_view::npos)
    return;
  auto key = link_target_key(inner);
  if (!key) return;
  // The set can be carried over several calls, so a key appended for one value is not appended
  // again for the next.
  if (seen.insert(*key).second) out.push_back(std::move(*key));
}

}  // namespace korvel::parse
