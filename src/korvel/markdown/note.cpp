/*
 * Turns one note's path and text into a ParsedNote. parse_note splits off the frontmatter, turns
 * its YAML into properties, sets the fixed ones over them, then scans the body once and gives the
 * blanked text to the tag and wikilink finders. Body tags are merged into the tags property before
 * the note's tag list is read back from it. Links, tags and aliases pass through UniqueStrings, so
 * the order in which sources are added decides the order of the result.
 */
#include "korvel/markdown/note.h"

#include "korvel/core/blake3.h"
#include "korvel/markdown/frontmatter.h"
#include "korvel/markdown/keys.h"
#include "korvel/markdown/links.h"
#include "korvel/markdown/markdown_scan.h"
#include "korvel/markdown/tags.h"
#include "korvel/markdown/unique_strings.h"

namespace korvel::parse {

namespace {

// Keys of frontmatter values that are exactly one wikilink; the fixed and
// list-valued names are not links.
std::vector<std::string> frontmatter_links(const PropertyMap& properties) {
  StringSet seen;
  std::vector<std::string> keys;
  for (const auto& [name, value] : properties) {
    if (name == "tags" || name == "path" || name == "body" || name == "title" ||
        name == "aliases")
      continue;
    if (const auto* s = value.get_if<std::string>()) {
      frontmatter_wikilink(*s, seen, keys);
    } else if (const auto* list = value.get_if<PropertyList>()) {
      // Only one level is searched: a list inside the list is not a string and is passed over.
      for (const PropertyValue& item : *list) {
        if (const auto* s = item.get_if<std::string>()) frontmatter_wikilink(*s, seen, keys);
      }
    }
  }
  return keys;
}

std::string stem_of(std::string_view path) {
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  // One suffix at most is removed: "a.markdown.md" becomes "a.markdown", and ".md" leaves an empty
  // stem.
  if (name.ends_with(".md")) {
    name.remove_suffix(3);
  } else if (name.ends_with(".markdown")) {
    name.remove_suffix(9);
  }
  return std::string(name);
}

// Body tags join the tags property; a value of another kind keeps them out.
void merge_body_tags(PropertyMap& properties, const std::vector<std::string>& body_tags) {
  // Leaves a note without body tags as it was, with no empty tags property added.
  if (body_tags.empty()) return;
  auto it = properties.find("tags");
  if (it == properties.end()) {
    PropertyList list(body_tags.begin(), body_tags.end());
    properties.emplace("tags", PropertyValue(std::move(list)));
  } else if (const auto* s = it->second.get_if<std::string>()) {
    // The string is copied into the new list first, because s points into the value that the
    // assignment below replaces. With "a" here and body tags a and b the result is [a, b].
    PropertyList list{PropertyValue(*s)};
    for (const std::string& tag : body_tags) {
      if (tag != *s) list.emplace_back(tag);
    }
    it->second = PropertyValue(std::move(list));
  } else if (auto* list = it->second.get_if<PropertyList>()) {
    // The size is fixed before appending, so body tags are compared with the frontmatter's items
    // only; find_tags has already made them distinct from each other.
    const size_t own = list->size();
    for (const std::string& tag : body_tags) {
      bool present = false;
      for (size_t i = 0; i < own && !present; ++i) {
        const auto* s = (*list)[i].get_if<std::string>();
        present = s && *s == tag;
      }
      if (!present) list->emplace_back(tag);
    }
  }
}

// The Str values of a property that may be a Str or a List.
std::vector<std::string> strings_of(const PropertyMap& properties, std::string_view name) {
  std::vector<std::string> out;
  auto it = properties.find(name);
  if (it == properties.end()) return out;
  if (const auto* s = it->second.get_if<std::string>()) {
    out.push_back(*s);
  } else if (const auto* list = it->second.get_if<PropertyList>()) {
    for (const PropertyValue& item : *list) {
      if (const auto* s = item.get_if<std::string>()) out.push_back(*s);
    }
  }
  return out;
}

}  // namespace

ParsedNote parse_note(std::string_view path, std::string_view content) {
  ParsedNote note;
  note.path = std::string(path);

  const FrontmatterSplit split = split_frontmatter(content);
  PropertyMap properties;
  if (split.yaml) properties = frontmatter_properties(*split.yaml);
  // Runs before the fixed properties go in: key and content_hash are not among the skipped names,
  // so later it would look at the computed values too.
  std::vector<std::string> fm_links = frontmatter_links(properties);

  note.stem = stem_of(path);
  note.key = normalize_note_key(note.stem);

  // A title that is not a string gives way to the stem, just as a missing one does.
  auto title = properties.find("title");
  if (title == properties.end() || !title->second.get_if<std::string>())
    properties.insert_or_assign("title", PropertyValue(note.stem));
  properties.insert_or_assign("path", PropertyValue(note.path));
  properties.insert_or_assign("body", PropertyValue(std::string(split.body)));
  properties.insert_or_assign("key", PropertyValue(note.key));
  // The hash covers the whole file, so a change in the frontmatter alone changes it too.
  properties.insert_or_assign("content_hash", PropertyValue(blake3::to_hex(blake3::hash(content))));

  // One CommonMark pass serves the wikilinks, the markdown links and the tags.
  const MarkdownScan scan = scan_markdown(split.body);
  merge_body_tags(properties, find_tags(scan.blanked));

  Wikilinks wikilinks = find_wikilinks(scan.blanked);
  UniqueStrings links;
  // Body links go in before frontmatter links, so a key found in both keeps its place from the
  // body.
  for (std::string& key : wikilinks.links) links.add(std::move(key));
  for (const std::string& destination : scan.link_destinations) {
    if (auto key = markdown_link_key(destination)) links.add(std::move(*key));
  }
  for (std::string& key : fm_links) links.add(std::move(key));
  note.links = links.take();
  note.embeds = std::move(wikilinks.embeds);

  UniqueStrings tags;
  for (std::string& tag : strings_of(properties, "tags")) tags.add(std::move(tag));
  note.tags = tags.take();

  UniqueStrings aliases;
  for (const std::string& alias : strings_of(properties, "aliases")) {
    std::string key = normalize_note_key(alias);
    if (!key.empty()) aliases.add(std::move(key));
  }
  note.aliases = aliases.take();

  note.id = note_id(note.key);
  // Moved last, since the tags and aliases above are still read from the local map.
  note.properties = std::move(properties);
  return note;
}

}  // namespace korvel::parse
