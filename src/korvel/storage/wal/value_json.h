// The tagged JSON form of stored property values and property maps. Null,
// booleans, I64, finite F64 and strings are plain JSON scalars and a Vec a
// plain array of numbers; the other variants are objects with one reserved
// key: {"$bytes":[..]}, {"$i8vec":[scale,[codes]]}, {"$date":n},
// {"$datetime":n}, {"$list":[..]} and {"$map":{..}}. JSON has no number for
// a non-finite F64, so it is {"$f64":"NaN"}, {"$f64":"Infinity"} or
// {"$f64":"-Infinity"} (a NaN's sign and payload are not kept); texts
// written before that form existed never hold it, and their finite F64s
// read the same. A property map is a plain object in name order. The reader
// builds values straight from the token stream, with the JSON reader's
// nesting budget and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/core_error.h"
#include "korvel/core/json_error.h"
#include "korvel/core/json_reader.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"

namespace korvel::value_json {

// Appends compact text; cannot fail. A non-finite Vec element or VecI8
// scale would be written as null, which no reader accepts: check_storable
// refuses such values before they are staged.
void write_value(const PropertyValue& value, std::string& out);
void write_property_map(const PropertyMap& map, std::string& out);

Result<PropertyValue, JsonError> read_value(json::JsonReader& reader);
Result<PropertyMap, JsonError> read_property_map(json::JsonReader& reader);
// The map at the reader keeping only the members named in `names` (sorted,
// distinct); the others are read past with their syntax checked.
Result<PropertyMap, JsonError> read_property_map(json::JsonReader& reader,
                                                 std::span<const std::string> names);

// The map at the reader as read_property_map reads it, less its float
// vectors: a member whose value is a plain array is read past, each element
// checked to be a number (its syntax, not its range), and left out, an
// earlier member of that name with it.
Result<PropertyMap, JsonError> read_property_map_without_vectors(json::JsonReader& reader);

// True when `input` is a property map exactly as write_property_map writes
// it, of members whose names are strings of printable ASCII without
// escapes, in strictly ascending order, and whose values are null, a
// boolean, an integer of at most 18 digits or such a string: then the map
// read back and written again is `input` itself, which a copier of stored
// maps takes as it is. False says nothing.
bool is_plain_written_map(std::string_view input);

// Whole documents: only whitespace may follow the value.
Result<PropertyMap, JsonError> property_map_from_slice(std::string_view input);
// A whole map as read_property_map_without_vectors reads it.
Result<PropertyMap, JsonError> property_map_from_slice_without_vectors(std::string_view input);
Result<PropertyValue, JsonError> value_from_slice(std::string_view input);

// A whole property map keeping only the members named in `names` (sorted,
// distinct); the others are read past, their syntax and depth checked,
// without building their values.
Result<PropertyMap, JsonError> property_map_from_slice(std::string_view input,
                                                       std::span<const std::string> names);

// One kept member of a property map as a typed column reads it: a Bool,
// I64, F64 or string value, or none. Text is a view of the input, or of
// `owned` when it had escapes; both stay valid until the next read.
struct ScalarMember {
  enum class Kind : uint8_t { Absent, Bool, Int, Float, Text, Other };
  Kind kind = Kind::Absent;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string_view text;
  std::string owned;
};

// The value of member `name` of a whole property map, read as
// property_map_from_slice(input, {name}) reads it (the same errors; the last
// member of the name wins), without building a map. None when absent.
Result<std::optional<PropertyValue>, JsonError> property_from_slice(std::string_view input, std::string_view name);

// Reads `input` exactly as property_map_from_slice(input, names) does (the
// same errors, and for duplicate names the last value wins) but builds no
// map: members[k] (members.size() == names.size()) receives the value of
// names[k]. True when every kept value is a Bool, I64, F64 (a tagged
// non-finite one too) or string; false when one is of another kind (Other:
// it was read to check it, and the caller reads the map whole).
Result<bool, JsonError> read_scalar_members(std::string_view input, std::span<const std::string> names,
                                            std::span<ScalarMember> members);

// Whether a value's text would read back, as a property of a write record:
// every Vec element and VecI8 scale finite, every string and property name
// valid UTF-8, and nesting within the reader's budget (the record and its
// property map take two of the 127 levels; List and Map cost 2 each,
// $bytes 2, $i8vec 3, a Vec, $date, $datetime or $f64 1). Fails with a Type
// error.
Result<void, CoreError> check_storable(const PropertyMap& map);
Result<void, CoreError> check_storable(const PropertyValue& value);

// Codec of a property map as a field of a JSON record.
struct PropertyMapCodec {
  static Result<void, JsonError> read(json::JsonReader& r, PropertyMap& map);
  static void write(std::string& out, const PropertyMap& map) { write_property_map(map, out); }
};

}  // namespace korvel::value_json
