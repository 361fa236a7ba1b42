/*
 * Cuts a leading YAML block off a note and converts its first document into a property map.
 * frontmatter_properties runs the YAML side: it composes the text, on a duplicate-key error
 * composes a repaired copy, then passes each accepted entry's value through yaml_to_property. The
 * repair works on raw lines, since it is needed just when composing has given no tree.
 * split_frontmatter returns views into the caller's text, which must outlive them.
 */
#include "korvel/markdown/frontmatter.h"

#include <unordered_map>
#include <vector>

#include "korvel/core/float_text.h"
#include "korvel/core/keyed_hash.h"
#include "korvel/core/utf8.h"
#include "korvel/markdown/keys.h"

namespace korvel::parse {

namespace {

// Splits into lines that keep their "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

// Scans forward by whole characters and remembers the end of the last one that is not whitespace,
// so text of whitespace alone gives an empty view.
std::string_view trim_end_white_space(std::string_view s) {
  size_t end = 0;
  for (size_t pos = 0; pos < s.size();) {
    auto d = utf8::decode(s, pos);
    pos += d.len;
    if (!is_white_space(d.cp)) end = pos;
  }
  return s.substr(0, end);
}

// The key of a top-level "key: value" line, or nullopt for a continuation.
std::optional<std::string_view> key_of_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  // A list item written at column 0 belongs to the key above it, so "-" lines must count as
  // continuations.
  if (line[0] == '#' || line[0] == '-') return std::nullopt;
  if (is_white_space(utf8::decode(line, 0).cp)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  for (size_t colon = line.find(':'); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    const size_t after = colon + 1;
    if (after < line.size() && !is_white_space(utf8::decode(line, after).cp)) continue;
    const std::string_view key = trim_white_space(line.substr(0, line.find(':')));
    if (key.empty()) return std::nullopt;
    return key;
  }
  return std::nullopt;
}

}  // namespace

FrontmatterSplit split_frontmatter(std::string_view content) {
  size_t open = 0;
  if (content.size() >= 4 && content.starts_with("---\n")) {
    open = 4;
  } else if (content.size() >= 5 && content.starts_with("---\r\n")) {
    open = 5;
  } else {
    return {std::nullopt, content};
  }
  size_t pos = open;
  for (std::string_view line : lines_of(content.substr(open))) {
    // Only the end is trimmed, so an indented "---" does not close the block. For "---\na:
    // 1\n---\nx", open is 4 and pos is 9 at the closing line: the YAML is "a: 1\n" and the body
    // starts at 13.
    if (trim_end_white_space(line) == "---") {
      return {content.substr(open, pos - open), content.substr(pos + line.size())};
    }
    pos += line.size();
  }
  return {std::nullopt, content};
}

std::string repair_duplicate_keys(std::string_view yaml) {
  struct Block {
    std::optional<std::string_view> key;
    std::string text;
  };
  std::vector<Block> blocks;
  for (std::string_view line : lines_of(yaml)) {
    if (auto key = key_of_line(line)) {
      blocks.push_back({key, std::string(line)});
    } else if (blocks.empty()) {
      blocks.push_back({std::nullopt, std::string(line)});
    } else {
      blocks.back().text += line;
    }
  }
  // The keys are views into yaml, not into the blocks' own text, so growing the vector above
  // leaves them valid.
  std::unordered_map<std::string_view, size_t, KeyedHash> last;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].key) last[*blocks[i].key] = i;
  }
  std::string out;
  out.reserve(yaml.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Text before the first key has no key and stays. "a: 1\nb: 2\na: 3\n" becomes "b: 2\na: 3\n".
    if (!blocks[i].key || last[*blocks[i].key] == i) out += blocks[i].text;
  }
  return out;
}

bool is_reserved_frontmatter_key(std::string_view key) {
  return key == "content_hash" || key == "key" || key == "lsn" || key == "tombstone" ||
         key == "node_id" || key.starts_with("__") || key.starts_with("prop_");
}

std::optional<PropertyValue> yaml_to_property(const YamlNode& node) {
  using Kind = YamlNode::Kind;
  switch (node.kind) {
    case Kind::Bool: return PropertyValue(node.boolean);
    case Kind::Int: return PropertyValue(node.integer);
    case Kind::Float:
      if (auto v = float_text::parse_decimal(node.text)) return PropertyValue(*v);
      return std::nullopt;
    case Kind::Str: return PropertyValue(node.text);
    case Kind::Seq: {
      PropertyList list;
      for (const YamlNode& item : node.items) {
        // An item without a property value is left out, so [1, null, 2] becomes a list of two.
        if (auto v = yaml_to_property(item)) list.push_back(std::move(*v));
      }
      return PropertyValue(std::move(list));
    }
    case Kind::Map: {
      PropertyMap map;
      // Keys and values alternate in items, hence the step of two; the bound keeps i + 1 in range.
      for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
        if (node.items[i].kind != Kind::Str) continue;
        if (auto v = yaml_to_property(node.items[i + 1]))
          map.insert_or_assign(node.items[i].text, std::move(*v));
      }
      return PropertyValue(std::move(map));
    }
    case Kind::Null:
    case Kind::Alias:
    case Kind::Invalid: return std::nullopt;
  }
  return std::nullopt;
}

PropertyMap frontmatter_properties(std::string_view yaml) {
  auto documents = compose_yaml(yaml);
  if (!documents && documents.error().kind == YamlErrorKind::DuplicateKey) {
    documents = compose_yaml(repair_duplicate_keys(yaml));
  }
  PropertyMap properties;
  if (!documents || documents->empty()) return properties;
  const YamlNode& first = documents->front();
  if (first.kind != YamlNode::Kind::Map) return properties;
  for (size_t i = 0; i + 1 < first.items.size(); i += 2) {
    const YamlNode& key = first.items[i];
    // Reserved names are refused at the top level alone; yaml_to_property keeps them inside nested
    // maps.
    if (key.kind != YamlNode::Kind::Str || is_reserved_frontmatter_key(key.text)) continue;
    if (auto v = yaml_to_property(first.items[i + 1]))
      properties.insert_or_assign(key.text, std::move(*v));
  }
  return properties;
}

}  // namespace korvel::parse
