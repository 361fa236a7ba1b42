// JsonReader: the one pull tokenizer of the engine's JSON documents (tagged
// property values, write records, catalog records). It reads bytes, requires
// every string to be valid UTF-8, spends a nesting budget of 128 on arrays
// and objects, and words each fault with the line and column where it was
// found (" at line {} column {}").
//
// Errors built by the value and record readers themselves (a missing field,
// a wrong length, ...) start without a position; the innermost array or
// object being read settles them at the place where it stops, and the
// whole-document helpers locate whatever is still unplaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/json_error.h"
#include "korvel/core/result.h"

namespace korvel::json {

// A number as the reader classifies it: a non-negative integer up to
// 18446744073709551615 is U64, a negative integer down to
// -9223372036854775808 is I64, anything else (fraction, exponent, larger
// magnitude, "-0") is the nearest F64.
struct Number {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  double to_f64() const;
  // Integers convert straight to the nearest float, floats through double.
  float to_f32() const;
};

// What the reader met where something else was expected: the first place of
// "invalid type: {}, expected {}" and "invalid value: {}, expected {}".
struct Unexpected {
  enum class Kind : uint8_t { Bool, Unsigned, Signed, Float, Str, Null, Seq, Map, UnitVariant };
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;

  static Unexpected of(const Number& n);
  static Unexpected unsigned_int(uint64_t v) { return {Kind::Unsigned, false, v, 0, 0, {}}; }
  static Unexpected signed_int(int64_t v) { return {Kind::Signed, false, 0, v, 0, {}}; }
  static Unexpected of_kind(Kind k) { return {k, false, 0, 0, 0, {}}; }

  // integer `5`, floating point `1.5`, string "a", boolean `true`, null,
  // sequence, map, unit variant.
  std::string describe() const;
};

// Messages of the value and record readers, without a position.
JsonError custom_error(std::string message);
JsonError invalid_type_error(const Unexpected& met, std::string_view expected);
JsonError invalid_value_error(const Unexpected& met, std::string_view expected);
JsonError invalid_length_error(size_t length, std::string_view expected);
JsonError missing_field_error(std::string_view field);
JsonError duplicate_field_error(std::string_view field);
JsonError unknown_field_error(std::string_view field, std::span<const std::string_view> expected);
JsonError unknown_variant_error(std::string_view variant,
                                std::span<const std::string_view> expected);
inline bool is_located(const JsonError& e) { return e.line != 0; }

// Where a flat array of numbers written without whitespace ends: `text`
// starts just after the array's '[', and the answer counts the bytes up to
// and including its ']'. Zero for anything else (another kind of element,
// whitespace, a syntax fault, no ']'); the caller then reads the array
// element by element, which accepts or words it as before. It accepts
// exactly the arrays of that shape that the element-by-element read does,
// checking 64 bytes a step, so that skipping stored embeddings costs little
// more than reading their bytes.
size_t plain_number_array_end(std::span<const uint8_t> text);

class JsonReader {
 public:
  static constexpr uint32_t kDepthBudget = 128;

  // A buffered reader re-reads a value that an enclosing reader already
  // parsed into a JsonValue; fixed-length arrays with extra elements then
  // fail by length instead of as trailing characters.
  enum class Source : uint8_t { Document, Buffered };

  explicit JsonReader(std::string_view input, Source source = Source::Document)
      : p_(reinterpret_cast<const uint8_t*>(input.data())), len_(input.size()), source_(source) {}
  explicit JsonReader(std::span<const uint8_t> input, Source source = Source::Document)
      : p_(input.data()), len_(input.size()), source_(source) {}

