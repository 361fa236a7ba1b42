// JsonValue: a parsed JSON value of any shape, kept when a record cannot be
// read in one pass (an internally tagged record whose tag may come last, a
// payload met before the tag that gives its type). Objects keep their
// members in order, repeated keys included; numbers keep the reader's
// classification (U64, I64, F64). Answers of outside services are read as
// values too, under a value budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/core/json_error.h"
#include "korvel/core/json_reader.h"
#include "korvel/core/result.h"

namespace korvel::json {

struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }

  // Reads one value at the reader's position, spending its nesting budget.
  static Result<JsonValue, JsonError> read(JsonReader& reader);
  // As read(); every value, arrays and objects as well as what they hold,
  // spends one unit of `value_budget`, and "too many values" stops the read
  // when none is left. A value takes some 40 bytes and its text as little
  // as two, so the budget bounds the tree a document from outside grows.
  static Result<JsonValue, JsonError> read(JsonReader& reader, size_t& value_budget);

  // The member so named, the last one when the key repeats; nullptr when
  // absent or when this is no object.
  const JsonValue* find(std::string_view key) const;
  // The elements of an array; empty for any other kind.
  std::span<const JsonValue> items() const;
  // A string's text or an integer's decimal digits; nullopt for any other
  // kind. Services write 64-bit integers as strings, their emulators not
  // always.
  std::optional<std::string> text() const;
  // The text of the member so named, as above.
  std::optional<std::string> member_text(std::string_view key) const;
  // Compact text that reads back to the same value; a non-finite float
  // becomes null.
  void write(std::string& out) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  static Result<JsonValue, JsonError> read_counted(JsonReader& reader, size_t* value_budget);
};

// A whole document of one value of at most `max_values` values (see
// JsonValue::read); only whitespace may follow it.
Result<JsonValue, JsonError> value_from_slice(std::string_view input, size_t max_values);

// Reads a kept value with `read(reader)` as the document reader would have
// read it in place. Positions inside the kept value mean nothing to the
// document, so an error comes back unplaced: the enclosing array or object
// reader places it where it stops.
template <class F>
auto read_buffered(const JsonValue& value, F&& read)
    -> decltype(read(std::declval<JsonReader&>())) {
  std::string text;
  value.write(text);
  JsonReader reader(text, JsonReader::Source::Buffered);
  auto r = read(reader);
  if (!r) return unexpected(custom_error(std::move(r.error().message)));
  return r;
}

}  // namespace korvel::json
