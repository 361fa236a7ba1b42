/*
 * Writes runtime values as text and converts stored property values into runtime values. The debug
 * form names each value's kind and recurses through lists, maps, nodes, relationships and paths;
 * the plain form writes strings, booleans and numbers bare and hands the rest to the debug form.
 * The conversions take their argument by value and move its contents out, so a caller that passes
 * a temporary or a moved value avoids deep copies. A further function turns a comparison value
 * into the property index keys to look up.
 */
#include "korvel/query/value.h"

#include <charconv>
#include <cmath>

#include "korvel/core/debug_text.h"
#include "korvel/core/float_text.h"
#include "korvel/core/int_text.h"
#include "korvel/core/node_record.h"
#include "korvel/core/overloaded.h"
#include "korvel/storage/memtable/memtable.h"

namespace korvel {

namespace {

// Calls append_runtime_value_debug for each entry, which calls back for nested maps, so stack use
// grows with the nesting depth.
void append_properties_debug(std::string& out, const RuntimeMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : map) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, key);
    out += ": ";
    append_runtime_value_debug(out, item);
  }
  out += '}';
}

void append_items_debug(std::string& out, const RuntimeList& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    append_runtime_value_debug(out, items[i]);
  }
  out += ']';
}

// The callback writes its element straight into the output string, between the separators written
// here. An empty vector gives `[]`.
template <class T, class F>
void append_bracketed(std::string& out, const std::vector<T>& items, F&& each) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    each(items[i]);
  }
  out += ']';
}

// Shortest digits that read back, never an exponent: 1e21 is a 1 and 21
// zeros, 1e-7 is 0.0000001, 1.0 is 1, -0.0 is -0.
void append_float_plain(std::string& out, double v) {
  // Infinities and NaN have no digits to write, so they are dealt with before the fixed notation.
  if (float_text::append_non_finite(out, v)) return;
  float_text::append_f64_fixed(out, v);
}

}  // namespace

// Both vector kinds share one name, so the quantised form does not show in the type name. Without
// a default label, compilers can warn when a new kind is missing from the switch.
std::string_view runtime_value_type_name(const RuntimeValue& value) {
  using K = RuntimeValue::Kind;
  switch (value.kind()) {
    case K::Null: return "NULL";
    case K::Bool: return "BOOLEAN";
    case K::Integer: return "INTEGER";
    case K::Float: return "FLOAT";
    case K::String: return "STRING";
    case K::List: return "LIST";
    case K::Map: return "MAP";
    case K::Node: return "NODE";
    case K::Rel: return "RELATIONSHIP";
    case K::Date: return "DATE";
    case K::DateTime: return "DATETIME";
    case K::Bytes: return "BYTES";
    case K::Vector: return "VECTOR";
    case K::Vector8: return "VECTOR";
    case K::Path: return "PATH";
  }
  return "NULL";
}

