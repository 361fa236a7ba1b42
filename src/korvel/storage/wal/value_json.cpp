/*
 * Converts property values and maps to and from tagged JSON text, and tests whether a value would
 * survive the trip. Writing recurses through write_value and write_map_entries, appending to one
 * string owned by the caller; reading recurses through read_value, read_tagged and
 * read_property_map, which share one JsonReader and pass the first error up. Functions that take a
 * whole text build that reader, run value errors through locate, and call finish once the value
 * has been read. Beside this general path stand shortcuts that recognise narrow forms of text or
 * skip unwanted members. check_storable has to come before write_value, which reports no errors.
 */
#include "korvel/storage/wal/value_json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "korvel/core/json_writer.h"
#include "korvel/core/utf8.h"

namespace korvel::value_json {

using json::JsonReader;

namespace {

// The tags in the order the reader's messages list them.
constexpr std::string_view kTags[] = {"$date",  "$datetime", "$list", "$map",
                                      "$bytes", "$i8vec",    "$f64"};
// Values are positions in kTags, because read_tagged searches that table and passes the index on
// as the tag. A new tag therefore goes at the same place in both, and needs its own case in
// read_tag_payload, whose default takes whatever is left as $i8vec.
enum Tag : size_t { kDate, kDateTime, kList, kMap, kBytes, kI8Vec, kF64 };

// The payloads of $f64, one per non-finite kind.
constexpr std::string_view kNaNText = "NaN";
constexpr std::string_view kInfText = "Infinity";
constexpr std::string_view kNegInfText = "-Infinity";

// ---------------------------------------------------------------- writing

void write_tag_open(std::string& out, const char* tag) {
  // Leaves the object open: the caller appends the payload and the closing brace. The tag goes in
  // unescaped, so it must need no JSON escaping.
  out += "{\"";
  out += tag;
  out += "\":";
}

// Serves both a top-level property map and the payload of $map, so the two have the same inner
// text; write_value adds the $map wrapper. An empty map gives {}.
void write_map_entries(const PropertyMap& map, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, name);
    out += ':';
    write_value(value, out);
  }
  out += '}';
}

void write_f64(double x, std::string& out) {
  if (std::isfinite(x)) {
    json::append_f64(out, x);
    return;
  }
  write_tag_open(out, "$f64");
  json::append_string(out, std::isnan(x) ? kNaNText : x > 0 ? kInfText : kNegInfText);
  out += '}';
}

// ---------------------------------------------------------------- reading

Result<PropertyValue, JsonError> read_f64_payload(JsonReader& r) {
  // The match is exact and case-sensitive: "nan" or "1.5" inside $f64 is an error, so a finite
  // number has no second, tagged spelling.
  auto text = r.read_string();
  if (!text) return unexpected(std::move(text.error()));
  if (*text == kNaNText) return PropertyValue(std::numeric_limits<double>::quiet_NaN());
  if (*text == kInfText) return PropertyValue(std::numeric_limits<double>::infinity());
  if (*text == kNegInfText) return PropertyValue(-std::numeric_limits<double>::infinity());
  json::Unexpected met = json::Unexpected::of_kind(json::Unexpected::Kind::Str);
  met.s = std::move(*text);
  constexpr std::string_view kExpected = "\"NaN\", \"Infinity\" or \"-Infinity\"";
  return unexpected(r.error_here(json::invalid_value_error(met, kExpected).message));
}

Result<PropertyValue, JsonError> read_vec(JsonReader& r) {
  std::vector<float> items;
  auto e = r.read_array("", [&](JsonReader& r) -> Result<void, JsonError> {
    auto x = r.read_f64("f64");
    if (!x) return unexpected(std::move(x.error()));
    items.push_back(static_cast<float>(*x));
    return {};
  });
  if (!e) return unexpected(std::move(e.error()));
  return PropertyValue(std::move(items));
}

Result<PropertyValue, JsonError> read_bytes_payload(JsonReader& r) {
  ByteString bytes;
  auto e = r.read_array("a sequence", [&](JsonReader& r) -> Result<void, JsonError> {
    auto b = r.read_u8();
    if (!b) return unexpected(std::move(b.error()));
    bytes.push_back(*b);
    return {};
  });
  if (!e) return unexpected(std::move(e.error()));
  return PropertyValue(std::move(bytes));
}

