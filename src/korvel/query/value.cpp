#include "korvel/query/value.h"

#include <algorithm>

namespace korvel {

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

bool list_eq(const RuntimeList& a, const RuntimeList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), runtime_value_eq);
}

bool map_eq(const RuntimeMap& a, const RuntimeMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !runtime_value_eq(ia->second, ib->second)) return false;
  }
  return true;
}

}  // namespace

bool runtime_value_eq(const RuntimeValue& a, const RuntimeValue& b) {
  using Node = RuntimeValue::Node;
  using Rel = RuntimeValue::Rel;
  return std::visit(
      Overloaded{
          [](bool x, bool y) { return x == y; },
          [](int64_t x, int64_t y) { return x == y; },
          [](double x, double y) { return x == y; },
          // Across Integer and Float: the integer as a 64-bit float.
          [](int64_t x, double y) { return static_cast<double>(x) == y; },
          [](double x, int64_t y) { return x == static_cast<double>(y); },
          [](const std::string& x, const std::string& y) { return x == y; },
          [](const ByteString& x, const ByteString& y) { return x == y; },
          [](Date x, Date y) { return x.days == y.days; },
          [](DateTime x, DateTime y) { return x.micros == y.micros; },
          [](const RuntimeList& x, const RuntimeList& y) { return list_eq(x, y); },
          [](const RuntimeMap& x, const RuntimeMap& y) { return map_eq(x, y); },
          [](const Node& x, const Node& y) { return x.id == y.id; },
          [](const Rel& x, const Rel& y) {
            return x.edge_type == y.edge_type && x.src == y.src && x.dst == y.dst;
          },
          // Null on either side, Vector, Vector8, Path and mixed kinds.
          [](const auto&, const auto&) { return false; },
      },
      a.v, b.v);
}

namespace value {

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
  if (it == map.end()) return false;
  return runtime_value_eq(property_value_to_runtime(it->second), expected);
}

}  // namespace value
}  // namespace korvel
