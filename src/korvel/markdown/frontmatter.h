// YAML frontmatter of a note: where it lies, how a duplicated top-level key
// is repaired, and how its values become node properties.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/property_value.h"
#include "korvel/markdown/yaml_document.h"

namespace korvel::parse {

struct FrontmatterSplit {
  // The YAML text between the "---" lines; nullopt without frontmatter.
  std::optional<std::string_view> yaml;
  // The text after the closing line, or the whole content.
  std::string_view body;
};

// Frontmatter opens with "---" and a line break as the content's very
// first bytes and closes at the first later line that is "---" followed
// only by whitespace. Without both lines the whole content is body.
FrontmatterSplit split_frontmatter(std::string_view content);

// Keeps, of the top-level blocks (a key line and the lines below it) that
// set one key, only the last; keys compare as written.
std::string repair_duplicate_keys(std::string_view yaml);

// Keys that never become properties: content_hash, key, lsn, tombstone,
// node_id and any key beginning with "__" or "prop_".
bool is_reserved_frontmatter_key(std::string_view key);

// The property value of a YAML value; nullopt for null, aliases, invalid
// values and floats whose text is not a plain decimal number.
std::optional<PropertyValue> yaml_to_property(const YamlNode& node);

// The properties of the first document when it is a mapping: entries with
// a string key that is not reserved and a value that converts. Invalid YAML
// gives none; a duplicated key is repaired once first.
PropertyMap frontmatter_properties(std::string_view yaml);

}  // namespace korvel::parse