// Appends to one string throughout, so nested values need no temporary strings. A list of the
// integer 1 and a null reads `List([Integer(1), Null])`. A new alternative that none of the
// handlers accepts does not compile, so this function has to be extended along with the variant.
void append_runtime_value_debug(std::string& out, const RuntimeValue& value) {
  std::visit(
      Overloaded{
          [&](std::monostate) { out += "Null"; },
          [&](bool b) { out += b ? "Bool(true)" : "Bool(false)"; },
          [&](int64_t i) {
            out += "Integer(";
            append_int(out, i);
            out += ')';
          },
          [&](double d) {
            out += "Float(";
            float_text::append_f64_debug(out, d);
            out += ')';
          },
          [&](const std::string& s) {
            out += "String(";
            append_debug_quoted(out, s);
            out += ')';
          },
          [&](const RuntimeList& items) {
            out += "List(";
            append_items_debug(out, items);
            out += ')';
          },
          [&](const RuntimeMap& map) {
            out += "Map(";
            append_properties_debug(out, map);
            out += ')';
          },
          [&](const NodeValue& n) {
            out += "Node(NodeValue { id: ";
            out += n.id.debug_string();
            out += ", labels: {";
            for (size_t i = 0; i < n.labels.size(); ++i) {
              if (i != 0) out += ", ";
              append_debug_quoted(out, n.labels[i]);
            }
            out += "}, properties: ";
            append_properties_debug(out, n.properties);
            out += " })";
          },
          [&](const RelValue& r) {
            out += "Rel(RelValue { edge_type: ";
            append_debug_quoted(out, r.edge_type);
            out += ", src: ";
            out += r.src.debug_string();
            out += ", dst: ";
            out += r.dst.debug_string();
            out += ", properties: ";
            append_properties_debug(out, r.properties);
            out += " })";
          },
          [&](Date d) {
            // Dates show their stored day count and datetimes their stored microseconds, not
            // calendar text.
            out += "Date(";
            append_int(out, d.days);
            out += ')';
          },
          [&](DateTime t) {
            out += "DateTime(";
            append_int(out, t.micros);
            out += ')';
          },
          [&](const ByteString& b) {
            out += "Bytes(";
            append_bracketed(out, b, [&](uint8_t x) { append_int(out, x); });
            out += ')';
          },
          [&](const std::vector<float>& f) {
            out += "Vector(";
            append_bracketed(out, f, [&](float x) { float_text::append_f32_debug(out, x); });
            out += ')';
          },
          [&](const VecI8& q) {
            out += "Vector8 { codes: ";
            append_bracketed(out, q.codes, [&](int8_t x) { append_int(out, x); });
            out += ", scale: ";
            float_text::append_f32_debug(out, q.scale);
            out += " }";
          },
          [&](const PathValue& p) {
            out += "Path(";
            append_items_debug(out, p.items);
            out += ')';
          },
      },
      value.v);
}

std::string runtime_value_debug(const RuntimeValue& value) {
  std::string out;
  append_runtime_value_debug(out, value);
  return out;
}

// The bare form applies to the outermost value alone: a string is written without quotes, but the
// same string inside a list goes through the debug form and is quoted. Null has no case here and
// comes out as `Null`.
void append_runtime_value_text(std::string& out, const RuntimeValue& value) {
  if (auto* s = value.get_if<std::string>()) {
    out += *s;
  } else if (auto* b = value.get_if<bool>()) {
    out += *b ? "true" : "false";
  } else if (auto* i = value.get_if<int64_t>()) {
    append_int(out, *i);
  } else if (auto* d = value.get_if<double>()) {
    append_float_plain(out, *d);
  } else {
    append_runtime_value_debug(out, value);
  }
}

std::string runtime_value_to_text(const RuntimeValue& value) {
  std::string out;
  append_runtime_value_text(out, value);
  return out;
}

