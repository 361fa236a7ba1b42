// A small, bounded XML reader for the list, upload and error documents of
// S3 and Azure: elements, text, CDATA, the five named entities and numeric
// character references. Attributes are skipped, namespace prefixes dropped;
// DOCTYPE is refused so no entity can expand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"

namespace korvel::cloud {

struct XmlElement {
  std::string name;  // local name, without a namespace prefix
  std::string text;  // the element's own character data, entities resolved
  std::vector<XmlElement> children;

  const XmlElement* child(std::string_view child_name) const;
  // The text of the first child so named, or "" when there is none.
  std::string child_text(std::string_view child_name) const;
  std::vector<const XmlElement*> children_named(std::string_view child_name) const;
};

struct XmlLimits {
  size_t max_depth = 32;
  size_t max_elements = 200000;
};

// The document's root element, or a description of the first fault.
Result<XmlElement, std::string> parse_xml(std::string_view document, XmlLimits limits = {});

// Escapes &, <, > and quotes for element text.
std::string xml_escape(std::string_view text);

}  // namespace korvel::cloud
