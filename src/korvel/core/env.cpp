/*
 * Turns environment text into settings and reports values that do not fit. A table pairs variable
 * names with the form of their value; check() walks it, fetches each value through a Lookup, tests
 * it with well_formed() and gathers the failures into one message, worded by expected() and made
 * printable by shown(). count() skips the Lookup and reads the process environment directly, but
 * shares parse_count() with the check, so both take the same digits.
 */
#include "korvel/core/env.h"

#include <cstdlib>
#include <utility>

#include "korvel/core/ascii_text.h"
#include "korvel/core/utf8.h"

namespace korvel::env {

namespace {

// check() reports failures in this order, and a variable left out of the table is not checked.
constexpr Variable kVariables[] = {
    {"KORVEL_CACHE_MAX_BYTES", Form::Bytes},
    {"KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES", Form::Bytes},
    {"KORVEL_SST_CACHE", Form::DigitSwitch},
    {"KORVEL_NODE_CACHE", Form::DigitSwitch},
    {"KORVEL_ADJACENCY", Form::DigitSwitch},
    {"KORVEL_SST_CACHE_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_DECODED_NODE_RG_CACHE_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_SST_METADATA_CACHE_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_EDGE_STREAM_CACHE_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_EDGE_READER_CACHE_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_BLOOM_FILTER_CACHE_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_TEXT_INDEX_CACHE_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_VECTOR_INDEX_CACHE_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_NODE_CACHE_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_ADJACENCY_BUDGET_MIB", Form::Mebibytes},
    {"KORVEL_MEMTABLE_SNAPSHOT_EVERY", Form::Count},
    {"KORVEL_MANIFEST_HISTORY", Form::Count},
    {"KORVEL_LEVEL0_COMMIT_ENTRIES", Form::Count},
    {"KORVEL_ORPHAN_GRACE_SECONDS", Form::Seconds},
    {"KORVEL_NODE_SST_ROW_GROUP_ROWS", Form::Count},
    {"KORVEL_EDGE_POINT_MAX_ENTRY_BYTES", Form::Bytes},
    {"KORVEL_EDGE_POINT_MAX_SST_BYTES", Form::Bytes},
    {"KORVEL_COMPACTION_BASE_BYTES", Form::Bytes},
    {"KORVEL_COMPACTION_LEVEL_RATIO", Form::AtLeastTwo},
    {"KORVEL_COMPACTION_MERGE_CHUNK_ROWS", Form::Count},
    {"KORVEL_VECTOR_FILTER_MAX_DISTINCT", Form::Count},
    {"KORVEL_VECTOR_FILTER_MAX_BYTES", Form::Bytes},
    {"KORVEL_VECTOR_FILTER_ID_CANDIDATE_CAP", Form::Count},
    {"KORVEL_HYBRID_TEXT_FILTER_CANDIDATE_CAP", Form::Count},
    {"KORVEL_FACTORIZE", Form::WordSwitch},
    {"KORVEL_WCOJ", Form::WordSwitch},
    {"KORVEL_PROFILE_DUMP", Form::DigitSwitch},
    {"KORVEL_SPOOL_DIR", Form::Path},
};

// Spells out the code points of Unicode's White_Space property; U+200B lacks it and is not
// trimmed.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// A value as it can be shown: printable ASCII as is, other bytes as \xNN,
// at most 64 bytes of it.
std::string shown(std::string_view value) {
  constexpr size_t kMax = 64;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The cap counts input bytes, not output: 64 unprintable bytes still give 256 characters.
  for (size_t i = 0; i < value.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (value.size() > kMax) out += "...";
  return out;
}

}  // namespace

Lookup process() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in NUL, which getenv requires, hence the copy. A variable set to
    // nothing comes back as an empty string, not as nullopt.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// The closure owns the map, so the Lookup can outlive the caller's variables; std::less<> lets
// find() take the view without building a string.
Lookup from_map(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<uint64_t> parse_count(std::string_view text) {
  // Only one sign is dropped: "++5" then fails the digit test, and "+" alone fails the empty test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins return true on wraparound. 18446744073709551615 still passes; with a final 6
    // instead, the multiplication fits but the addition overflows.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<bool> parse_word_switch(std::string_view text) {
  // Checked up front so that both loops below can advance by d.len without testing each decoded
  // character.
  if (!utf8::is_valid(text)) return std::nullopt;
  size_t begin = 0;
  while (begin < text.size()) {
    const utf8::Decoded d = utf8::decode(text, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.len;
  }
  size_t end = begin;
  // Trails the last character that is not white space, so the text is only walked forwards. For "
  // on ", begin is 1, end reaches 4 and content_end stays at 3, leaving "on". Inner blanks are
  // kept, so "o n" matches no word.
  size_t content_end = begin;
  while (end < text.size()) {
    const utf8::Decoded d = utf8::decode(text, end);
    end += d.len;
    if (!is_white_space(d.cp)) content_end = end;
  }
  const std::string v = ascii_lower(text.substr(begin, content_end - begin));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "off" || v == "no" || v == "false") return false;
  return std::nullopt;
}

// Nothing is cached, so each call sees the current value; an empty value gives nullopt just as an
// unset one does.
std::optional<uint64_t> count(std::string_view name) {
  const char* text = std::getenv(std::string(name).c_str());
  if (text == nullptr) return std::nullopt;
  return parse_count(text);
}

std::span<const Variable> variables() { return kVariables; }

bool well_formed(Form form, std::string_view text) {
  // Has to come before the parsers, which reject empty text.
  if (text.empty()) return true;
  switch (form) {
    case Form::Bytes:
    case Form::Mebibytes:
    case Form::Count:
    case Form::Seconds:
      return parse_count(text).has_value();
    case Form::AtLeastTwo: {
      const std::optional<uint64_t> n = parse_count(text);
      return n && *n >= 2;
    }
    case Form::DigitSwitch:
      // Compared exactly: "true" or " 1" is refused here though a WordSwitch takes both.
      return text == "0" || text == "1";
    case Form::WordSwitch:
      return parse_word_switch(text).has_value();
    case Form::Path:
      return true;
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new Form is not handled.
  return true;
}

std::string_view expected(Form form) {
  switch (form) {
    case Form::Bytes:
      return "expected a number of bytes (decimal digits, at most 18446744073709551615)";
    case Form::Mebibytes:
      return "expected a number of MiB (decimal digits, at most 18446744073709551615)";
    case Form::Count:
      return "expected a whole number (decimal digits, at most 18446744073709551615)";
    case Form::Seconds:
      return "expected a number of seconds (decimal digits, at most 18446744073709551615)";
    case Form::AtLeastTwo:
      return "expected a whole number of at least 2 (decimal digits)";
    case Form::DigitSwitch:
      return "expected 0 (off) or 1 (on)";
    case Form::WordSwitch:
      return "expected 1, true, yes or on (on), or 0, false, no or off (off)";
    case Form::Path:
      return "expected a path";
  }
  return "";
}

std::optional<std::string> check(const Lookup& env) {
  std::string message;
  for (const Variable& v : kVariables) {
    std::optional<std::string> text = env(v.name);
    // Unset variables pass, and a failure does not end the loop, so one run names every bad
    // variable.
    if (!text || well_formed(v.form, *text)) continue;
    if (!message.empty()) message += "; ";
    message += "bad environment variable ";
    message += v.name;
    message += "='" + shown(*text) + "': ";
    message += expected(v.form);
  }
  if (message.empty()) return std::nullopt;
  return message;
}

}  // namespace korvel::env
