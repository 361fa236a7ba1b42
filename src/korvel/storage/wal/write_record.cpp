/*
 * Converts node and edge write records to and from JSON. Writing goes through the field tables.
 * Reading a node first tries node_text::plain, a strict parser for one compact layout, and
 * whatever it refuses goes to node_text::general, which uses the tables and supplies the error.
 * EdgeWriteRecord::properties_text pairs edge_text::plain and general the same way but returns the
 * text of the properties, while the edge from_json uses the table alone. Codecs take no extra
 * arguments, so thread-local variables carry them, set just before a table read and cleared just
 * after.
 */
#include "korvel/storage/wal/write_record.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "korvel/core/json_record.h"
#include "korvel/core/utf8.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel {

namespace {

using json::Presence;

// node_text::plain spells out these member names in this order, so a change here needs a matching
// change there. Text with another order is left to the general reader.
constexpr json::Field<NodeWriteRecord> kNodeFields[] = {
    json::field<&NodeWriteRecord::properties, value_json::PropertyMapCodec>("properties",
                                                                            Presence::Defaulted),
    json::field<&NodeWriteRecord::schema_version>("schema_version", Presence::Defaulted),
    json::field<&NodeWriteRecord::labels>("labels", Presence::Defaulted),
};
constexpr json::Record<NodeWriteRecord> kNodeRecord{"struct NodeWriteRecord", kNodeFields};

constexpr json::Field<EdgeWriteRecord> kEdgeFields[] = {
    json::field<&EdgeWriteRecord::properties, value_json::PropertyMapCodec>("properties",
                                                                            Presence::Defaulted),
    json::field<&EdgeWriteRecord::schema_version>("schema_version", Presence::Defaulted),
};
constexpr json::Record<EdgeWriteRecord> kEdgeRecord{"struct EdgeWriteRecord", kEdgeFields};

// The property names a projected read keeps; set only for the duration of
// one from_json call on this thread.
thread_local std::span<const std::string> t_projected_names;

// The static read has no parameter for the names, so it takes them from t_projected_names. The map
// is replaced only when the read succeeds.
struct ProjectedPropertyMapCodec {
  static Result<void, JsonError> read(json::JsonReader& r, PropertyMap& map) {
    auto m = value_json::read_property_map(r, t_projected_names);
    if (!m) return unexpected(std::move(m.error()));
    map = std::move(*m);
    return {};
  }
  static void write(std::string& out, const PropertyMap& map) { value_json::write_property_map(map, out); }
};

// Differs from kNodeFields only in the codec for properties. A field added to the record has to go
// into both, and into kNodeFieldsWithoutVectors.
constexpr json::Field<NodeWriteRecord> kProjectedNodeFields[] = {
    json::field<&NodeWriteRecord::properties, ProjectedPropertyMapCodec>("properties",
                                                                         Presence::Defaulted),
    json::field<&NodeWriteRecord::schema_version>("schema_version", Presence::Defaulted),
    json::field<&NodeWriteRecord::labels>("labels", Presence::Defaulted),
};
constexpr json::Record<NodeWriteRecord> kProjectedNodeRecord{"struct NodeWriteRecord", kProjectedNodeFields};

// Where the "properties" object of the record being read starts in its
// input, and its text once read; set only for the duration of one read on
// this thread.
struct PropertiesSpan {
  // Reader offsets are added to this pointer to form the text, which is therefore a view into the
  // caller's input and not a copy.
  const char* base = nullptr;
  std::string_view text;
};
thread_local PropertiesSpan t_span;

// The map with its text: `read_map`(reader, map).
template <auto read_map>
struct SpannedPropertyMapCodec {
  static Result<void, JsonError> read(json::JsonReader& r, PropertyMap& map) {
    // Offsets of a buffered reader are not offsets of the record's input.
    if (r.buffered()) return unexpected(json::custom_error("properties text of a buffered value"));
    (void)r.peek();
    // Taken after the peek and again after the map is read. In {"properties":{"a":1} the offsets
    // are 14 and 21, giving the 7 characters {"a":1}.
    const size_t start = r.offset();
    KORVEL_TRY(read_map(r, map));
    t_span.text = std::string_view(t_span.base + start, r.offset() - start);
    return {};
  }
  static void write(std::string& out, const PropertyMap& map) { value_json::write_property_map(map, out); }
};

Result<void, JsonError> read_without_vectors(json::JsonReader& r, PropertyMap& map) {
  map = KORVEL_TRY(value_json::read_property_map_without_vectors(r));
  return {};
}

// Nothing kept: the values are read past.
Result<void, JsonError> read_nothing(json::JsonReader& r, PropertyMap& map) {
  map = KORVEL_TRY(value_json::read_property_map(r, std::span<const std::string>()));
  return {};
}

constexpr json::Field<NodeWriteRecord> kNodeFieldsWithoutVectors[] = {
    json::field<&NodeWriteRecord::properties, SpannedPropertyMapCodec<read_without_vectors>>(
        "properties", Presence::Defaulted),
    json::field<&NodeWriteRecord::schema_version>("schema_version", Presence::Defaulted),
    json::field<&NodeWriteRecord::labels>("labels", Presence::Defaulted),
};
constexpr json::Record<NodeWriteRecord> kNodeRecordWithoutVectors{"struct NodeWriteRecord",
                                                                  kNodeFieldsWithoutVectors};

constexpr json::Field<EdgeWriteRecord> kEdgeFieldsUnbuilt[] = {
    json::field<&EdgeWriteRecord::properties, SpannedPropertyMapCodec<read_nothing>>("properties",
                                                                                      Presence::Defaulted),
    json::field<&EdgeWriteRecord::schema_version>("schema_version", Presence::Defaulted),
};
constexpr json::Record<EdgeWriteRecord> kEdgeRecordUnbuilt{"struct EdgeWriteRecord", kEdgeFieldsUnbuilt};

// Whether a checked object's text holds a member.
bool has_member(std::string_view object) {
  // Starts at 1 to step over the opening brace; the first character that is not whitespace
  // decides. "{ }" gives false and "{ "a":1}" gives true. An empty view, left when no properties
  // were read, also gives false.
  for (size_t i = 1; i < object.size(); ++i) {
    const char c = object[i];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c != '}';
  }
  return false;
}

// Records are encoded into a buffer that starts at 128 bytes.
constexpr size_t kInitialBuffer = 128;

}  // namespace

