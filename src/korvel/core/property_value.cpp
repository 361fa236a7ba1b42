/*
 * Compares, prints and measures property values by dispatching on the variant's active
 * alternative. Scalars and vectors are handled directly, while lists and maps call back into the
 * same operation for each element, so stack use grows with nesting depth. Debug printing passes
 * one output string down the whole recursion, and each level appends its own opening and closing
 * text around its children. Nothing here changes a value.
 */
#include "korvel/core/property_value.h"

#include <algorithm>
#include <charconv>

#include "korvel/core/debug_text.h"
#include "korvel/core/float_text.h"
#include "korvel/core/int_text.h"
#include "korvel/core/overloaded.h"

namespace korvel {

namespace {

// Vectors of different lengths compare unequal, because the four-iterator std::equal checks both
// ends.
bool vec_eq(const std::vector<float>& a, const std::vector<float>& b) {
  // Element-wise IEEE equality, so NaN never matches and 0.0 matches -0.0.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Writes the brackets and separators only; the callback must append the element itself to the same
// string. Bytes 1 and 2 give [1, 2], and an empty sequence gives [].
template <class Seq, class Fn>
void append_seq(std::string& out, const Seq& seq, Fn&& each) {
  out += '[';
  bool first = true;
  for (const auto& x : seq) {
    if (!first) out += ", ";
    first = false;
    each(x);
  }
  out += ']';
}

}  // namespace

bool operator==(const PropertyValue& a, const PropertyValue& b) {
  // Rejects mixed kinds without converting, so I64(1) and F64(1.0) are unequal. It also guarantees
  // that the visit below sees two values of the same alternative.
  if (a.v.index() != b.v.index()) return false;
  // Visiting two variants requires a handler for all 144 pairings of the twelve alternatives,
  // which is why the generic arm must exist.
  return std::visit(
      Overloaded{
          [](std::monostate, std::monostate) { return true; },
          [](bool x, bool y) { return x == y; },
          [](int64_t x, int64_t y) { return x == y; },
          [](double x, double y) { return x == y; },
          [](const std::string& x, const std::string& y) { return x == y; },
          [](const ByteString& x, const ByteString& y) { return x == y; },
          [](const std::vector<float>& x, const std::vector<float>& y) { return vec_eq(x, y); },
          [](const VecI8& x, const VecI8& y) { return x.scale == y.scale && x.codes == y.codes; },
          [](Date x, Date y) { return x.days == y.days; },
          [](DateTime x, DateTime y) { return x.micros == y.micros; },
          [](const PropertyList& x, const PropertyList& y) {
            // Elements go back through operator==, so a list holding NaN is unequal even to
            // itself.
            return std::equal(x.begin(), x.end(), y.begin(), y.end());
          },
          [](const PropertyMap& x, const PropertyMap& y) { return property_map_eq(x, y); },
          // Same index implies same alternative; this arm is never taken.
          [](const auto&, const auto&) { return false; },
      },
      a.v, b.v);
}

// Walks both maps in step, which works because they share one key order: equal maps must show the
// same name at each position. The size test comes first because the loop checks only ia against
// its end; without it ib could run past the end of a shorter b.
bool property_map_eq(const PropertyMap& a, const PropertyMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !(ia->second == ib->second)) return false;
  }
  return true;
}

void PropertyValue::append_debug(std::string& out) const {
  std::visit(Overloaded{
                 [&](std::monostate) { out += "Null"; },
                 [&](bool x) { out += x ? "Bool(true)" : "Bool(false)"; },
                 [&](int64_t x) {
                   out += "I64(";
                   append_int(out, x);
                   out += ')';
                 },
                 [&](double x) {
                   out += "F64(";
                   float_text::append_f64_debug(out, x);
                   out += ')';
                 },
                 [&](const std::string& x) {
                   out += "Str(";
                   append_debug_quoted(out, x);
                   out += ')';
                 },
                 [&](const ByteString& x) {
                   out += "Bytes(";
                   append_seq(out, x, [&](uint8_t b) { append_int(out, b); });
                   out += ')';
                 },
                 [&](const std::vector<float>& x) {
                   out += "Vec(";
                   append_seq(out, x, [&](float f) { float_text::append_f32_debug(out, f); });
                   out += ')';
                 },
                 [&](const VecI8& x) {
                   out += "VecI8 { codes: ";
                   append_seq(out, x.codes, [&](int8_t c) { append_int(out, int{c}); });
                   out += ", scale: ";
                   float_text::append_f32_debug(out, x.scale);
                   out += " }";
                 },
                 [&](Date x) {
                   out += "Date(";
                   append_int(out, x.days);
                   out += ')';
                 },
                 [&](DateTime x) {
                   out += "DateTime(";
                   append_int(out, x.micros);
                   out += ')';
                 },
                 [&](const PropertyList& x) {
                   out += "List(";
                   append_seq(out, x, [&](const PropertyValue& e) { e.append_debug(out); });
                   out += ')';
                 },
                 [&](const PropertyMap& x) {
                   out += "Map({";
                   bool first = true;
                   // Iteration follows the map's key order, so the text doesn't depend on
                   // insertion order.
                   for (const auto& [name, value] : x) {
                     if (!first) out += ", ";
                     first = false;
                     append_debug_quoted(out, name);
                     out += ": ";
                     value.append_debug(out);
                   }
                   out += "})";
                 },
             },
             v);
}

std::string PropertyValue::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

// Each container adds one to its deepest child, and an empty one still counts as 1. For
// List([I64(1), List([])]) the integer gives 0 and the inner list 1, so the result is 2.
size_t property_value_depth(const PropertyValue& value) {
  if (const auto* list = value.get_if<PropertyList>()) {
    size_t deepest = 0;
    for (const auto& e : *list) deepest = std::max(deepest, property_value_depth(e));
    return deepest + 1;
  }
  if (const auto* map = value.get_if<PropertyMap>()) {
    size_t deepest = 0;
    // Only the values add depth; names are ignored.
    for (const auto& [name, e] : *map) deepest = std::max(deepest, property_value_depth(e));
    return deepest + 1;
  }
  return 0;
}

}  // namespace korvel
