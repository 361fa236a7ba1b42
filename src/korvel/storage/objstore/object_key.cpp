/*
 * Tests an object key for whole-key faults first, then part by part, and words the first fault
 * found as a message that quotes the key.
 */
#include "korvel/storage/objstore/object_key.h"

#include "korvel/core/debug_text.h"

namespace korvel {

namespace {

std::string refuse(std::string_view key, std::string_view why) {
  std::string s = "invalid object key ";
  append_debug_quoted(s, key);
  s += ": ";
  s += why;
  return s;
}

}  // namespace

std::optional<std::string> object_key_fault(std::string_view key, bool allow_empty) {
  if (key.empty()) {
    if (allow_empty) return std::nullopt;
    return refuse(key, "empty key");
  }
  if (key.find('\0') != std::string_view::npos) return refuse(key, "NUL byte");
  if (key.front() == '/') return refuse(key, "absolute key");
  size_t pos = 0;
  // `<=` gives a trailing slash its own turn: for "a/" pos reaches 2, the part there is empty and
  // the key is refused.
  while (pos <= key.size()) {
    size_t slash = key.find('/', pos);
    if (slash == std::string_view::npos) slash = key.size();
    std::string_view part = key.substr(pos, slash - pos);
    if (part.empty()) return refuse(key, "empty part");
    if (part == "." || part == "..") return refuse(key, "relative part");
    pos = slash + 1;
  }
  return std::nullopt;
}

}  // namespace korvel