// [scale, [codes]]: a tuple of exactly two.
Result<PropertyValue, JsonError> read_i8vec_payload(JsonReader& r) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (r.peek() != '[') return unexpected(r.invalid_type(kTuple));
  if (auto e = r.begin_array(); !e) return unexpected(std::move(e.error()));
  VecI8 q;
  // Gathers the failures inside the brackets, so that each of them passes through the single
  // settle call below with the closing bracket. For [0.5,[1,-2]] scale becomes 0.5 and codes 1 and
  // -2; [] fails with length 0 and [0.5] with length 1.
  auto body = [&]() -> Result<void, JsonError> {
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) return unexpected(json::invalid_length_error(0, kTuple));
    auto scale = r.read_f32("f32");
    if (!scale) return unexpected(std::move(scale.error()));
    q.scale = *scale;
    more = r.next_element(first);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) return unexpected(json::invalid_length_error(1, kTuple));
    return r.read_array("a sequence", [&](JsonReader& r) -> Result<void, JsonError> {
      auto c = r.read_i8();
      if (!c) return unexpected(std::move(c.error()));
      q.codes.push_back(*c);
      return {};
    });
  };
  if (auto e = body(); !e) return unexpected(r.settle(std::move(e.error()), ']'));
  if (auto e = r.end_fixed_array(2); !e) return unexpected(std::move(e.error()));
  return PropertyValue(std::move(q));
}

Result<PropertyValue, JsonError> read_list_payload(JsonReader& r) {
  PropertyList items;
  auto e = r.read_array("a sequence", [&](JsonReader& r) -> Result<void, JsonError> {
    auto v = read_value(r);
    if (!v) return unexpected(std::move(v.error()));
    items.push_back(std::move(*v));
    return {};
  });
  if (!e) return unexpected(std::move(e.error()));
  return PropertyValue(std::move(items));
}

// Expects the reader just past the colon and an index below the size of kTags; read_tagged makes
// sure of both, and also deals with the closing brace.
Result<PropertyValue, JsonError> read_tag_payload(JsonReader& r, size_t tag) {
  switch (tag) {
    case kDate: {
      auto d = r.read_i32();
      if (!d) return unexpected(std::move(d.error()));
      return PropertyValue(Date{*d});
    }
    case kDateTime: {
      auto t = r.read_i64();
      if (!t) return unexpected(std::move(t.error()));
      return PropertyValue(DateTime{*t});
    }
    case kList: return read_list_payload(r);
    case kMap: {
      auto m = read_property_map(r);
      if (!m) return unexpected(std::move(m.error()));
      return PropertyValue(std::move(*m));
    }
    case kBytes: return read_bytes_payload(r);
    case kF64: return read_f64_payload(r);
    default: return read_i8vec_payload(r);
  }
}

// An object read as a value: {} is Null, else exactly one tag member.
Result<PropertyValue, JsonError> read_tagged(JsonReader& r) {
  if (auto e = r.begin_object(); !e) return unexpected(std::move(e.error()));
  std::string scratch;
  // Leaves through returns, so that each failure gets the same settle call with '}' afterwards.
  // For {"$date":5} the key search stops at index 0, read_tag_payload yields Date 5, and the
  // second next_member call finds no further member.
  auto body = [&]() -> Result<PropertyValue, JsonError> {
    bool first = true;
    auto more = r.next_member(first);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) return PropertyValue();
    auto key = r.read_key(scratch);
    if (!key) return unexpected(std::move(key.error()));
    size_t tag = 0;
    while (tag < std::size(kTags) && kTags[tag] != *key) ++tag;
    // No key outside kTags is accepted, so an object such as {"a":1} is an error here, and a
    // nested map has to come as $map.
    if (tag == std::size(kTags)) return unexpected(json::unknown_field_error(*key, kTags));
    if (auto e = r.read_colon(); !e) return unexpected(std::move(e.error()));
    auto value = read_tag_payload(r, tag);
    if (!value) return value;
    more = r.next_member(first);
    if (!more) return unexpected(std::move(more.error()));
    if (*more) {
      // The second member's name is read, its value never looked at.
      if (auto k = r.read_key(scratch); !k) return unexpected(std::move(k.error()));
      std::string m(kTags[tag]);
      m += " map must have exactly one key";
      return unexpected(json::custom_error(std::move(m)));
    }
    return value;
  };
  auto value = body();
  if (!value) return unexpected(r.settle(std::move(value.error()), '}'));
  if (auto e = r.end_object(); !e) return unexpected(std::move(e.error()));
  return value;
}

