// Field codecs shared by the catalog records: UUIDs and UTC date-times as
// text, enumerations written as their spelling, and the whole-document
// reading rule. Every catalog record is a field table of the one JSON
// record framework (core/json_record.h); this file adds what the catalog
// needs on top of it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "korvel/core/json_error.h"
#include "korvel/core/json_reader.h"
#include "korvel/core/json_record.h"
#include "korvel/core/json_writer.h"
#include "korvel/core/result.h"
#include "korvel/core/rfc3339.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/manifest/catalog_json.h"

namespace korvel::json {

// "key":"<36 lower-case hyphenated characters>".
void write_uuid_field(std::string& out, std::string_view key, const Uuid& id);
// Any UUID text form; not a string: invalid type, expected "a formatted
// UUID string"; a bad text: "UUID parsing failed: {reason}".
Result<Uuid, JsonError> read_uuid(JsonReader& r);

// "key":"<RFC 3339 in UTC>" with a fraction of 0, 3, 6 or 9 digits.
void write_datetime_field(std::string& out, std::string_view key, const UtcInstant& t);
// Relaxed RFC 3339, converted to UTC; a bad text fails with the parser's
// reason.
Result<UtcInstant, JsonError> read_datetime(JsonReader& r);

struct UuidCodec {
  static Result<void, JsonError> read(JsonReader& r, Uuid& v);
  static void write(std::string& out, const Uuid& v);
};

struct DateTimeCodec {
  static Result<void, JsonError> read(JsonReader& r, UtcInstant& v);
  static void write(std::string& out, const UtcInstant& v);
};

// An enumeration stored as its spelling: S::names[i] spells value i and
// S::expecting names the type in invalid-type messages. Read from a JSON
// string or from a one-key object {"spelling":null}.
template <class E, class S>
struct EnumCodec {
  static Result<void, JsonError> read(JsonReader& r, E& v) {
    auto i = read_unit_variant(r, S::names, S::expecting);
    if (!i) return unexpected(std::move(i.error()));
    v = static_cast<E>(*i);
    return {};
  }
  static void write(std::string& out, E v) { append_string(out, S::names[static_cast<size_t>(v)]); }
};

// Declares json::Codec<Type> for a catalog record whose field table lives in
// its own .cpp; KORVEL_CATALOG_RECORD_CODEC defines it there from the table.
#define KORVEL_DECLARE_CATALOG_CODEC(Type)                                 \
  template <>                                                              \
  struct Codec<Type> {                                                     \
    static Result<void, JsonError> read(JsonReader& r, Type& v);           \
    static void write(std::string& out, const Type& v);                    \
  };
#define KORVEL_CATALOG_RECORD_CODEC(Type, spec)                             \
  Result<void, JsonError> Codec<Type>::read(JsonReader& r, Type& v) {       \
    return read_record_into(r, v, spec);                                    \
  }                                                                         \
  void Codec<Type>::write(std::string& out, const Type& v) { write_record(out, v, spec); }

// Reads a whole catalog document with `read(reader)`: one value, then only
// whitespace; every error carries its line and column.
template <class F>
auto read_document(std::string_view input, F&& read) -> decltype(read(std::declval<JsonReader&>())) {
  JsonReader r(input);
  if (r.peek() == -1) return unexpected(r.error_peek("EOF while parsing a value"));
  auto v = read(r);
  if (!v) return unexpected(r.locate(std::move(v.error())));
  if (auto e = r.finish(); !e) return unexpected(std::move(e.error()));
  return v;
}

}  // namespace korvel::json
