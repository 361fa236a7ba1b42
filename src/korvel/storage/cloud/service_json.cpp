/*
 * Turns JSON text into a tree of JsonValue nodes, looks members up in that tree and quotes text
 * for JSON output. parse_json runs a one-use Parser whose value() calls itself for nested objects
 * and arrays, while string(), number() and literal() read the leaves. They share one byte position
 * that only moves forward, and the first failure ends the parse with that position in its message.
 * Text is copied out of the input, so the tree does not depend on the document's memory.
 */
#include "korvel/storage/cloud/service_json.h"

#include <cstdint>

#include "korvel/storage/cloud/ascii_text.h"

namespace korvel::cloud {
namespace {

class Parser {
 public:
  Parser(std::string_view s, JsonLimits limits) : s_(s), limits_(limits) {}

  // Exactly one value may fill the input: whitespace after it is skipped and anything else fails,
  // so {} x stops at byte 3.
  Result<JsonValue, std::string> document() {
    JsonValue v;
    KORVEL_TRY(value(v, 1));
    skip_ws();
    if (pos_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  unexpected<std::string> fail(std::string what) const {
    return unexpected("malformed JSON at byte " + std::to_string(pos_) + ": " + what);
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Moves the position only on a match, so value() can try one word after another from the same
  // byte.
  bool literal(std::string_view word) {
    if (s_.substr(pos_).starts_with(word)) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // Consumes the digits only once all four are valid, so a failure reports where they start. 00e9
  // gives 14 * 16 + 9 = 233.
  Result<uint32_t, std::string> hex4() {
    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return fail("bad \\u escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    pos_ += 4;
    return v;
  }

  Result<std::string, std::string> string() {
    ++pos_;  // '"'
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return fail("unterminated escape");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = KORVEL_TRY(hex4());
          // A high surrogate needs an escaped low one right after it, and the two make one code
          // point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return fail("unpaired surrogate");
            const uint32_t lo = KORVEL_TRY(hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("unpaired surrogate");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  Result<void, std::string> number(JsonValue& v) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    size_t digits = 0;
    while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.' || s_[pos_] == 'e' ||
                                s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-')) {
      if (s_[pos_] >= '0' && s_[pos_] <= '9') ++digits;
      ++pos_;
    }
    // Bytes that start no JSON value end up here too, since value() tries a number last; hence the
    // general wording.
    if (digits == 0) return fail("expected a value");
    v.type = JsonValue::Type::Number;
    v.text = std::string(s_.substr(start, pos_ - start));
    return {};
  }

  Result<void, std::string> value(JsonValue& v, size_t depth) {
    // Bounds the recursion, and with it the stack. The root is depth 1, so with max_depth 2 [[]]
    // parses and [[1]] fails.
    if (depth > limits_.max_depth) return fail("nested too deeply");
    // Containers count as well as leaves, keys do not: {"a":[1,2]} uses 4.
    if (++values_ > limits_.max_values) return fail("too many values");
    skip_ws();
    if (pos_ >= s_.size()) return fail("expected a value");
    const char c = s_[pos_];
    if (c == '{') {
      v.type = JsonValue::Type::Object;
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      for (;;) {
        skip_ws();
        if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
        std::string key = KORVEL_TRY(string());
        skip_ws();
        if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
        ++pos_;
        // Added first so that the value is parsed in place. The reference stays valid because the
        // nested call grows that value's own vectors, not this one.
        v.members.emplace_back(std::move(key), JsonValue{});
        KORVEL_TRY(value(v.members.back().second, depth + 1));
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return {};
        }
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v.type = JsonValue::Type::Array;
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      for (;;) {
        // After a comma this expects another value, so [1,] fails on the bracket.
        v.items.emplace_back();
        KORVEL_TRY(value(v.items.back(), depth + 1));
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return {};
        }
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v.type = JsonValue::Type::String;
      v.text = KORVEL_TRY(string());
      return {};
    }
    if (literal("true")) {
      v.type = JsonValue::Type::Bool;
      v.boolean = true;
      return {};
    }
    if (literal("false")) {
      v.type = JsonValue::Type::Bool;
      return {};
    }
    // Relies on v arriving fresh, when its type is already Null.
    if (literal("null")) return {};
    return number(v);
  }

  std::string_view s_;
  JsonLimits limits_;
  size_t pos_ = 0;
  size_t values_ = 0;
};

}  // namespace

// Scans to the end instead of stopping at a match, which is what lets the last duplicate win. The
// pointer refers into members and lasts only while that vector is unchanged.
const JsonValue* JsonValue::get(std::string_view key) const {
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) found = &v;
  return found;
}

std::optional<std::string> JsonValue::get_text(std::string_view key) const {
  const JsonValue* v = get(key);
  // A boolean, null or container gives nullopt just as a missing member does.
  if (v == nullptr || (v->type != Type::String && v->type != Type::Number)) return std::nullopt;
  return v->text;
}

Result<JsonValue, std::string> parse_json(std::string_view document, JsonLimits limits) {
  return Parser(document, limits).document();
}

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are copied as they are and not taken for control
  // characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace korvel::cloud
