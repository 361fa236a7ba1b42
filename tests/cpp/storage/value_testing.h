// Test support for stored values: a structural equality that compares
// floats by their bits (so -0.0 and 0.0 differ and the round trips are
// exact), and a generator of random value trees.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "korvel/core/property_value.h"

namespace korvel::testing {

// A NaN equals itself here when the bits match, which == would deny.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Declared ahead because same_map and same_value call each other for nested values.
inline bool same_value(const PropertyValue& a, const PropertyValue& b);

inline bool same_map(const PropertyMap& a, const PropertyMap& b) {
  if (a.size() != b.size()) return false;
  // The sizes are known to be equal, so testing i alone keeps j in range too. Entries are compared
  // pairwise in iteration order.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same_value(i->second, j->second)) return false;
  }
  return true;
}

inline bool same_value(const PropertyValue& a, const PropertyValue& b) {
  // With the kinds equal, the type fetched from a below is also the one b holds, so both get_if
  // results can be dereferenced.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PropertyKind::Null: return true;
    case PropertyKind::Bool: return *a.get_if<bool>() == *b.get_if<bool>();
    case PropertyKind::I64: return *a.get_if<int64_t>() == *b.get_if<int64_t>();
    case PropertyKind::F64: return same_bits(*a.get_if<double>(), *b.get_if<double>());
    case PropertyKind::Str: return *a.get_if<std::string>() == *b.get_if<std::string>();
    case PropertyKind::Bytes: return *a.get_if<ByteString>() == *b.get_if<ByteString>();
    case PropertyKind::Vec: {
      const auto& x = *a.get_if<std::vector<float>>();
      const auto& y = *b.get_if<std::vector<float>>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_bits(x[i], y[i])) return false;
      return true;
    }
    case PropertyKind::VecI8:
      return same_bits(a.get_if<VecI8>()->scale, b.get_if<VecI8>()->scale) &&
             a.get_if<VecI8>()->codes == b.get_if<VecI8>()->codes;
    case PropertyKind::Date: return a.get_if<Date>()->days == b.get_if<Date>()->days;
    case PropertyKind::DateTime:
      return a.get_if<DateTime>()->micros == b.get_if<DateTime>()->micros;
    case PropertyKind::List: {
      const auto& x = *a.get_if<PropertyList>();
      const auto& y = *b.get_if<PropertyList>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case PropertyKind::Map: return same_map(*a.get_if<PropertyMap>(), *b.get_if<PropertyMap>());
  }
  // Reached only if the kind is none of the listed enumerators.
  return false;
}

// Random values: every variant, F64s drawn from all finite bit patterns
// plus now and then the quiet NaN or an infinity (the only non-finite
// values a stored F64 keeps bit for bit), Vec elements and VecI8 scales
// finite, strings with quotes, escapes, controls and multi-byte characters.
class RandomValues {
 public:
  // The seed fixes the generator's sequence, so a failing case can be drawn again from the same
  // seed.
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  uint64_t next() { return rng_(); }
  // Yields 0 to n - 1; n must not be 0, as it is the divisor.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  // Draws raw bit patterns until one is finite, which also brings up subnormals, -0.0 and extreme
  // exponents. Only patterns with all exponent bits set are rejected, 1 in 2048, so the loop soon
  // ends.
  double finite_f64() {
    for (;;) {
      uint64_t bits = rng_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      // One draw in four is replaced by a multiple of 1/8 from -125 to 124.875, since random bits
      // hardly ever give such plain numbers.
      if (std::isfinite(d)) return below(4) == 0 ? static_cast<double>(static_cast<int>(below(2000)) - 1000) / 8 : d;
    }
  }
  float finite_f32() {
    for (;;) {
      uint32_t bits = static_cast<uint32_t>(rng_());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      if (std::isfinite(f)) return f;
    }
  }

  std::string text() {
    // Each fragment is a whole character or more, so any concatenation stays valid UTF-8.
    static const char* fragments[] = {"a", "Z", " ", "\"", "\\", "/", "\t", "\n", "\x01", "\x1f",
                                   "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "$map", "{", "]", ":", ","};
    std::string s;
    // Zero to seven fragments, so about one text in eight is empty.
    size_t n = below(8);
    for (size_t i = 0; i < n; ++i) s += fragments[below(std::size(fragments))];
    return s;
  }

  PropertyValue value(int depth) {
    // At depth 0 only the ten kinds without children can be drawn, which ends the recursion. Above
    // that, 10 selects a list and 11 a map.
    size_t kinds = depth > 0 ? 12 : 10;
    switch (below(kinds)) {
      case 0: return PropertyValue();
      case 1: return PropertyValue(below(2) == 0);
      case 2: {
        int64_t v = static_cast<int64_t>(rng_());
        // Half of the integers span the full range; the others keep only the remainder, from -999
        // to 999.
        return PropertyValue(below(2) ? v : v % 1000);
      }
      case 3: {
        constexpr double kNonFinite[] = {std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity()};
        if (below(8) == 0) return PropertyValue(kNonFinite[below(3)]);
        return PropertyValue(finite_f64());
      }
      case 4: return PropertyValue(text());
      case 5: {
        ByteString b(below(6));
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return PropertyValue(std::move(b));
      }
      case 6: {
        std::vector<float> v(below(6));
        for (auto& x : v) x = finite_f32();
        return PropertyValue(std::move(v));
      }
      case 7: {
        VecI8 q;
        q.scale = finite_f32();
        q.codes.resize(below(6));
        for (auto& c : q.codes) c = static_cast<int8_t>(rng_());
        return PropertyValue(std::move(q));
      }
      case 8: return PropertyValue(Date{static_cast<int32_t>(rng_())});
      case 9: return PropertyValue(DateTime{static_cast<int64_t>(rng_())});
      case 10: {
        PropertyList l(below(4));
        // Each level of nesting uses up one depth: value(2) can hold a list of lists, whose
        // innermost elements are plain values.
        for (auto& x : l) x = value(depth - 1);
        return PropertyValue(std::move(l));
      }
      default: return PropertyValue(map(depth - 1));
    }
  }

  PropertyMap map(int depth) {
    PropertyMap m;
    size_t n = below(5);
    // Keys can repeat, the empty text above all. A repeated key replaces the earlier value, so the
    // map may end up with fewer than n entries.
    for (size_t i = 0; i < n; ++i) m.insert_or_assign(text(), value(depth));
    return m;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace korvel::testing
