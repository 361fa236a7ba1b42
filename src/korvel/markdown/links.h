// The references of a note body: wikilinks "[[target]]", embeds
// "![[target]]" and CommonMark links to markdown files, outside code; and
// wikilinks written as frontmatter values. Each gives the target's key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/markdown/pattern.h"
#include "korvel/markdown/unique_strings.h"

namespace korvel::parse {

// "(!?)\[\[([^\[\]\r\n]+?)\]\]": group 1 is "!" for an embed, group 2 the
// target. Compiled once per process; nullptr only if compiling failed.
const Pattern* wikilink_pattern();

struct Wikilinks {
  std::vector<std::string> links;
  std::vector<std::string> embeds;
};

// Keys of the wikilinks and embeds outside code, each list de-duplicated.
Wikilinks extract_wikilinks(std::string_view text);
// The same for a text whose code is already blanked.
Wikilinks find_wikilinks(std::string_view blanked);

// The key of a CommonMark link destination that names a local markdown
// file (".md" or ".markdown", any letter case); nullopt for anything else:
// fragments, URLs, scheme-qualified and protocol-relative destinations.
std::optional<std::string> markdown_link_key(std::string_view destination);

// Wikilink keys, then the keys of markdown links, de-duplicated.
std::vector<std::string> extract_body_links(std::string_view text);

// When the value, trimmed, is exactly one wikilink, adds its key to `seen`
// and appends it to `out` unless `seen` held it already.
void frontmatter_wikilink(std::string_view value, StringSet& seen, std::vector<std::string>& out);

}  // namespace korvel::parse
