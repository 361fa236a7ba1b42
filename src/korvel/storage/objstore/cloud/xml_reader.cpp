/*
 * Parses a whole XML document into a tree of XmlElement by recursive descent, and escapes text for
 * writing XML. One Parser serves one document: its methods share a single read position, each
 * starting where the last one stopped, and a failure ends the parse. The limits on depth and
 * element count bound the recursion and the size of the tree. The finished tree owns its strings,
 * so it may outlive the input, and the lookups search direct children only.
 */
#include "korvel/storage/objstore/cloud/xml_reader.h"

#include <cstdint>

#include "korvel/storage/objstore/cloud/ascii_text.h"

namespace korvel::cloud {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_name_char(char c) {
  // Bytes from 0x80 up are parts of UTF-8 sequences and are accepted without decoding. The cast is
  // needed because plain char may be signed.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

class Parser {
 public:
  Parser(std::string_view doc, XmlLimits limits) : s_(doc), limits_(limits) {}

  Result<XmlElement, std::string> document() {
    if (starts("\xEF\xBB\xBF")) pos_ += 3;  // Azure sends a byte-order mark
    KORVEL_TRY(skip_misc());
    if (pos_ >= s_.size() || s_[pos_] != '<') return fail("expected a root element");
    XmlElement root;
    KORVEL_TRY(element(root, 1));
    KORVEL_TRY(skip_misc());
    // Only blanks, comments and processing instructions may follow the root; a second root element
    // is refused.
    if (pos_ != s_.size()) return fail("content after the root element");
    return root;
  }

 private:
  unexpected<std::string> fail(std::string what) const {
    return unexpected("malformed XML at byte " + std::to_string(pos_) + ": " + what);
  }

  // pos_ must not exceed the size of s_, or substr throws. Each advance therefore follows a match
  // or a bounds check; pos_ equal to the size is fine and matches nothing.
  bool starts(std::string_view p) const { return s_.substr(pos_).starts_with(p); }

  Result<void, std::string> skip_until(std::string_view end) {
    const size_t at = s_.find(end, pos_);
    // pos_ is still at the start of the construct here, so the error's byte offset shows where it
    // opened.
    if (at == std::string_view::npos) return fail("unterminated construct");
    pos_ = at + end.size();
    return {};
  }

  // Whitespace, the declaration, processing instructions and comments.
  Result<void, std::string> skip_misc() {
    for (;;) {
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
      if (starts("<?")) {
        KORVEL_TRY(skip_until("?>"));
      } else if (starts("<!--")) {
        KORVEL_TRY(skip_until("-->"));
      } else if (starts("<!")) {
        return fail("DOCTYPE and declarations are not accepted");
      } else {
        return {};
      }
    }
  }

  Result<std::string_view, std::string> name() {
    const size_t start = pos_;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    if (pos_ == start) return fail("expected a name");
    return s_.substr(start, pos_ - start);
  }

  static std::string local(std::string_view qname) {
    // "s3:Key" gives "Key", so lookups work whatever prefix the service chose.
    const size_t colon = qname.rfind(':');
    return std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
  }

  Result<void, std::string> attributes(bool& self_closing) {
    for (;;) {
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
      if (pos_ >= s_.size()) return fail("unterminated start tag");
      if (s_[pos_] == '>') {
        ++pos_;
        self_closing = false;
        return {};
      }
      if (starts("/>")) {
        pos_ += 2;
        self_closing = true;
        return {};
      }
      // The name is checked and dropped. The value is skipped up to its matching quote, so a ">"
      // or "/>" inside it does not end the tag, and entities in it are not resolved.
      KORVEL_TRY(name());
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail("expected '=' in an attribute");
      ++pos_;
      while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("expected a quoted attribute value");
      const char quote = s_[pos_++];
      const size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return fail("unterminated attribute value");
      pos_ = end + 1;
    }
  }