// ---------------------------------------------------------------- checking

// Units of the nesting budget that a property value of a write record may
// spend: 128, less the unit that always stays, the record and its map.
constexpr int kStorableBudget = 128 - 1 - 1 - 1;

// Returns an empty string when the value is storable and otherwise the reason. budget is the
// number of nesting levels still open to this value; a case that breaks out of the switch has run
// short of them and ends at the nesting message. From a budget of 125, 62 nested lists leave 1,
// enough for a Vec inside, while a 63rd list needs 2 and is refused.
std::string check_value(const PropertyValue& v, int budget) {
  switch (v.kind()) {
    case PropertyKind::Str:
      if (!utf8::is_valid(*v.get_if<std::string>())) return "text is not valid UTF-8";
      return {};
    case PropertyKind::Vec: {
      if (budget < 1) break;
      const auto& xs = *v.get_if<std::vector<float>>();
      for (size_t i = 0; i < xs.size(); ++i) {
        if (!std::isfinite(xs[i])) {
          return "vector element " + std::to_string(i) + " is not finite";
        }
      }
      return {};
    }
    case PropertyKind::VecI8:
      if (budget < 3) break;
      if (!std::isfinite(v.get_if<VecI8>()->scale)) return "int8 vector scale is not finite";
      return {};
    case PropertyKind::Bytes:
      if (budget < 2) break;
      return {};
    case PropertyKind::F64:
      // A finite number is written bare and costs nothing; the $f64 object needs a level.
      if (budget < 1 && !std::isfinite(*v.get_if<double>())) break;
      return {};
    case PropertyKind::Date:
    case PropertyKind::DateTime:
      if (budget < 1) break;
      return {};
    case PropertyKind::List: {
      if (budget < 2) break;
      for (const auto& item : *v.get_if<PropertyList>()) {
        // Two levels are spent here, one on the tag object and one on the array inside it, and the
        // item gets the rest. The first item that fails ends the walk.
        if (auto m = check_value(item, budget - 2); !m.empty()) return m;
      }
      return {};
    }
    case PropertyKind::Map: {
      if (budget < 2) break;
      for (const auto& [name, item] : *v.get_if<PropertyMap>()) {
        if (!utf8::is_valid(name)) return "property name is not valid UTF-8";
        if (auto m = check_value(item, budget - 2); !m.empty()) return m;
      }
      return {};
    }
    default: return {};
  }
  return "value is nested too deeply to be stored";
}

}  // namespace

// ---------------------------------------------------------------- public

