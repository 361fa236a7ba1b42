// RuntimeValue: the query engine's value, and the bridge from stored
// property values to it. Equality recurses; values are depth-bounded where
// they enter the system (decoders, staging, the parser).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"

namespace korvel {

struct RuntimeValue;

using RuntimeList = std::vector<RuntimeValue>;
// Ordered by unsigned byte order of the keys, like PropertyMap.
using RuntimeMap = std::map<std::string, RuntimeValue, std::less<>>;

struct RuntimeValue {
  // Graph elements never come from a stored value; the executor fills them.
  struct Node {
    NodeId id;
    std::vector<std::string> labels;  // a set: unique names in byte order
    RuntimeMap properties;
  };
  struct Rel {
    std::string edge_type;
    NodeId src;
    NodeId dst;
    RuntimeMap properties;
  };
  struct Path {
    std::vector<RuntimeValue> nodes;
    std::vector<RuntimeValue> rels;
  };

  enum class Kind : uint8_t {
    Null = 0, Bool, Integer, Float, String, List, Map, Date, DateTime, Bytes, Vector, Vector8,
    Node, Rel, Path
  };

  // Stored payload types are shared with PropertyValue so that conversion
  // moves them without re-encoding.
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, RuntimeList,
                               RuntimeMap, Date, DateTime, ByteString, std::vector<float>, VecI8,
                               Node, Rel, Path>;
  Variant v;

  RuntimeValue() = default;
  RuntimeValue(std::monostate) {}
  RuntimeValue(bool b) : v(b) {}
  RuntimeValue(int64_t i) : v(i) {}
  RuntimeValue(int i) : v(int64_t{i}) {}
  RuntimeValue(double d) : v(d) {}
  RuntimeValue(std::string s) : v(std::move(s)) {}
  RuntimeValue(const char* s) : v(std::string(s)) {}
  RuntimeValue(RuntimeList l) : v(std::move(l)) {}
  RuntimeValue(RuntimeMap m) : v(std::move(m)) {}
  RuntimeValue(Date d) : v(d) {}
  RuntimeValue(DateTime t) : v(t) {}
  RuntimeValue(ByteString b) : v(std::move(b)) {}
  RuntimeValue(std::vector<float> f) : v(std::move(f)) {}
  RuntimeValue(VecI8 q) : v(std::move(q)) {}
  RuntimeValue(Node n) : v(std::move(n)) {}
  RuntimeValue(Rel r) : v(std::move(r)) {}
  RuntimeValue(Path p) : v(std::move(p)) {}

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool is_null() const { return v.index() == 0; }
  template <class T> const T* get_if() const { return std::get_if<T>(&v); }
  template <class T> T* get_if() { return std::get_if<T>(&v); }
};

// One result row: binding name to value, looked up by name, iterated in
// byte order of the names.
using Row = std::map<std::string, RuntimeValue, std::less<>>;

// Value equality of the query language: false when either side is Null;
// Integer and Float compare numerically; Vector, Vector8 and Path never equal.
bool runtime_value_eq(const RuntimeValue& a, const RuntimeValue& b);

namespace value {

// Consumes a stored value; payloads move, nothing is re-encoded.
RuntimeValue property_value_to_runtime(PropertyValue value);

// False when `map` has no entry `name`; otherwise runtime_value_eq of the
// converted stored value (left) and `expected` (right).
bool property_equals_runtime(const PropertyMap& map, std::string_view name,
                             const RuntimeValue& expected);

}  // namespace value
}  // namespace korvel
