#include "korvel/query/eval/ordering.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <compare>

#include "korvel/core/int_text.h"
#include "korvel/core/overloaded.h"

namespace korvel {

namespace {

bool list_structural_eq(const RuntimeList& a, const RuntimeList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), value_structural_eq);
}

template <class T>
ValueCmp three_way(const T& a, const T& b) {
  return a < b ? ValueCmp::Less : b < a ? ValueCmp::Greater : ValueCmp::Equal;
}

ValueCmp float_cmp(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return ValueCmp::Incomparable;
  return three_way(a, b);
}

void append_sized(std::string& out, std::string_view bytes) {
  append_int(out, bytes.size());
  out += ':';
  out += bytes;
}

}  // namespace

bool runtime_value_eq(const RuntimeValue& a, const RuntimeValue& b) {
  return std::visit(
      Overloaded{
          [](bool x, bool y) { return x == y; },
          [](int64_t x, int64_t y) { return x == y; },
          [](double x, double y) { return x == y; },
          // Across Integer and Float: the integer as the nearest binary64.
          [](int64_t x, double y) { return static_cast<double>(x) == y; },
          [](double x, int64_t y) { return x == static_cast<double>(y); },
          [](const std::string& x, const std::string& y) { return x == y; },
          [](const ByteString& x, const ByteString& y) { return x == y; },
          [](Date x, Date y) { return x.days == y.days; },
          [](DateTime x, DateTime y) { return x.micros == y.micros; },
          [](const RuntimeList& x, const RuntimeList& y) { return list_structural_eq(x, y); },
          [](const RuntimeMap& x, const RuntimeMap& y) { return runtime_map_eq(x, y); },
          [](const NodeValue& x, const NodeValue& y) { return x.id == y.id; },
          [](const RelValue& x, const RelValue& y) {
            return x.edge_type == y.edge_type && x.src == y.src && x.dst == y.dst;
          },
          // A path is its walk: the same nodes and relationships in order.
          [](const PathValue& x, const PathValue& y) {
            return std::equal(x.items.begin(), x.items.end(), y.items.begin(), y.items.end(),
                              runtime_value_eq);
          },
          // Null on either side, Vector, Vector8 and mixed kinds.
          [](const auto&, const auto&) { return false; },
      },
      a.v, b.v);
}

bool runtime_map_eq(const RuntimeMap& a, const RuntimeMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !value_structural_eq(ia->second, ib->second)) return false;
  }
  return true;
}

bool value_structural_eq(const RuntimeValue& a, const RuntimeValue& b) {
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      Overloaded{
          [](std::monostate, std::monostate) { return true; },
          [](bool x, bool y) { return x == y; },
          [](int64_t x, int64_t y) { return x == y; },
          [](double x, double y) { return x == y; },
          [](const std::string& x, const std::string& y) { return x == y; },
          [](const RuntimeList& x, const RuntimeList& y) { return list_structural_eq(x, y); },
          [](const RuntimeMap& x, const RuntimeMap& y) { return runtime_map_eq(x, y); },
          // A node or relationship is its identity: its properties are
          // only those its route read (a zero-length hop reads the whole
          // node, a projected hop a few properties), or those of an older
          // version.
          [](const NodeValue& x, const NodeValue& y) { return x.id == y.id; },
          [](const RelValue& x, const RelValue& y) {
            return x.edge_type == y.edge_type && x.src == y.src && x.dst == y.dst;
          },
          [](Date x, Date y) { return x.days == y.days; },
          [](DateTime x, DateTime y) { return x.micros == y.micros; },
          [](const ByteString& x, const ByteString& y) { return x == y; },
          // Component-wise IEEE equality.
          [](const std::vector<float>& x, const std::vector<float>& y) { return x == y; },
          [](const VecI8& x, const VecI8& y) { return x.scale == y.scale && x.codes == y.codes; },
          [](const PathValue& x, const PathValue& y) { return list_structural_eq(x.items, y.items); },
          [](const auto&, const auto&) { return false; },
      },
      a.v, b.v);
}

ValueCmp value_total_cmp(const RuntimeValue& a, const RuntimeValue& b) {
  return std::visit(
      Overloaded{
          [](bool x, bool y) { return three_way(x, y); },
          [](int64_t x, int64_t y) { return three_way(x, y); },
          [](int64_t x, double y) { return float_cmp(static_cast<double>(x), y); },
          [](double x, int64_t y) { return float_cmp(x, static_cast<double>(y)); },
          [](double x, double y) { return float_cmp(x, y); },
          // std::string compares through char_traits<char>, i.e. as unsigned
          // bytes, which is code-point order for UTF-8.
          [](const std::string& x, const std::string& y) {
            int c = x.compare(y);
            return c < 0 ? ValueCmp::Less : c > 0 ? ValueCmp::Greater : ValueCmp::Equal;
          },
          [](Date x, Date y) { return three_way(x.days, y.days); },
          [](DateTime x, DateTime y) { return three_way(x.micros, y.micros); },
          [](const auto&, const auto&) { return ValueCmp::Incomparable; },
      },
      a.v, b.v);
}