void write_value(const PropertyValue& value, std::string& out) {
  switch (value.kind()) {
    case PropertyKind::Null: json::append_null(out); return;
    case PropertyKind::Bool: json::append_bool(out, *value.get_if<bool>()); return;
    case PropertyKind::I64: json::append_i64(out, *value.get_if<int64_t>()); return;
    case PropertyKind::F64: write_f64(*value.get_if<double>(), out); return;
    case PropertyKind::Str: json::append_string(out, *value.get_if<std::string>()); return;
    case PropertyKind::Bytes: {
      write_tag_open(out, "$bytes");
      out += '[';
      bool first = true;
      for (uint8_t b : *value.get_if<ByteString>()) {
        if (!first) out += ',';
        first = false;
        json::append_u64(out, b);
      }
      out += "]}";
      return;
    }
    case PropertyKind::Vec: {
      out += '[';
      bool first = true;
      for (float x : *value.get_if<std::vector<float>>()) {
        if (!first) out += ',';
        first = false;
        json::append_f32(out, x);
      }
      out += ']';
      return;
    }
    case PropertyKind::VecI8: {
      const VecI8& q = *value.get_if<VecI8>();
      write_tag_open(out, "$i8vec");
      out += '[';
      json::append_f32(out, q.scale);
      out += ",[";
      bool first = true;
      for (int8_t c : q.codes) {
        if (!first) out += ',';
        first = false;
        // The code widens to int64 and comes out as a decimal number: scale 0.5 with codes 1 and
        // -2 gives {"$i8vec":[0.5,[1,-2]]}.
        json::append_i64(out, c);
      }
      out += "]]}";
      return;
    }
    case PropertyKind::Date:
      write_tag_open(out, "$date");
      json::append_i64(out, value.get_if<Date>()->days);
      out += '}';
      return;
    case PropertyKind::DateTime:
      write_tag_open(out, "$datetime");
      json::append_i64(out, value.get_if<DateTime>()->micros);
      out += '}';
      return;
    case PropertyKind::List: {
      write_tag_open(out, "$list");
      out += '[';
      bool first = true;
      for (const auto& item : *value.get_if<PropertyList>()) {
        if (!first) out += ',';
        first = false;
        write_value(item, out);
      }
      out += "]}";
      return;
    }
    case PropertyKind::Map:
      write_tag_open(out, "$map");
      write_map_entries(*value.get_if<PropertyMap>(), out);
      out += '}';
      return;
  }
}

void write_property_map(const PropertyMap& map, std::string& out) { write_map_entries(map, out); }

// Chooses by the next character alone, then lets the chosen branch read the value whole. An array
// is taken as a Vec before its elements are seen, so a list must carry its tag. A peek of -1
// stands for the end of the input.
Result<PropertyValue, JsonError> read_value(JsonReader& r) {
  int c = r.peek();
  switch (c) {
    case -1: return unexpected(r.error_peek("EOF while parsing a value"));
    case '"': {
      std::string s;
      if (auto e = r.read_string_into(s); !e) return unexpected(std::move(e.error()));
      return PropertyValue(std::move(s));
    }
    case 'n': {
      if (auto e = r.read_null(); !e) return unexpected(std::move(e.error()));
      return PropertyValue();
    }
    case 't':
    case 'f': {
      auto b = r.read_true_or_false();
      if (!b) return unexpected(std::move(b.error()));
      return PropertyValue(*b);
    }
    case '[': return read_vec(r);
    case '{': return read_tagged(r);
    default: break;
  }
  if (c != '-' && (c < '0' || c > '9')) return unexpected(r.error_peek("expected value"));
  auto n = r.read_number();
  if (!n) return unexpected(std::move(n.error()));
  // The reader's number kind decides between I64 and F64. A U64 of 18446744073709551615 becomes
  // I64 -1 through the cast.
  switch (n->kind) {
    // Integers above the signed range keep their 64 bits.
    case json::Number::Kind::U64: return PropertyValue(static_cast<int64_t>(n->u));
    case json::Number::Kind::I64: return PropertyValue(n->i);
    case json::Number::Kind::F64: break;
  }
  return PropertyValue(n->f);
}

Result<PropertyMap, JsonError> read_property_map(JsonReader& r) {
  PropertyMap map;
  auto e = r.read_object("a map", [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
    // The key is a view, so it is copied before read_value moves the reader on.
    std::string name(key);
    if (auto c = r.read_colon(); !c) return c;
    auto v = read_value(r);
    if (!v) return unexpected(std::move(v.error()));
    // A repeated name replaces the earlier value: {"a":1,"a":2} leaves a at 2.
    map.insert_or_assign(std::move(name), std::move(*v));
    return {};
  });
  if (!e) return unexpected(std::move(e.error()));
  return map;
}

namespace {

// A whole document read by `read`: nothing may follow the map.
template <class Read>
Result<PropertyMap, JsonError> whole_property_map(std::string_view input, Read&& read) {
  JsonReader r(input);
  auto map = read(r);
  if (!map) return unexpected(r.locate(std::move(map.error())));
  if (auto e = r.finish(); !e) return unexpected(std::move(e.error()));
  return map;
}

}  // namespace

