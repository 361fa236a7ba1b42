// Compact literals for the tables of the value tests: null, true, false,
// integers, floats (1.5, -0.0, 1e300, nan, inf, -inf), 'texts' (with \',
// \\, \n, \t and \u{hex} escapes), [lists], {maps: with, bare: keys},
// date(N), datetime(N), bytes(1, 2), vec(0.5, 1), vec8(scale; codes...),
// and $fixtures named by the test. A table line then reads like a query.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "korvel/core/utf8.h"
#include "korvel/query/value.h"

namespace korvel::testing {

using Fixtures = std::map<std::string, RuntimeValue, std::less<>>;

// Recursive-descent parser over s_, the text not yet read: every method consumes from the front,
// so a nested list or map is simply value() calling itself. Malformed input is reported as a test
// failure, not by a return code.
class Notation {
 public:
  // Neither argument is copied, so the characters behind text and the fixture map must outlive the
  // parser.
  Notation(std::string_view text, const Fixtures& fixtures) : s_(text), fixtures_(fixtures) {}

  // The comma-separated values of the whole text.
  RuntimeList values() {
    RuntimeList out;
    skip();
    // Empty text gives an empty list. A trailing comma passes too: after "1," the separator is
    // consumed, nothing remains and the loop ends.
    while (!s_.empty()) {
      out.push_back(value());
      skip();
      if (!s_.empty()) expect(',');
    }
    return out;
  }

