/*
 * Reduces note names and link targets to normalised keys and hashes keys to node ids.
 * link_target_key cuts a target down to its last path part and hands it to normalize_note_key,
 * which lower-cases through append_lower. Text is read one decoded character at a time, so
 * multi-byte whitespace and letters are handled whole.
 */
#include "korvel/markdown/keys.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "korvel/core/blake3.h"
#include "korvel/core/utf8.h"

namespace korvel::parse {

namespace {

// Full lower-case mapping of one character, without context: one character
// at a time so that no rule such as the final sigma can apply.
void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    return;
  }
  // One character takes at most two UTF-16 units, and three mapped ones at most six, so dst has
  // room.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
  // SpecialCasing maps one character to at most three.
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  // If the mapping fails, the character goes into the key unchanged.
  if (U_FAILURE(status) || n > 8) {
    utf8::append(out, cp);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(dst, i, n, c);
    utf8::append(out, static_cast<char32_t>(c));
  }
}

}  // namespace

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto d = utf8::decode(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.len;
  }
  // Scanning forward keeps multi-byte characters whole.
  size_t end = begin, pos = begin;
  while (pos < text.size()) {
    auto d = utf8::decode(text, pos);
    pos += d.len;
    if (!is_white_space(d.cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string normalize_note_key(std::string_view name) {
  const std::string_view text = trim_white_space(name);
  std::string out;
  out.reserve(text.size());
  bool after_separator = false;
  for (size_t pos = 0; pos < text.size();) {
    auto d = utf8::decode(text, pos);
    pos += d.len;
    if (d.cp == '-' || d.cp == '_' || is_white_space(d.cp)) {
      // A separator is written only after some text and once per run, so "--A _b-" reaches the end
      // as "a-b-" and loses its last "-" below.
      if (!out.empty() && !after_separator) {
        out += '-';
        after_separator = true;
      }
      continue;
    }
    append_lower(out, d.cp);
    after_separator = false;
  }
  if (after_separator) out.pop_back();
  return out;
}

std::optional<std::string> link_target_key(std::string_view target) {
  // The alias and heading go before the slash search, so a "/" inside them is not taken for a
  // path: "dir/My Note#A/B|x" gives "my-note".
  target = target.substr(0, target.find('|'));
  target = target.substr(0, target.find('#'));
  target = trim_white_space(target);
  if (target.empty()) return std::nullopt;
  if (size_t slash = target.rfind('/'); slash != std::string_view::npos)
    target.remove_prefix(slash + 1);
  std::string key = normalize_note_key(target);
  if (key.empty()) return std::nullopt;
  return key;
}

// Hashes the bytes as given, so the key must already be normalised for equal names to share an id.
NodeId note_id(std::string_view key) {
  return NodeId::from_bytes(blake3::hash(key).data());
}

}  // namespace korvel::parse