namespace {

// A string of printable ASCII with no quote or backslash inside, at
// input[i] (its opening quote): read past, its text in `text`.
bool plain_ascii_string(std::string_view input, size_t& i, std::string_view& text) {
  // On success i stands past the closing quote. After a failure it may stand inside the string, so
  // a caller has to give up rather than try another form from there.
  if (i >= input.size() || input[i] != '"') return false;
  const size_t start = ++i;
  for (; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c == '"') {
      text = input.substr(start, i - start);
      ++i;
      return true;
    }
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return false;
}

// An integer as append_i64 writes it, of at most 18 digits (so well within
// the I64 range): no leading zero, no "-0".
bool plain_small_int(std::string_view input, size_t& i) {
  // The cap ends the scan but does not reject: a 19th digit is left at i, where
  // is_plain_written_map expects a comma or brace and answers false. In the same way 01 stops
  // after the 0 and fails on the 1.
  constexpr size_t kMaxDigits = 18;
  const size_t n = input.size();
  size_t j = i;
  const bool negative = j < n && input[j] == '-';
  if (negative) ++j;
  if (j >= n) return false;
  if (input[j] == '0') {
    if (negative) return false;
    ++j;
  } else if (input[j] >= '1' && input[j] <= '9') {
    const size_t first = j;
    while (j < n && input[j] >= '0' && input[j] <= '9' && j - first < kMaxDigits) ++j;
  } else {
    return false;
  }
  i = j;
  return true;
}

// Tells the form from one character. Fractions and exponents fail indirectly: 1.5 is taken as 1,
// and the dot then fails the caller's separator test. Objects and arrays are refused by
// plain_small_int.
bool plain_scalar(std::string_view input, size_t& i) {
  if (i >= input.size()) return false;
  auto literal = [&](std::string_view word) {
    if (input.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  switch (input[i]) {
    case 'n': return literal("null");
    case 't': return literal("true");
    case 'f': return literal("false");
    case '"': {
      std::string_view text;
      return plain_ascii_string(input, i, text);
    }
    default: return plain_small_int(input, i);
  }
}

}  // namespace

// Walks the text once with a single index, building no values and allowing no whitespace between
// tokens. {"a":1,"b":null} passes; {"b":1,"a":2} fails on the order of names, and {"a":1,} fails
// because a name must follow a comma.
bool is_plain_written_map(std::string_view input) {
  const size_t n = input.size();
  if (n < 2 || input[0] != '{') return false;
  // {} is the one two-byte text that qualifies; the loop below needs at least one member.
  if (n == 2) return input[1] == '}';
  size_t i = 1;
  std::string_view last;
  for (bool first = true;; first = false) {
    std::string_view name;
    if (!plain_ascii_string(input, i, name)) return false;
    // Names strictly ascending: no repeats, and the order the map keeps.
    if (!first && !(last < name)) return false;
    last = name;
    if (i >= n || input[i++] != ':') return false;
    if (!plain_scalar(input, i)) return false;
    if (i >= n) return false;
    const char c = input[i++];
    // The closing brace must be the last byte, so trailing text, even a space, gives false.
    if (c == '}') return i == n;
    if (c != ',') return false;
  }
}

Result<PropertyMap, JsonError> property_map_from_slice(std::string_view input) {
  return whole_property_map(input, [](JsonReader& r) { return read_property_map(r); });
}

Result<PropertyMap, JsonError> property_map_from_slice_without_vectors(std::string_view input) {
  return whole_property_map(input, [](JsonReader& r) { return read_property_map_without_vectors(r); });
}

// Filters the members of the outermost map alone: a kept $map value goes to read_value and comes
// back whole. Unsorted names could make binary_search miss wanted members without any error.
Result<PropertyMap, JsonError> read_property_map(json::JsonReader& r, std::span<const std::string> names) {
  PropertyMap map;
  auto e = r.read_object("a map", [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
    if (auto c = r.read_colon(); !c) return c;
    if (!std::binary_search(names.begin(), names.end(), key)) return r.skip_value();
    std::string name(key);
    auto v = read_value(r);
    if (!v) return unexpected(std::move(v.error()));
    map.insert_or_assign(std::move(name), std::move(*v));
    return {};
  });
  if (!e) return unexpected(std::move(e.error()));
  return map;
}

// Drops arrays that are direct values of this map; a Vec inside a $list or $map is still built,
// because read_value takes those. {"a":1,"a":[2]} leaves no a, while {"a":[2],"a":1} leaves a at
// 1.
Result<PropertyMap, JsonError> read_property_map_without_vectors(json::JsonReader& r) {
  PropertyMap map;
  auto e = r.read_object("a map", [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
    if (auto c = r.read_colon(); !c) return c;
    if (r.peek() == '[') {
      // The last member of a name wins, this vector too.
      if (auto it = map.find(key); it != map.end()) map.erase(it);
      // Stored embeddings are bare numbers: passed over in one step.
      if (r.skip_plain_number_array()) return {};
      // The fallback when the quick skip declines: it steps through the elements and refuses one
      // that does not start like a number, so a string or object in the array is still an error
      // although no vector is built.
      return r.read_array("", [](JsonReader& r) -> Result<void, JsonError> {
        const int c = r.peek();
        if (c != '-' && (c < '0' || c > '9')) return unexpected(r.invalid_type("f64"));
        return r.skip_value();
      });
    }
    std::string name(key);
    auto v = read_value(r);
    if (!v) return unexpected(std::move(v.error()));
    map.insert_or_assign(std::move(name), std::move(*v));
    return {};
  });
  if (!e) return unexpected(std::move(e.error()));
  return map;
}

Result<PropertyMap, JsonError> property_map_from_slice(std::string_view input,
                                                       std::span<const std::string> names) {
  JsonReader r(input);
  auto map = read_property_map(r, names);
  if (!map) return unexpected(r.locate(std::move(map.error())));
  if (auto f = r.finish(); !f) return unexpected(std::move(f.error()));
  return map;
}

namespace {

// `{"name":123}`, the usual text of an edge's one property, read without the
// general reader; none for any other text, which that reader then takes.
std::optional<PropertyValue> one_int_member(std::string_view input, std::string_view name) {
  const size_t n = name.size();
  // Size n + 6 is the shortest match: two braces, two quotes, a colon and one digit. Testing it
  // first keeps the indexing after it in bounds.
  if (input.size() < n + 6 || input[0] != '{' || input[1] != '"' || input.substr(2, n) != name ||
      input[2 + n] != '"' || input[3 + n] != ':' || input.back() != '}')
    return std::nullopt;
  // A name that JSON escapes is not written as its own bytes.
  for (const char c : name)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  // Four bytes and the name come before the number, and one brace after it. {"w":-5} has 8 bytes
  // and n is 1, so 2 bytes from offset 5 are taken: -5. A second member would put a comma in this
  // slice, which the digit loop refuses.
  std::string_view digits = input.substr(4 + n, input.size() - n - 5);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // Up to 18 digits always fit; a leading zero is 0 alone (and -0 is left
  // to the reader).
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && (digits.size() > 1 || negative)))
    return std::nullopt;
  int64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return PropertyValue(negative ? -v : v);
}

}  // namespace