Bytes NodeWriteRecord::to_json() const {
  std::string out;
  out.reserve(kInitialBuffer);
  json::write_record(out, *this, kNodeRecord);
  return Bytes(std::move(out));
}

void NodeWriteRecord::append_json(std::string& out) const { json::write_record(out, *this, kNodeRecord); }

Result<NodeWriteRecord, JsonError> NodeWriteRecord::from_json(std::string_view bytes) {
  // A refused attempt may leave the record half filled. It is dropped, and the general reader
  // starts again from the whole text with a fresh one.
  if (NodeWriteRecord record; node_text::plain(bytes, nullptr, record)) return record;
  return node_text::general(bytes, nullptr);
}

Result<NodeWriteRecord, JsonError> NodeWriteRecord::from_json(std::string_view bytes,
                                                              std::span<const std::string> names) {
  // The names must be sorted in ascending order, because plain looks them up by binary search.
  // Passing a pointer keeps two cases apart: null keeps every property, while an empty list keeps
  // none.
  if (NodeWriteRecord record; node_text::plain(bytes, &names, record)) return record;
  return node_text::general(bytes, &names);
}

Result<NodeWriteRecord, JsonError> NodeWriteRecord::from_json_without_vectors(std::string_view bytes,
                                                                              std::string_view& properties_text) {
  // The codec needs the start of the input before the read begins. The text must be taken from
  // t_span before it is cleared, and properties_text is assigned even when the record fails, so
  // check the result before using it. It is a view into bytes.
  t_span = PropertiesSpan{bytes.data(), {}};
  auto record = json::record_from_slice(bytes, kNodeRecordWithoutVectors);
  properties_text = has_member(t_span.text) ? t_span.text : std::string_view();
  t_span = {};
  return record;
}