namespace value {

// `value` is this function's own copy and is visited as an lvalue, so the handlers bind to its
// contents by reference and may move from them. Lists and maps convert their elements by
// recursion.
RuntimeValue property_value_to_runtime(PropertyValue value) {
  return std::visit(
      Overloaded{
          [](std::monostate) { return RuntimeValue(); },
          [](bool x) { return RuntimeValue(x); },
          [](int64_t x) { return RuntimeValue(x); },
          [](double x) { return RuntimeValue(x); },
          [](std::string& x) { return RuntimeValue(std::move(x)); },
          [](ByteString& x) { return RuntimeValue(std::move(x)); },
          [](std::vector<float>& x) { return RuntimeValue(std::move(x)); },
          [](VecI8& x) { return RuntimeValue(std::move(x)); },
          [](Date x) { return RuntimeValue(x); },
          [](DateTime x) { return RuntimeValue(x); },
          [](PropertyList& x) {
            RuntimeList out;
            out.reserve(x.size());
            for (auto& e : x) out.push_back(property_value_to_runtime(std::move(e)));
            return RuntimeValue(std::move(out));
          },
          [](PropertyMap& x) {
            RuntimeMap out;
            // Extracting nodes moves the names as well as the values; entries
            // arrive in name order, so every insert lands at the end.
            while (!x.empty()) {
              // Keys are const while they sit in the map; a node handle gives mutable access,
              // which is what lets the name be moved.
              auto node = x.extract(x.begin());
              out.emplace_hint(out.end(), std::move(node.key()),
                               property_value_to_runtime(std::move(node.mapped())));
            }
            return RuntimeValue(std::move(out));
          },
      },
      value.v);
}

bool property_equals_runtime(const PropertyMap& map, std::string_view name,
                             const RuntimeValue& expected) {
  auto it = map.find(name);
  // A missing property equals nothing, not even an expected null.
  if (it == map.end()) return false;
  // The map is const, so the conversion works on a copy of the stored value; for long strings or
  // lists each comparison pays for that copy.
  return runtime_value_eq(property_value_to_runtime(it->second), expected);
}

// Consumes the record: labels and properties are taken out one by one until both containers are
// empty.
NodeValue property_map_to_runtime(NodeRecord record) {
  NodeValue node;
  node.id = record.id;
  node.labels.reserve(record.labels.size());
  // LabelSet iterates in byte order without repeats: the order NodeValue keeps.
  while (!record.labels.empty()) {
    // Set elements are const in place, so the label is extracted to be moved instead of copied.
    node.labels.push_back(std::move(record.labels.extract(record.labels.begin()).value()));
  }
  while (!record.properties.empty()) {
    auto entry = record.properties.extract(record.properties.begin());
    // Properties leave the record in name order, which makes the end of the new map the right hint
    // for each insert.
    node.properties.emplace_hint(node.properties.end(), std::move(entry.key()),
                                 property_value_to_runtime(std::move(entry.mapped())));
  }
  return node;
}

// The property index keys of every stored value equal to `value` under the
// query language's `=`; none when there are too many to list. The indexes
// key values by kind, and `=` compares an integer with a float as the
// nearest binary64, so a number has an integer and a float key.
std::optional<std::vector<std::string>> index_keys_equal_to(const RuntimeValue& value) {
  // Every integer below 2^53 in magnitude is a distinct binary64.
  constexpr double kExact = 9007199254740992.0;
  std::vector<std::string> keys;
  // A value for which property_index_key returns nothing is left out of the list without an error.
  auto add = [&](const PropertyValue& v) {
    if (auto key = property_index_key(v)) keys.push_back(std::move(*key));
  };
  if (const int64_t* i = value.get_if<int64_t>()) {
    add(PropertyValue{*i});
    // The integer 3 yields the keys of 3 and of 3.0. For 2^53 + 1 the cast rounds, so the float
    // key is that of 2^53, in line with how `=` compares the two kinds.
    add(PropertyValue{static_cast<double>(*i)});
  } else if (const double* d = value.get_if<double>()) {
    // NaN equals nothing, so the answer is an empty list: a definite no match, unlike nullopt,
    // which says that the keys cannot be listed.
    if (std::isnan(*d)) return keys;
    add(PropertyValue{*d});
    // A float with a fraction, such as 2.5, equals no integer and keeps its one key, while 3.0
    // goes on to add the integer 3. Infinity passes the trunc test, so without the isfinite test
    // it would wrongly end as nullopt below.
    if (std::isfinite(*d) && std::trunc(*d) == *d) {
      // From 2^53 on, several integers round to the same float: 2^53 and 2^53 + 1 both compare
      // equal to 9007199254740992.0. Adding one integer key would miss the others, so no list is
      // given. The bound also keeps the cast below within the range of int64_t.
      if (std::fabs(*d) >= kExact) return std::nullopt;
      add(PropertyValue{static_cast<int64_t>(*d)});
    }
  } else if (const bool* b = value.get_if<bool>()) {
    add(PropertyValue{*b});
  } else if (const Date* date = value.get_if<Date>()) {
    add(PropertyValue{*date});
  } else if (const DateTime* t = value.get_if<DateTime>()) {
    add(PropertyValue{*t});
  } else if (const ByteString* bytes = value.get_if<ByteString>()) {
    add(PropertyValue{*bytes});
  } else {
    // The remaining kinds, strings and null among them, get nullopt and not an empty list, so a
    // caller must not read this as no match.
    return std::nullopt;
  }
  return keys;
}

}  // namespace value
}  // namespace korvel