// Tries the short form first and leaves everything else to the reader, errors included, so the
// shortcut never has to report one. The reader goes on to the end of the map even after a match,
// which checks the rest and lets a later duplicate replace out.
Result<std::optional<PropertyValue>, JsonError> property_from_slice(std::string_view input, std::string_view name) {
  if (auto v = one_int_member(input, name)) return v;
  std::optional<PropertyValue> out;
  JsonReader r(input);
  auto e = r.read_object("a map", [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
    if (auto c = r.read_colon(); !c) return c;
    if (key != name) return r.skip_value();
    auto v = read_value(r);
    if (!v) return unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  });
  if (!e) return unexpected(r.locate(std::move(e.error())));
  if (auto f = r.finish(); !f) return unexpected(std::move(f.error()));
  return out;
}

Result<bool, JsonError> read_scalar_members(std::string_view input, std::span<const std::string> names,
                                            std::span<ScalarMember> members) {
  using Kind = ScalarMember::Kind;
  // Just kind is reset, so the other fields may still hold values from an earlier read; a field
  // means something only under its matching kind.
  for (ScalarMember& m : members) m.kind = Kind::Absent;
  JsonReader r(input);
  // The same member loop as read_property_map with names, so that every
  // fault is met at the same place with the same words.
  auto e = r.read_object("a map", [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
    if (auto c = r.read_colon(); !c) return c;
    const auto it = std::lower_bound(names.begin(), names.end(), key);
    if (it == names.end() || *it != key) return r.skip_value();
    // The position found in names doubles as the position in members, so the two spans have to
    // stay in step.
    ScalarMember& m = members[static_cast<size_t>(it - names.begin())];
    switch (r.peek()) {
      case '"': {
        m.owned.clear();
        auto text = r.read_key(m.owned);
        if (!text) return unexpected(std::move(text.error()));
        m.kind = Kind::Text;
        // The view may point into this member's own owned string, so a copied or moved member can
        // be left with text pointing at the old one.
        m.text = *text;
        return {};
      }
      case 't':
      case 'f': {
        auto b = r.read_true_or_false();
        if (!b) return unexpected(std::move(b.error()));
        m.kind = Kind::Bool;
        m.b = *b;
        return {};
      }
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        auto n = r.read_number();
        if (!n) return unexpected(std::move(n.error()));
        switch (n->kind) {
          case json::Number::Kind::U64: m.kind = Kind::Int; m.i = static_cast<int64_t>(n->u); break;
          case json::Number::Kind::I64: m.kind = Kind::Int; m.i = n->i; break;
          case json::Number::Kind::F64: m.kind = Kind::Float; m.f = n->f; break;
        }
        return {};
      }
      // Null, arrays, malformed text and the end of input land here too, so their errors come from
      // read_value as they do on the map path. Null holds no double and so ends as Other.
      default: {
        // Tagged forms: a non-finite F64 is still a float.
        auto v = read_value(r);
        if (!v) return unexpected(std::move(v.error()));
        const auto* f = std::get_if<double>(&v->v);
        m.kind = f != nullptr ? Kind::Float : Kind::Other;
        if (f != nullptr) m.f = *f;
        return {};
      }
    }
  });
  if (!e) return unexpected(r.locate(std::move(e.error())));
  if (auto f = r.finish(); !f) return unexpected(std::move(f.error()));
  // Decided after the whole text is read, on the last value of each name: {"a":null,"a":1} gives
  // true with a as Int 1.
  for (const ScalarMember& m : members) {
    if (m.kind == Kind::Other) return false;
  }
  return true;
}

