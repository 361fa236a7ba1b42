// RuntimeValue: the query engine's value, the Row of named values that plan
// operators exchange, their type names and texts, and the bridge from stored
// property values. Values own their payloads; copies are deep and
// independent. Equality and texts recurse: values are depth-bounded where
// they enter the system (decoders, staging, the parser, the binding).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/node_record.h"
#include "korvel/core/property_value.h"

namespace korvel {

struct NodeRecord;
struct RuntimeValue;

using RuntimeList = std::vector<RuntimeValue>;
// Ordered by unsigned byte order of the keys, like PropertyMap.
using RuntimeMap = std::map<std::string, RuntimeValue, std::less<>>;

// Graph elements never come from a stored value; the executors build them
// from node and edge records.
struct NodeValue {
  NodeId id;
  std::vector<std::string> labels;  // a set: unique names in byte order
  RuntimeMap properties;
};

// A relationship has no id of its own: (edge_type, src, dst) names it.
struct RelValue {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  RuntimeMap properties;
};

// The items of a path in walk order: node, relationship, node, ... Nothing
// checks the alternation; path functions read items by position.
struct PathValue {
  RuntimeList items;
};

struct RuntimeValue {
  using Node = NodeValue;
  using Rel = RelValue;
  using Path = PathValue;

  enum class Kind : uint8_t {
    Null = 0, Bool, Integer, Float, String, List, Map, Node, Rel, Date, DateTime, Bytes, Vector,
    Vector8, Path
  };

  // Stored payload types are shared with PropertyValue so that conversion
  // moves them without re-encoding.
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, RuntimeList,
                               RuntimeMap, NodeValue, RelValue, Date, DateTime, ByteString,
                               std::vector<float>, VecI8, PathValue>;
  Variant v;

  RuntimeValue() = default;
  RuntimeValue(std::monostate) {}
  RuntimeValue(bool b) : v(b) {}
  RuntimeValue(int64_t i) : v(i) {}
  RuntimeValue(int i) : v(int64_t{i}) {}
  RuntimeValue(double d) : v(d) {}
  RuntimeValue(std::string s) : v(std::move(s)) {}
  RuntimeValue(std::string_view s) : v(std::string(s)) {}
  RuntimeValue(const char* s) : v(std::string(s)) {}
  RuntimeValue(RuntimeList l) : v(std::move(l)) {}
  RuntimeValue(RuntimeMap m) : v(std::move(m)) {}
  RuntimeValue(NodeValue n) : v(std::move(n)) {}
  RuntimeValue(RelValue r) : v(std::move(r)) {}
  RuntimeValue(Date d) : v(d) {}
  RuntimeValue(DateTime t) : v(t) {}
  RuntimeValue(ByteString b) : v(std::move(b)) {}
  RuntimeValue(std::vector<float> f) : v(std::move(f)) {}
  RuntimeValue(VecI8 q) : v(std::move(q)) {}
  RuntimeValue(PathValue p) : v(std::move(p)) {}

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool is_null() const { return v.index() == 0; }
  template <class T> const T* get_if() const { return std::get_if<T>(&v); }
  template <class T> T* get_if() { return std::get_if<T>(&v); }
};

// One row of bindings: name to value, looked up by the name's bytes,
// iterated in byte order of the names. Binding a present name replaces its
// value.
using Row = RuntimeMap;

// The name messages use for a value's kind: NULL, BOOLEAN, INTEGER, FLOAT,
// STRING, LIST, MAP, NODE, RELATIONSHIP, DATE, DATETIME, BYTES, VECTOR (both
// vector kinds) and PATH.
std::string_view runtime_value_type_name(const RuntimeValue& value);

// Debug text, e.g. Integer(1), List([String("a"), Null]),
// Node(NodeValue { id: NodeId(...), labels: {"L"}, properties: {} }).
std::string runtime_value_debug(const RuntimeValue& value);
void append_runtime_value_debug(std::string& out, const RuntimeValue& value);

// Plain text for concatenation and tostring: strings unquoted, booleans and
// numbers as written (floats never in exponent form, 1.0 as 1), every other
// kind its debug text. Null has no plain text; callers handle it first.
std::string runtime_value_to_text(const RuntimeValue& value);
void append_runtime_value_text(std::string& out, const RuntimeValue& value);

// Value equality of the query language (=, <>, IN, simple CASE): false when
// either side is Null; Integer and Float compare numerically; elements of
// lists and map values compare structurally; paths compare their nodes and
// relationships in order; Vector and Vector8 never equal. The other
// relations live in query/exec/ordering.h.
bool runtime_value_eq(const RuntimeValue& a, const RuntimeValue& b);

namespace value {

// Consumes a stored value; payloads move, nothing is re-encoded.
RuntimeValue property_value_to_runtime(PropertyValue value);

// The Node value of a stored node record: its id and labels as they are,
// every stored property converted; the record's other fields are dropped.
NodeValue property_map_to_runtime(NodeRecord record);

// False when `map` has no entry `name`; otherwise runtime_value_eq of the
// converted stored value (left) and `expected` (right).
bool property_equals_runtime(const PropertyMap& map, std::string_view name,
                             const RuntimeValue& expected);

// The memtable and equality-sidecar keys of every stored value equal to
// `value` under `=` (empty: nothing is equal); none when they cannot be
// listed (texts, which the string lookups serve, and composite values).
std::optional<std::vector<std::string>> index_keys_equal_to(const RuntimeValue& value);

}  // namespace value
}  // namespace korvel
