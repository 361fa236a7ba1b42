// JsonValue: a parsed JSON value of any shape, kept when a record cannot be
// read in one pass (an internally tagged record whose tag may come last, a
// payload met before the tag that gives its type). Objects keep their
// members in order, repeated keys included; numbers keep the reader's
// classification (U64, I64, F64).
#pragma once

#include <cstdint>
#include <string>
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
  // Compact text that reads back to the same value; a non-finite float
  // becomes null.
  void write(std::string& out) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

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