namespace {

bool is_nan(const RuntimeValue& v) {
  const double* d = v.get_if<double>();
  return d != nullptr && std::isnan(*d);
}

// An integer against a float that is not NaN, exactly.
ValueCmp integer_float_cmp(int64_t i, double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return ValueCmp::Less;
  if (d < -kTwo63) return ValueCmp::Greater;
  // Here trunc(d) is an int64.
  const double whole = std::trunc(d);
  const auto w = static_cast<int64_t>(whole);
  if (i != w) return i < w ? ValueCmp::Less : ValueCmp::Greater;
  const double fraction = d - whole;
  return fraction > 0 ? ValueCmp::Less : fraction < 0 ? ValueCmp::Greater : ValueCmp::Equal;
}

// Strings, booleans, then numbers, as openCypher orders them; strings
// first also keeps the first k texts of an ordered index the first k rows.
constexpr size_t kNumberRank = 2;

size_t kind_rank(const RuntimeValue& v) {
  if (v.get_if<std::string>()) return 0;
  if (v.get_if<bool>()) return 1;
  if (v.get_if<int64_t>() || v.get_if<double>()) return kNumberRank;
  return 3 + v.v.index();
}

}  // namespace

ValueCmp value_order_cmp(const RuntimeValue& a, const RuntimeValue& b) {
  // An Integer beside a Float by exact value: through binary64 two
  // integers beyond 2^53 can both tie with one float while one is less
  // than the other, and a sort or a top-k heap over such a relation picks
  // rows by the order it happens to compare them in.
  if (const int64_t* i = a.get_if<int64_t>()) {
    if (const double* d = b.get_if<double>(); d != nullptr && !std::isnan(*d)) return integer_float_cmp(*i, *d);
  } else if (const double* d = a.get_if<double>(); d != nullptr && !std::isnan(*d)) {
    if (const int64_t* j = b.get_if<int64_t>()) {
      const ValueCmp c = integer_float_cmp(*j, *d);
      return c == ValueCmp::Less ? ValueCmp::Greater : c == ValueCmp::Greater ? ValueCmp::Less : c;
    }
  }
  const ValueCmp c = value_total_cmp(a, b);
  if (c != ValueCmp::Incomparable) return c;
  const size_t ra = kind_rank(a), rb = kind_rank(b);
  if (ra != rb) return ra < rb ? ValueCmp::Less : ValueCmp::Greater;
  // NaN after every other number and level with itself: left incomparable,
  // one NaN would tie with every number and leave a sort without an order.
  if (ra == kNumberRank) {
    const bool an = is_nan(a), bn = is_nan(b);
    if (an && bn) return ValueCmp::Equal;
    if (an) return ValueCmp::Greater;
    if (bn) return ValueCmp::Less;
  }
  return c;
}

void value_sort_key(const RuntimeValue& value, std::string& out) {
  std::visit(
      Overloaded{
          [&](std::monostate) { out += "Z;"; },
          [&](bool b) { out += b ? "B1" : "B0"; },
          [&](int64_t i) {
            out += 'I';
            append_int(out, i);
            out += ';';
          },
          [&](double d) {
            // -0.0 keys as 0.0, since the two are equal; NaN keeps its bits.
            if (d == 0) d = 0.0;
            out += 'F';
            append_hex(out, std::bit_cast<uint64_t>(d), 16);
            out += ';';
          },
          [&](const std::string& s) {
            out += 'S';
            append_sized(out, s);
          },
          [&](const RuntimeList& items) {
            out += 'L';
            append_int(out, items.size());
            out += ':';
            for (const auto& item : items) value_sort_key(item, out);
          },
          [&](const RuntimeMap& map) {
            out += 'M';
            append_int(out, map.size());
            out += ':';
            for (const auto& [key, item] : map) {
              append_int(out, key.size());
              out += '=';
              out += key;
              value_sort_key(item, out);
            }
          },
          [&](const NodeValue& n) {
            out += 'N';
            out += n.id.to_string();
            out += ';';
          },
          [&](const RelValue& r) {
            out += 'R';
            append_sized(out, r.edge_type);
            out += r.src.to_string();
            out += '>';
            out += r.dst.to_string();
            out += ';';
          },
          [&](Date d) {
            out += 'D';
            append_int(out, d.days);
            out += ';';
          },
          [&](DateTime t) {
            out += 'T';
            append_int(out, t.micros);
            out += ';';
          },
          [&](const ByteString& b) {
            out += 'Y';
            append_int(out, b.size());
            out += ':';
            for (uint8_t x : b) append_hex(out, x, 2);
          },
          [&](const std::vector<float>& f) {
            out += 'V';
            append_int(out, f.size());
            out += ':';
            // -0.0 keys as 0.0 here too: components compare by IEEE
            // equality, and equal vectors must share a key to group,
            // count and dedupe as one.
            for (float x : f) append_hex(out, std::bit_cast<uint32_t>(x == 0 ? 0.0f : x), 8);
          },
          [&](const VecI8& q) {
            out += 'W';
            append_hex(out, std::bit_cast<uint32_t>(q.scale == 0 ? 0.0f : q.scale), 8);
            out += ':';
            append_int(out, q.codes.size());
            out += ':';
            for (int8_t c : q.codes) append_hex(out, static_cast<uint8_t>(c), 2);
          },
          [&](const PathValue& p) {
            out += 'P';
            append_int(out, p.items.size());
            out += ':';
            for (const auto& item : p.items) value_sort_key(item, out);
          },
      },
      value.v);
}

std::string row_sort_key(const Row& row) {
  std::string out;
  for (const auto& [name, value] : row) {
    out += name;
    out += '=';
    value_sort_key(value, out);
    out += ';';
  }
  return out;
}

}  // namespace korvel