  // Skips whitespace (space, tab, line feed, carriage return) and returns the
  // next byte, or -1 at the end of the input. Inline: every token starts
  // with one.
  int peek() {
    while (pos_ < len_) {
      const uint8_t c = p_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }
  size_t offset() const { return pos_; }
  bool buffered() const { return source_ == Source::Buffered; }

  // ---- tokens; each expects peek() to have shown the token's first byte.
  // A string ('"'), decoded and appended to `out`.
  Result<void, JsonError> read_string_into(std::string& out);
  // A string ('"'), as a view of the input when it has no escapes, else of
  // the decoded text in `scratch`.
  Result<std::string_view, JsonError> read_key(std::string& scratch);
  // A number ('-' or a digit).
  Result<Number, JsonError> read_number();
  // null, true or false (the first byte 'n', 't' or 'f').
  Result<void, JsonError> read_null();
  Result<bool, JsonError> read_true_or_false();

  // ---- typed values: the value at the next position, or the reader's
  // invalid-type / invalid-value message with `expected`.
  Result<uint64_t, JsonError> read_uint(uint64_t max, std::string_view expected);
  Result<int64_t, JsonError> read_int(int64_t min, int64_t max, std::string_view expected);
  Result<uint64_t, JsonError> read_u64() { return read_uint(UINT64_MAX, "u64"); }
  Result<uint32_t, JsonError> read_u32();
  Result<uint8_t, JsonError> read_u8();
  Result<int64_t, JsonError> read_i64() { return read_int(INT64_MIN, INT64_MAX, "i64"); }
  Result<int32_t, JsonError> read_i32();
  Result<int8_t, JsonError> read_i8();
  // Any number (never null); an integer converts to the nearest value.
  Result<double, JsonError> read_f64(std::string_view expected = "f64");
  Result<float, JsonError> read_f32(std::string_view expected = "f32");
  Result<bool, JsonError> read_bool();
  Result<std::string, JsonError> read_string(std::string_view expected = "a string");
  // Consumes a null and returns true; returns false at anything else.
  Result<bool, JsonError> take_null();

  // ---- an array of unsigned integers no greater than `max` (sketch
  // registers, counts), read in one tight loop and appended to `out`.
  // False, with nothing consumed and `out` unchanged, when the next value
  // is not such an array in plain form (a float, a sign, a leading zero, a
  // value above `max`, any fault): the caller then reads it element by
  // element, which accepts or words it as before.
  template <class T>
  bool read_uint_array_fast(uint64_t max, std::vector<T>& out);
  // ---- an array of numbers in plain form (plain_number_array_end), passed
  // over in one step. False, with nothing consumed, for anything else: the
  // caller then reads it element by element, which accepts or words it as
  // before.
  bool skip_plain_number_array();

  // ---- arrays and objects. begin_* expect peek() to have shown '[' / '{';
  // they spend one unit of the nesting budget and end_* give it back.
  Result<void, JsonError> begin_array();
  // Whether another element follows; `first` starts true.
  Result<bool, JsonError> next_element(bool& first);
  Result<void, JsonError> end_array();
  // The end of an array read as `consumed` fixed places (a tuple or a
  // positional record): more elements are trailing characters.
  Result<void, JsonError> end_fixed_array(size_t consumed);

  Result<void, JsonError> begin_object();
  // Whether another member follows (its key is next); `first` starts true.
  Result<bool, JsonError> next_member(bool& first);
  Result<void, JsonError> read_colon();
  Result<void, JsonError> end_object();

  // Reads past one value of any kind, checking its syntax and depth.
  Result<void, JsonError> skip_value();
  // The end of a whole document: only whitespace may follow.
  Result<void, JsonError> finish();

  // ---- errors
  // At the last byte read (column 0 before the first byte of a line).
  JsonError error_here(std::string message) const;
  // At the next byte, or at the end of the input.
  JsonError error_peek(std::string message) const;
  // Gives an unplaced error the current position; placed ones pass.
  JsonError locate(JsonError e) const;
  // An error that stops the reading of an array (closer ']') or object
  // (closer '}'): an unplaced one is placed after the closer when only
  // whitespace stands before it, else at the current position.
  JsonError settle(JsonError e, char closer);
  // "invalid type: {what is next}, expected {expected}". Reads the
  // offending scalar to describe it (brackets stay unread); at the end of
  // the input the message is "EOF while parsing a value" instead, and a
  // byte that starts no value gives "expected value".
  JsonError invalid_type(std::string_view expected);

  // Array and object loops with the settling done: `element(reader)` reads
  // one element; `member(reader, key)` reads the colon and the value;
  // `after_members()` runs after the last member, before the closing brace
  // (the place for "missing field" checks).
  template <class F>
  Result<void, JsonError> read_array(std::string_view expected, F&& element);
  template <class F, class G = Result<void, JsonError> (*)()>
  Result<void, JsonError> read_object(std::string_view expected, F&& member,
                                      G&& after_members = nothing_after);

 private:
  Result<void, JsonError> enter();
  Result<void, JsonError> scan_string(std::string* out, std::string_view* view);
  Result<void, JsonError> scan_escape(std::string* out);
  Result<uint32_t, JsonError> scan_hex4();
  Result<void, JsonError> scan_number(Number* out);
  // The syntax check of scan_number without building the value.
  Result<void, JsonError> skip_number();
  Result<void, JsonError> scan_ident(const char* rest);
  JsonError error_at(size_t offset, std::string message) const;
  static Result<void, JsonError> nothing_after() { return {}; }

  const uint8_t* p_;
  size_t len_;
  size_t pos_ = 0;
  uint32_t remaining_depth_ = kDepthBudget;
  Source source_;
};

template <class T>
bool JsonReader::read_uint_array_fast(uint64_t max, std::vector<T>& out) {
  if (peek() != '[' || remaining_depth_ <= 1) return false;
  const size_t kept = out.size();
  size_t i = pos_ + 1;
  const auto space = [&] {
    while (i < len_ && (p_[i] == ' ' || p_[i] == '\n' || p_[i] == '\t' || p_[i] == '\r')) ++i;
  };
  const auto digit = [&](size_t at) { return at < len_ && p_[at] >= '0' && p_[at] <= '9'; };
  space();
  if (i < len_ && p_[i] == ']') {
    pos_ = i + 1;
    return true;
  }
  for (;;) {
    space();
    if (!digit(i)) break;
    uint64_t v = p_[i++] - '0';
    if (v == 0) {
      if (digit(i)) break;
    } else {
      bool overflow = false;
      while (digit(i)) {
        const uint64_t d = p_[i++] - '0';
        if (v > (UINT64_MAX - d) / 10) {
          overflow = true;
          break;
        }
        v = v * 10 + d;
      }
      if (overflow) break;
    }
    if (i < len_ && (p_[i] == '.' || p_[i] == 'e' || p_[i] == 'E')) break;
    if (v > max) break;
    out.push_back(static_cast<T>(v));
    space();
    if (i >= len_) break;
    if (p_[i] == ',') {
      ++i;
      continue;
    }
    if (p_[i] == ']') {
      pos_ = i + 1;
      return true;
    }
    break;
  }
  out.resize(kept);
  return false;
}

template <class F>
Result<void, JsonError> JsonReader::read_array(std::string_view expected, F&& element) {
  if (peek() != '[') return unexpected(invalid_type(expected));
  if (auto r = begin_array(); !r) return r;
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    auto r = element(*this);
    if (!r) return unexpected(settle(std::move(r.error()), ']'));
  }
  return end_array();
}

template <class F, class G>
Result<void, JsonError> JsonReader::read_object(std::string_view expected, F&& member,
                                                G&& after_members) {
  if (peek() != '{') return unexpected(invalid_type(expected));
  if (auto r = begin_object(); !r) return r;
  bool first = true;
  std::string scratch;
  for (;;) {
    auto more = next_member(first);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = read_key(scratch);
    if (!key) return unexpected(std::move(key.error()));
    auto r = member(*this, *key);
    if (!r) return unexpected(settle(std::move(r.error()), '}'));
  }
  if (auto r = after_members(); !r) return unexpected(settle(std::move(r.error()), '}'));
  return end_object();
}

}  // namespace korvel::json
