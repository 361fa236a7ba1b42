/*
 * Renders text as a quoted, escaped string for debug output. append_debug_quoted() makes one pass:
 * printable ASCII is copied at once, and any other byte goes through the UTF-8 decoder, which
 * leads to a hex byte escape, a short escape, a code point escape or a plain copy. needs_escape()
 * settles the last two from ICU's character data.
 */
#include "korvel/core/debug_text.h"

#include <unicode/uchar.h>

#include "korvel/core/utf8.h"

namespace korvel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needs_escape(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

void append_escaped(std::string& out, char32_t c) {
  out += "\\u{";
  // Skips leading zero nibbles but stops at shift 0, so one digit remains: U+200B starts at shift
  // 12.
  int shift = 28;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  out += '}';
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t pos = 0; pos < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    const size_t start = pos;
    const utf8::Decoded d = utf8::decode(s, pos);
    if (!d.well_formed) {
      // Each stray byte shows on its own, so the text's bytes can be read back.
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++pos;
      continue;
    }
    pos += d.len;
    const char32_t c = d.cp;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_escape(c)) {
          append_escaped(out, c);
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  out += '"';
}

}  // namespace korvel