 private:
  void skip() {
    while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
  }
  // On a mismatch the rest of the text is dropped. ADD_FAILURE does not stop the test, so emptying
  // s_ is what ends the callers' loops after the first error.
  void expect(char c) {
    skip();
    if (s_.empty() || s_.front() != c) {
      ADD_FAILURE() << "notation: expected '" << c << "' at: " << s_;
      s_ = {};
      return;
    }
    s_.remove_prefix(1);
  }
  // Matches a bare prefix with no word boundary, which suits the punctuation it is called with.
  // Leading spaces are consumed even when the answer is false.
  bool take(std::string_view word) {
    skip();
    if (!s_.starts_with(word)) return false;
    s_.remove_prefix(word.size());
    return true;
  }
  // Returns an empty string, without a failure, when the next character is not a letter, digit or
  // underscore; the caller's following expect() then reports it.
  std::string word() {
    skip();
    size_t n = 0;
    while (n < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[n])) || s_[n] == '_')) ++n;
    std::string w(s_.substr(0, n));
    s_.remove_prefix(n);
    return w;
  }

  RuntimeValue value() {
    skip();
    if (s_.empty()) {
      ADD_FAILURE() << "notation: value expected";
      return RuntimeValue();
    }
    const char c = s_.front();
    if (c == '\'') return text();
    if (c == '[') {
      s_.remove_prefix(1);
      RuntimeList items;
      skip();
      if (take("]")) return RuntimeValue(std::move(items));
      do items.push_back(value());
      while (take(","));
      expect(']');
      return RuntimeValue(std::move(items));
    }
    if (c == '{') {
      s_.remove_prefix(1);
      RuntimeMap map;
      if (take("}")) return RuntimeValue(std::move(map));
      do {
        skip();
        // A quoted key may hold spaces and escapes. The string is copied out of the temporary from
        // text() before that dies.
        std::string key = s_.front() == '\'' ? *text().get_if<std::string>() : word();
        expect(':');
        // A repeated key keeps its last value: {a: 1, a: 2} gives a = 2.
        map.insert_or_assign(std::move(key), value());
      } while (take(","));
      expect('}');
      return RuntimeValue(std::move(map));
    }
    if (c == '$') {
      s_.remove_prefix(1);
      std::string name = word();
      auto it = fixtures_.find(name);
      if (it == fixtures_.end()) {
        ADD_FAILURE() << "notation: no fixture $" << name;
        return RuntimeValue();
      }
      return it->second;
    }
    // The sign brings -inf here, while bare inf and nan begin with a letter and are matched as
    // words below.
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return number();
    const std::string w = word();
    if (w == "null") return RuntimeValue();
    if (w == "true") return RuntimeValue(true);
    if (w == "false") return RuntimeValue(false);
    if (w == "nan") return RuntimeValue(std::numeric_limits<double>::quiet_NaN());
    if (w == "inf") return RuntimeValue(std::numeric_limits<double>::infinity());
    // Any other word must open a call. Its name is checked only after the arguments are read, so
    // an unknown form is still consumed up to its parenthesis.
    expect('(');
    RuntimeList args;
    skip();
    if (!take(")")) {
      // Comma and semicolon are interchangeable here: vec8(0.5; 1, -2) collects the arguments 0.5,
      // 1 and -2.
      do args.push_back(value());
      while (take(",") || take(";"));
      expect(')');
    }
    const auto integer = [&](size_t i) { return *args.at(i).get_if<int64_t>(); };
    // Lets whole numbers stand among floats: in vec(0.5, 1) the second argument parses as an
    // integer and becomes 1.0.
    const auto real = [&](size_t i) {
      if (auto* d = args.at(i).get_if<double>()) return *d;
      return static_cast<double>(integer(i));
    };
    if (w == "date") return RuntimeValue(Date{static_cast<int32_t>(integer(0))});
    if (w == "datetime") return RuntimeValue(DateTime{integer(0)});
    if (w == "bytes") {
      ByteString b;
      // The cast keeps the low eight bits, so only 0 to 255 arrive unchanged.
      for (size_t i = 0; i < args.size(); ++i) b.push_back(static_cast<uint8_t>(integer(i)));
      return RuntimeValue(std::move(b));
    }
    if (w == "vec") {
      std::vector<float> f;
      for (size_t i = 0; i < args.size(); ++i) f.push_back(static_cast<float>(real(i)));
      return RuntimeValue(std::move(f));
    }
    if (w == "vec8") {
      // The first argument is the scale, so the codes start at index 1 and must fit -128 to 127 to
      // keep their value.
      VecI8 q;
      q.scale = static_cast<float>(real(0));
      for (size_t i = 1; i < args.size(); ++i) q.codes.push_back(static_cast<int8_t>(integer(i)));
      return RuntimeValue(std::move(q));
    }
    ADD_FAILURE() << "notation: unknown form " << w;
    return RuntimeValue();
  }

  RuntimeValue number() {
    size_t n = 0;
    bool is_float = false;
    while (n < s_.size() && std::string_view("+-0123456789.eEnaif").find(s_[n]) != std::string_view::npos) {
      // One such character makes the number a float: 1e16 is a float, -42 an integer. Zero needs
      // its point to keep a sign, since -0 would be the integer 0.
      if (std::string_view(".eEnaif").find(s_[n]) != std::string_view::npos) is_float = true;
      ++n;
    }
    std::string_view t = s_.substr(0, n);
    s_.remove_prefix(n);
    if (t == "-inf") return RuntimeValue(-std::numeric_limits<double>::infinity());
    // std::from_chars accepts a leading minus but not a plus.
    if (t.front() == '+') t.remove_prefix(1);
    if (is_float) {
      double d = 0;
      std::from_chars(t.data(), t.data() + t.size(), d);
      return RuntimeValue(d);
    }
    int64_t i = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), i);
    // The sign is parsed with the digits, so -9223372036854775808 fits while 9223372036854775808
    // is reported as out of range.
    if (r.ec != std::errc()) ADD_FAILURE() << "notation: bad integer " << t;
    return RuntimeValue(i);
  }

  // The caller must have seen the opening quote, which is dropped unchecked. Spaces inside are
  // kept because the loop never calls skip() between plain characters.
  RuntimeValue text() {
    s_.remove_prefix(1);
    std::string out;
    while (!s_.empty() && s_.front() != '\'') {
      char c = s_.front();
      s_.remove_prefix(1);
      // A backslash that ends the text has no escape letter to read; it is kept as is, and the
      // missing quote then fails below.
      if (c != '\\' || s_.empty()) {
        out += c;
        continue;
      }
      c = s_.front();
      s_.remove_prefix(1);
      if (c == 'n') out += '\n';
      else if (c == 't') out += '\t';
      else if (c == '0') out += '\0';
      else if (c == 'u') {
        expect('{');
        uint32_t code = 0;
        size_t n = s_.find('}');
        std::from_chars(s_.data(), s_.data() + n, code, 16);
        s_.remove_prefix(n);
        expect('}');
        utf8::append(out, code);
      } else if (c == 'x') {
        // Exactly two hex digits make one raw byte, so \xff can build a string that is not valid
        // UTF-8.
        uint32_t byte = 0;
        std::from_chars(s_.data(), s_.data() + 2, byte, 16);
        s_.remove_prefix(2);
        out += static_cast<char>(byte);
      } else {
        // Any other escaped character stands for itself, which covers \' and \\.
        out += c;
      }
    }
    expect('\'');
    return RuntimeValue(std::move(out));
  }

  std::string_view s_;
  const Fixtures& fixtures_;
};

// The default map is a temporary that lives until the caller's full expression ends, longer than
// the parser that refers to it.
inline RuntimeList values(std::string_view text, const Fixtures& fixtures = {}) {
  return Notation(text, fixtures).values();
}

// Both an empty text and "1, 2" fail here and yield null.
inline RuntimeValue value(std::string_view text, const Fixtures& fixtures = {}) {
  RuntimeList all = values(text, fixtures);
  if (all.size() != 1) {
    ADD_FAILURE() << "notation: one value expected in " << text;
    return RuntimeValue();
  }
  return std::move(all.front());
}

}  // namespace korvel::testing
