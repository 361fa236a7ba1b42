// One vault file parsed into what its node needs: key and id, properties
// (frontmatter plus fixed ones), the keys it links to and embeds, its tags
// and aliases. Pure computation; parsing never fails, bad frontmatter only
// costs properties.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"

namespace korvel::parse {

struct ParsedNote {
  std::string key;   // normalised stem; may be empty
  std::string stem;  // file name without ".md" or, failing that, ".markdown"
  std::string path;  // relative path, "/"-separated
  NodeId id;         // note_id(key)
  // Frontmatter properties plus title, path, body, key and content_hash,
  // and tags merged with the body's tags.
  PropertyMap properties;
  std::vector<std::string> links;    // body wikilinks, markdown links, frontmatter wikilinks
  std::vector<std::string> embeds;   // body "![[...]]" targets
  std::vector<std::string> tags;     // names of the final tags property, exact text
  std::vector<std::string> aliases;  // normalised, non-empty
};

ParsedNote parse_note(std::string_view path, std::string_view content);

}  // namespace korvel::parse