Result<PropertyValue, JsonError> value_from_slice(std::string_view input) {
  JsonReader r(input);
  auto value = read_value(r);
  if (!value) return unexpected(r.locate(std::move(value.error())));
  if (auto e = r.finish(); !e) return unexpected(std::move(e.error()));
  return value;
}

Result<void, CoreError> check_storable(const PropertyMap& map) {
  for (const auto& [name, value] : map) {
    // Checked before the value, so the message below quotes a name only when it is valid UTF-8.
    // The first failure ends the check.
    if (!utf8::is_valid(name)) return unexpected(CoreError::type("property name is not valid UTF-8"));
    if (auto m = check_value(value, kStorableBudget); !m.empty()) {
      return unexpected(CoreError::type("property '" + name + "': " + m));
    }
  }
  return {};
}

Result<void, CoreError> check_storable(const PropertyValue& value) {
  // A lone value gets the same budget as one inside a property map, so both overloads agree on how
  // deep it may nest.
  if (auto m = check_value(value, kStorableBudget); !m.empty()) {
    return unexpected(CoreError::type(std::move(m)));
  }
  return {};
}

Result<void, JsonError> PropertyMapCodec::read(JsonReader& r, PropertyMap& map) {
  // Reads into a separate result first, so on failure the caller's map keeps its content; on
  // success it is replaced, not merged.
  auto m = read_property_map(r);
  if (!m) return unexpected(std::move(m.error()));
  map = std::move(*m);
  return {};
}

}  // namespace korvel::value_json