Bytes EdgeWriteRecord::to_json() const {
  std::string out;
  out.reserve(kInitialBuffer);
  json::write_record(out, *this, kEdgeRecord);
  return Bytes(std::move(out));
}

void EdgeWriteRecord::append_json(std::string& out) const { json::write_record(out, *this, kEdgeRecord); }

Result<EdgeWriteRecord, JsonError> EdgeWriteRecord::from_json(std::string_view bytes) {
  return json::record_from_slice(bytes, kEdgeRecord);
}

namespace {

// Deeper values go the general way; the record reader allows far more.
constexpr size_t kPlainDepth = 32;

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// A string without escapes or control characters from `p[i]` == '"'.
bool plain_string(const uint8_t* p, size_t n, size_t& i) {
  // On success i ends just past the closing quote: for "ab" at 0 it becomes 4. After a failure i
  // stands wherever the scan stopped, so callers give up on the text.
  const size_t start = ++i;
  bool ascii = true;
  for (; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return false;
    if (c >= 0x80) ascii = false;
  }
  if (i == n) return false;
  // Pure ASCII is already valid UTF-8, so the second pass runs only when a byte of 0x80 or above
  // was seen.
  if (!ascii && !utf8::is_valid(p + start, i - start)) return false;
  ++i;
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool plain_number(const uint8_t* p, size_t n, size_t& i) {
  if (i < n && p[i] == '-') ++i;
  if (i >= n || !is_digit(p[i])) return false;
  // A leading zero takes no more digits. For 012 the scan succeeds after the 0, and the caller
  // then refuses the 1 as something that may not follow a value.
  if (p[i++] != '0') {
    while (i < n && is_digit(p[i])) ++i;
  }
  if (i < n && p[i] == '.') {
    if (++i >= n || !is_digit(p[i])) return false;
    while (i < n && is_digit(p[i])) ++i;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (i >= n || !is_digit(p[i])) return false;
    while (i < n && is_digit(p[i])) ++i;
  }
  return true;
}

bool word(const uint8_t* p, size_t n, size_t& i, std::string_view w) {
  // Needs i <= n, or the unsigned subtraction would wrap and the comparison would read past the
  // end.
  if (n - i < w.size() || std::memcmp(p + i, w.data(), w.size()) != 0) return false;
  i += w.size();
  return true;
}

// One JSON value without whitespace from `p[i]`, its strings without
// escapes, nested at most kPlainDepth deep.
bool plain_value(const uint8_t* p, size_t n, size_t& i) {
  // Holds the brackets still open, in place of recursion. For {"a":[1,2]} the brace is pushed, the
  // key and colon are read, the bracket is pushed, 1 and 2 are read as values, then ] and } each
  // pop one level, and the scan returns with i at 11.
  char open[kPlainDepth];
  size_t depth = 0;
  for (;;) {
    if (i >= n) return false;
    bool ok = true;
    switch (p[i]) {
      case '"': ok = plain_string(p, n, i); break;
      case 't': ok = word(p, n, i, "true"); break;
      case 'f': ok = word(p, n, i, "false"); break;
      case 'n': ok = word(p, n, i, "null"); break;
      case '[':
      case '{':
        // Thirty-two open levels are accepted; a thirty-third refuses the text before the array is
        // overrun.
        if (depth == kPlainDepth) return false;
        open[depth++] = static_cast<char>(p[i++]);
        // An empty container is a finished value, so it is popped at once and goes on to the
        // closing loop below.
        if (i < n && p[i] == (open[depth - 1] == '[' ? ']' : '}')) {
          ++i;
          --depth;
          break;
        }
        if (open[depth - 1] == '{') {
          // The first key and its colon are read here, so the outer loop always resumes at the
          // start of a value.
          if (i >= n || p[i] != '"' || !plain_string(p, n, i) || i >= n || p[i++] != ':') return false;
        }
        // Continues the outer loop to read the first element, skipping the code for a value that
        // has ended.
        continue;
      default: ok = plain_number(p, n, i);
    }
    if (!ok) return false;
    // A value ended: close what ends with it, or go on to the next one.
    for (;;) {
      // The outermost value is complete. Whatever follows it is for the caller to check.
      if (depth == 0) return true;
      if (i >= n) return false;
      const char closer = open[depth - 1] == '[' ? ']' : '}';
      if (p[i] == closer) {
        ++i;
        --depth;
        continue;
      }
      if (p[i++] != ',') return false;
      // After a comma an object needs another key, while an array goes straight to a value. In
      // [1,] the closing bracket then reaches plain_number, which refuses it.
      if (closer == '}' && (i >= n || p[i] != '"' || !plain_string(p, n, i) || i >= n || p[i++] != ':')) {
        return false;
      }
      break;
    }
  }
}

// An unsigned integer no greater than `max` from `p[i]`, without sign,
// fraction, exponent or leading zero (a zero then a digit is left for the
// caller to refuse as what follows).
bool plain_uint(const uint8_t* p, size_t n, size_t& i, uint64_t max, uint64_t& v) {
  const size_t digits = i;
  v = 0;
  if (i < n && p[i] == '0') {
    ++i;
    return true;
  }
  for (; i < n && is_digit(p[i]); ++i) {
    const uint64_t d = p[i] - '0';
    // Tests v * 10 + d against max without overflowing, and the first half keeps max - d from
    // wrapping. With max 4294967295 and v 429496729, a digit 5 passes because 4294967290 / 10 is
    // 429496729; a digit 6 fails because the quotient drops to 429496728.
    if (d > max || v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  // False when there was no digit at all, such as at a minus sign or the end of the text.
  return i != digits;
}

// One member value of a property map as read_value builds it, from
// `p[i]`; false for text plain_value refuses and for anything the value
// reader refuses (left to the general reader to word).
bool plain_property(std::string_view bytes, size_t& i, PropertyValue& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  const size_t start = i;
  if (i >= n) return false;
  switch (p[i]) {
    case '"':
      if (!plain_string(p, n, i)) return false;
      // Drops both quotes: for "ab" with start 0, i is 4 and the substring is 2 characters from 1.
      // No unescaping is needed, since plain_string refuses backslashes.
      out = PropertyValue(std::string(bytes.substr(start + 1, i - start - 2)));
      return true;
    case 't':
      if (!word(p, n, i, "true")) return false;
      out = PropertyValue(true);
      return true;
    case 'f':
      if (!word(p, n, i, "false")) return false;
      out = PropertyValue(false);
      return true;
    case 'n':
      if (!word(p, n, i, "null")) return false;
      out = PropertyValue();
      return true;
    default: break;
  }
  // Numbers, vectors and tagged values: the value reader on the value's
  // own text, which is context-free within the depth plain_value allows.
  if (!plain_value(p, n, i)) return false;
  auto value = value_json::value_from_slice(bytes.substr(start, i - start));
  // The error is dropped here; the general reader goes over the record again and reports its own.
  if (!value) return false;
  out = std::move(*value);
  return true;
}

}  // namespace

namespace node_text {

// False means only that the text is not in the compact form, not that it is invalid. The literals
// must match byte for byte, so a space between members is enough to refuse. On false, out may
// already hold some properties or labels and must not be used.
bool plain(std::string_view bytes, const std::span<const std::string>* names, NodeWriteRecord& out) {
  constexpr std::string_view kHead = "{\"properties\":{";
  constexpr std::string_view kVersion = ",\"schema_version\":";
  constexpr std::string_view kLabels = ",\"labels\":[";
  if (!bytes.starts_with(kHead)) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = kHead.size();
  PropertyMap& map = out.properties;
  if (i < n && p[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= n || p[i] != '"') return false;
      const size_t key_start = i + 1;
      if (!plain_string(p, n, i)) return false;
      // At this point i is one past the closing quote. With the opening quote at 14, "ab" gives
      // key_start 15 and i 18, so the length is 18 - 1 - 15 = 2.
      const std::string_view key = bytes.substr(key_start, i - 1 - key_start);
      if (i >= n || p[i++] != ':') return false;
      if (names != nullptr && !std::binary_search(names->begin(), names->end(), key)) {
        // A property that is not wanted is stepped over without building its value, though its
        // syntax is still checked and i still moves past it.
        if (!plain_value(p, n, i)) return false;
      } else {
        PropertyValue value;
        if (!plain_property(bytes, i, value)) return false;
        // Written in name order, so each name goes last; a repeated name's
        // last value wins, as in the general reader.
        if (map.empty() || map.rbegin()->first < key) {
          map.emplace_hint(map.end(), key, std::move(value));
        } else {
          // Also reached by a new name that is out of order, such as b after a and c, which the
          // map then puts in its place.
          map.insert_or_assign(std::string(key), std::move(value));
        }
      }
      if (i >= n) return false;
      if (p[i] == '}') {
        ++i;
        break;
      }
      if (p[i++] != ',') return false;
    }
  }
  // i never exceeds n here, so substr does not throw; at the end of the text it gives an empty
  // view and the match fails.
  if (!bytes.substr(i).starts_with(kVersion)) return false;
  i += kVersion.size();
  // A version of 007 stops after its first zero, and the labels literal then fails to match.
  if (!plain_uint(p, n, i, UINT64_MAX, out.schema_version)) return false;
  if (!bytes.substr(i).starts_with(kLabels)) return false;
  i += kLabels.size();
  if (i < n && p[i] == ']') {
    ++i;
  } else {
    for (;;) {
      uint64_t label = 0;
      // The UINT32_MAX limit means the cast below loses nothing. A comma before the closing
      // bracket is refused, since a digit must follow it.
      if (!plain_uint(p, n, i, UINT32_MAX, label)) return false;
      out.labels.push_back(static_cast<uint32_t>(label));
      if (i >= n) return false;
      if (p[i] == ']') {
        ++i;
        break;
      }
      if (p[i++] != ',') return false;
    }
  }
  // Exactly one closing brace must remain. Testing the length first keeps p[i] within the text.
  return i + 1 == n && p[i] == '}';
}

Result<NodeWriteRecord, JsonError> general(std::string_view bytes, const std::span<const std::string>* names) {
  if (names == nullptr) return json::record_from_slice(bytes, kNodeRecord);
  // The codec reads the names through this view during the call below. Clearing it afterwards
  // leaves no reference to the caller's list on the thread.
  t_projected_names = *names;
  auto record = json::record_from_slice(bytes, kProjectedNodeRecord);
  t_projected_names = {};
  return record;
}

}  // namespace node_text

namespace edge_text {

// The properties are checked for syntax but no values are built, and text is set only on success.
// An edge has no labels, so the record must close right after schema_version.
bool plain(std::string_view bytes, std::string_view& text) {
  constexpr std::string_view kHead = "{\"properties\":";
  constexpr std::string_view kTail = ",\"schema_version\":";
  if (!bytes.starts_with(kHead)) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = kHead.size();
  const size_t start = i;
  if (i >= n || p[i] != '{' || !plain_value(p, n, i)) return false;
  const size_t end = i;
  if (!bytes.substr(i).starts_with(kTail)) return false;
  i += kTail.size();
  uint64_t version = 0;
  if (!plain_uint(p, n, i, UINT64_MAX, version) || i + 1 != n || p[i] != '}') return false;
  // An object without members gives an empty view. Testing one character is enough because
  // plain_value accepts no whitespace, so an empty object can only be {}.
  text = p[start + 1] == '}' ? std::string_view() : bytes.substr(start, end - start);
  return true;
}

Result<std::string_view, JsonError> general(std::string_view bytes) {
  t_span = PropertiesSpan{bytes.data(), {}};
  auto record = json::record_from_slice(bytes, kEdgeRecordUnbuilt);
  // Copied out before t_span is cleared, and used only if the whole record was read without error.
  const std::string_view text = t_span.text;
  t_span = {};
  if (!record) return unexpected(std::move(record).error());
  return has_member(text) ? text : std::string_view();
}

}  // namespace edge_text

Result<std::string_view, JsonError> EdgeWriteRecord::properties_text(std::string_view bytes) {
  std::string_view text;
  // Either way the result is a view into bytes, which must outlive it, and it is empty when the
  // edge has no properties.
  if (edge_text::plain(bytes, text)) return text;
  return edge_text::general(bytes);
}

}  // namespace korvel
