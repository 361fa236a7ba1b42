// PropertyValue: a stored property value, twelve variants in a fixed order;
// PropertyMap: properties by name, iterated in unsigned byte order of names.
// Values own their payloads; copies are deep. Equality, debug text and depth
// recurse: values reaching them are depth-bounded by the decoders and staging.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel {

struct PropertyValue;

// std::less<std::string> compares through char_traits<char>::lt, which
// orders as unsigned char: exactly the byte order the encoders need.
using PropertyMap = std::map<std::string, PropertyValue, std::less<>>;
using PropertyList = std::vector<PropertyValue>;
using ByteString = std::vector<uint8_t>;

struct VecI8 {
  std::vector<int8_t> codes;
  float scale = 0.0f;
};
struct Date {
  int32_t days = 0;  // since 1970-01-01, proleptic Gregorian
};
struct DateTime {
  int64_t micros = 0;  // since 1970-01-01T00:00:00 UTC
};

enum class PropertyKind : uint8_t {
  Null = 0, Bool, I64, F64, Str, Bytes, Vec, VecI8, Date, DateTime, List, Map
};

struct PropertyValue {
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, ByteString,
                               std::vector<float>, VecI8, Date, DateTime, PropertyList,
                               PropertyMap>;
  Variant v;

  PropertyValue() = default;
  PropertyValue(std::monostate) {}
  PropertyValue(bool b) : v(b) {}
  PropertyValue(int64_t i) : v(i) {}
  PropertyValue(int i) : v(int64_t{i}) {}
  PropertyValue(double d) : v(d) {}
  PropertyValue(std::string s) : v(std::move(s)) {}
  PropertyValue(const char* s) : v(std::string(s)) {}
  PropertyValue(ByteString b) : v(std::move(b)) {}
  PropertyValue(std::vector<float> f) : v(std::move(f)) {}
  PropertyValue(VecI8 q) : v(std::move(q)) {}
  PropertyValue(Date d) : v(d) {}
  PropertyValue(DateTime t) : v(t) {}
  PropertyValue(PropertyList l) : v(std::move(l)) {}
  PropertyValue(PropertyMap m) : v(std::move(m)) {}

  PropertyKind kind() const { return static_cast<PropertyKind>(v.index()); }
  bool is_null() const { return v.index() == 0; }
  template <class T> const T* get_if() const { return std::get_if<T>(&v); }
  template <class T> T* get_if() { return std::get_if<T>(&v); }

  // Structural equality: variants never equal across kinds; floats by IEEE
  // equality (NaN unequal to itself, 0.0 == -0.0).
  friend bool operator==(const PropertyValue& a, const PropertyValue& b);

  // Debug text, e.g. I64(-5), Str("a"), Map({"k": Null}).
  std::string debug_string() const;
  void append_debug(std::string& out) const;
};

bool property_map_eq(const PropertyMap& a, const PropertyMap& b);

// Nesting depth of a value: 0 for scalars and vectors, 1 + the deepest
// element for lists and maps.
size_t property_value_depth(const PropertyValue& v);

}  // namespace korvel