  Result<void, std::string> reference(std::string& out) {
    const size_t semi = s_.find(';', pos_);
    // The search for ";" may run far past a stray "&", so the distance is capped: at most 11
    // characters may stand between the two. The longest code point in hex, "#x10FFFF", takes 8.
    if (semi == std::string_view::npos || semi - pos_ > 12) return fail("malformed entity reference");
    const std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
    if (ref == "amp") out.push_back('&');
    else if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return fail("malformed character reference");
      uint32_t cp = 0;
      for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) return fail("malformed character reference");
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        // Checking after each digit also prevents wrap-around: the value before a step is at most
        // 0x10FFFF, and 16 times that plus 15 fits in 32 bits. For "#x41" the steps give 4, then
        // 65, "A".
        if (cp > 0x10FFFF) return fail("character reference out of range");
      }
      // Surrogates are not characters and have no valid UTF-8 form; zero is not allowed in XML.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("character reference out of range");
      append_utf8(out, cp);
    } else {
      return fail("unknown entity");
    }
    pos_ = semi + 1;
    return {};
  }

  Result<void, std::string> element(XmlElement& e, size_t depth) {
    // The root has depth 1, so max_depth counts levels including the root. The check comes before
    // any recursion and so bounds the use of the stack.
    if (depth > limits_.max_depth) return fail("elements nested too deeply");
    if (++elements_ > limits_.max_elements) return fail("too many elements");
    ++pos_;  // '<'
    // A view into the input, kept with its prefix: the end tag must repeat the full name, although
    // e.name holds only the local part.
    const std::string_view qname = KORVEL_TRY(name());
    e.name = local(qname);
    bool self_closing = false;
    KORVEL_TRY(attributes(self_closing));
    if (self_closing) return {};
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated element <" + e.name + ">");
      const char c = s_[pos_];
      if (c == '&') {
        KORVEL_TRY(reference(e.text));
      } else if (c != '<') {
        // Text before, between and after child elements runs together in e.text, blanks included,
        // so an indented container holds its line breaks as text.
        e.text.push_back(c);
        ++pos_;
      } else if (starts("</")) {
        pos_ += 2;
        const std::string_view end_name = KORVEL_TRY(name());
        if (end_name != qname) return fail("mismatched end tag");
        while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
        if (pos_ >= s_.size() || s_[pos_] != '>') return fail("unterminated end tag");
        ++pos_;
        return {};
      } else if (starts("<![CDATA[")) {
        // Skips the 9 characters of the opening mark. The content is copied raw, so an "&" in it
        // stays as it is. This branch must come before the general "<!" test, which would refuse
        // it.
        const size_t start = pos_ + 9;
        const size_t end = s_.find("]]>", start);
        if (end == std::string_view::npos) return fail("unterminated CDATA section");
        e.text.append(s_.substr(start, end - start));
        pos_ = end + 3;
      } else if (starts("<!--")) {
        KORVEL_TRY(skip_until("-->"));
      } else if (starts("<?")) {
        KORVEL_TRY(skip_until("?>"));
      } else if (starts("<!")) {
        return fail("declarations are not accepted inside elements");
      } else {
        e.children.emplace_back();
        // The reference to the new child stays valid during the call, because the recursion grows
        // only the child's own list and this one grows again only after the return.
        KORVEL_TRY(element(e.children.back(), depth + 1));
      }
    }
  }

  std::string_view s_;
  XmlLimits limits_;
  size_t pos_ = 0;
  size_t elements_ = 0;
};

}  // namespace

const XmlElement* XmlElement::child(std::string_view child_name) const {
  for (const auto& c : children)
    if (c.name == child_name) return &c;
  return nullptr;
}

std::string XmlElement::child_text(std::string_view child_name) const {
  const XmlElement* c = child(child_name);
  // A missing child and an empty one look alike here; callers that must tell them apart use child.
  return c ? c->text : std::string();
}

std::vector<const XmlElement*> XmlElement::children_named(std::string_view child_name) const {
  std::vector<const XmlElement*> out;
  for (const auto& c : children)
    if (c.name == child_name) out.push_back(&c);
  return out;
}

Result<XmlElement, std::string> parse_xml(std::string_view document, XmlLimits limits) {
  return Parser(document, limits).document();
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the input, so the "&" of an escape just written is not escaped again. The five
    // names are those that the parser's reference method resolves, so escaped text reads back
    // unchanged.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace korvel::cloud
