/*
 * Tests property predicates in two ways: row by row against decoded values, and against a column
 * chunk's minimum and maximum to rule out a row group at once. The row path runs from matches_all
 * through matches_value to compare_values, and there an incomparable pair fails the predicate. The
 * statistics path runs from may_match_stats to compare_stat_scalars, with literal_bounds reducing
 * a list to its two ends, and there a missing or incomparable bound cannot rule the group out. The
 * functions share the ordering helpers and hold no state, so they need no order of calls.
 */
#include "korvel/storage/sst/predicates.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace korvel::predicates {
namespace {

using T = StatScalar::Type;

template <class A, class B>
Comparison order(A a, B b) {
  return a < b ? Comparison::Less : b < a ? Comparison::Greater : Comparison::Equal;
}

// Less / greater by IEEE comparison, equal otherwise: a NaN on either side
// compares equal.
Comparison float_order(double a, double b) {
  return a < b ? Comparison::Less : a > b ? Comparison::Greater : Comparison::Equal;
}

Comparison byte_order(const void* a, size_t a_len, const void* b, size_t b_len) {
  const size_t n = std::min(a_len, b_len);
  // The zero-length case skips memcmp, which must not be given a null pointer even for no bytes;
  // an empty container may have one. memcmp compares bytes as unsigned.
  const int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c < 0 ? Comparison::Less : Comparison::Greater;
  // Only a tie on the common prefix gets here, so the shorter string sorts first: "ab" against
  // "abc" ties on 2 bytes, then 2 < 3 gives Less.
  return order(a_len, b_len);
}

// Utf8 and LargeUtf8 literals share one C++ type at two positions of the variant, so they are told
// apart by index, and the same pointer can serve for both.
Comparison bytes_vs(const std::string& s, const StatScalar& lit) {
  const auto* t = std::get_if<5>(&lit.value);
  if (t == nullptr) t = std::get_if<6>(&lit.value);
  if (t == nullptr) return Comparison::Incomparable;
  return byte_order(s.data(), s.size(), t->data(), t->size());
}

// Incomparable keeps: statistics that cannot be compared prove nothing.
bool keeps(Comparison c, bool on_less, bool on_equal, bool on_greater) {
  switch (c) {
    case Comparison::Less: return on_less;
    case Comparison::Equal: return on_equal;
    case Comparison::Greater: return on_greater;
    case Comparison::Incomparable: return true;
  }
  return true;
}

// Can the chunk hold a value at or below the literal? With min 10 and literal 5 the comparison is
// Greater and the answer is no.
bool keep_le(const std::optional<StatScalar>& min, const StatScalar& lit) {
  return !min || keeps(compare_stat_scalars(*min, lit), true, true, false);
}
// The mirror test for values at or above the literal: max 20 against 25 is Less, so no.
bool keep_ge(const std::optional<StatScalar>& max, const StatScalar& lit) {
  return !max || keeps(compare_stat_scalars(*max, lit), false, true, true);
}

}  // namespace

// The numbers given to std::get and std::get_if are positions in the literal's variant. They must
// stay in step with StatScalar::Type, here and in compare_stat_scalars, if alternatives are added
// or moved.
Comparison compare_values(const PropertyValue& stored, const StatScalar& literal) {
  switch (stored.kind()) {
    case PropertyKind::Bool:
      if (const bool* b = std::get_if<0>(&literal.value)) return order(*stored.get_if<bool>(), *b);
      return Comparison::Incomparable;
    case PropertyKind::I64: {
      const int64_t v = *stored.get_if<int64_t>();
      switch (literal.type()) {
        case T::Int32: return order(v, int64_t{std::get<1>(literal.value)});
        case T::Date32: return order(v, int64_t{std::get<8>(literal.value)});
        case T::Int64: return order(v, std::get<2>(literal.value));
        case T::TimestampMicrosUtc: return order(v, std::get<9>(literal.value));
        default: return Comparison::Incomparable;
      }
    }
    case PropertyKind::F64: {
      const double v = *stored.get_if<double>();
      // Widening a float is exact but does not restore lost digits: a stored 0.1 is Less than the
      // Float32 literal 0.1, which widens to about 0.1000000015.
      if (const float* f = std::get_if<3>(&literal.value)) return float_order(v, double{*f});
      if (const double* d = std::get_if<4>(&literal.value)) return float_order(v, *d);
      return Comparison::Incomparable;
    }
    case PropertyKind::Str: return bytes_vs(*stored.get_if<std::string>(), literal);
    case PropertyKind::Bytes: {
      const auto* b = std::get_if<7>(&literal.value);
      if (b == nullptr) return Comparison::Incomparable;
      const ByteString& s = *stored.get_if<ByteString>();
      return byte_order(s.data(), s.size(), b->data(), b->size());
    }
    default: return Comparison::Incomparable;
  }
}

bool matches_value(const PropertyPredicate& predicate, const PropertyValue* stored) {
  using K = PropertyPredicate::Kind;
  const bool present = stored != nullptr && !stored->is_null();
  switch (predicate.kind) {
    case K::IsNotNull: return present;
    case K::IsNull: return !present;
    default: break;
  }
  // Past this point stored can be dereferenced. An absent or null value fails every comparison, In
  // included.
  if (!present) return false;
  if (predicate.kind == K::In) {
    for (const StatScalar& lit : predicate.literals) {
      // Incomparable literals are passed over, so a list of mixed types can still match on one of
      // them.
      if (compare_values(*stored, lit) == Comparison::Equal) return true;
    }
    return false;
  }
  if (predicate.literals.empty()) return false;
  const Comparison c = compare_values(*stored, predicate.literals.front());
  // Incomparable satisfies none of these cases. A NaN, which compares equal, passes Eq, Le and Ge
  // but not Lt or Gt.
  switch (predicate.kind) {
    case K::Eq: return c == Comparison::Equal;
    case K::Lt: return c == Comparison::Less;
    case K::Le: return c == Comparison::Less || c == Comparison::Equal;
    case K::Gt: return c == Comparison::Greater;
    case K::Ge: return c == Comparison::Greater || c == Comparison::Equal;
    default: return false;
  }
}

bool matches_all(const PropertyMap& properties, std::span<const PropertyPredicate> predicates) {
  for (const PropertyPredicate& p : predicates) {
    auto it = properties.find(std::string_view(p.property));
    // An absent property is still tested, as a null pointer, because IsNull holds for it.
    if (!matches_value(p, it == properties.end() ? nullptr : &it->second)) return false;
  }
  return true;
}

Comparison compare_stat_scalars(const StatScalar& a, const StatScalar& b) {
  // Stricter than compare_values: an Int32 literal is comparable with a stored I64 but not with an
  // Int64 statistic. Such a group is kept and the row test decides.
  if (a.type() != b.type()) return Comparison::Incomparable;
  switch (a.type()) {
    case T::Bool: return order(std::get<0>(a.value), std::get<0>(b.value));
    case T::Int32: return order(std::get<1>(a.value), std::get<1>(b.value));
    case T::Int64: return order(std::get<2>(a.value), std::get<2>(b.value));
    case T::Float32: return float_order(std::get<3>(a.value), std::get<3>(b.value));
    case T::Float64: return float_order(std::get<4>(a.value), std::get<4>(b.value));
    case T::Utf8: {
      const auto& x = std::get<5>(a.value);
      const auto& y = std::get<5>(b.value);
      return byte_order(x.data(), x.size(), y.data(), y.size());
    }
    case T::LargeUtf8: {
      const auto& x = std::get<6>(a.value);
      const auto& y = std::get<6>(b.value);
      return byte_order(x.data(), x.size(), y.data(), y.size());
    }
    case T::Binary: {
      const auto& x = std::get<7>(a.value);
      const auto& y = std::get<7>(b.value);
      return byte_order(x.data(), x.size(), y.data(), y.size());
    }
    case T::Date32: return order(std::get<8>(a.value), std::get<8>(b.value));
    case T::TimestampMicrosUtc: return order(std::get<9>(a.value), std::get<9>(b.value));
  }
  return Comparison::Incomparable;
}

// The returned pointers point into `literals` and last only as long as it does. For 7, 3, 9 both
// start at 7; 3 then becomes the smallest and 9 the largest. A single literal is returned as both
// ends.
std::optional<std::pair<const StatScalar*, const StatScalar*>> literal_bounds(
    std::span<const StatScalar> literals) {
  if (literals.empty()) return std::nullopt;
  const StatScalar* smallest = &literals[0];
  const StatScalar* largest = &literals[0];
  for (size_t i = 1; i < literals.size(); ++i) {
    const StatScalar* lit = &literals[i];
    const Comparison lo = compare_stat_scalars(*lit, *smallest);
    if (lo == Comparison::Incomparable) return std::nullopt;
    if (lo == Comparison::Less) smallest = lit;
    const Comparison hi = compare_stat_scalars(*lit, *largest);
    if (hi == Comparison::Incomparable) return std::nullopt;
    if (hi == Comparison::Greater) largest = lit;
  }
  return std::pair{smallest, largest};
}

bool may_match_stats(const PropertyPredicate& predicate, const ColumnChunkStats& stats) {
  using K = PropertyPredicate::Kind;
  switch (predicate.kind) {
    // The statistics carry no row count, so a chunk holding only nulls cannot be recognised here.
    case K::IsNotNull: return true;
    // A zero null count with neither bound is taken as no statistics and keeps the group; with a
    // bound present, zero rules it out.
    case K::IsNull: return stats.null_count > 0 || (!stats.min && !stats.max);
    case K::In: {
      if (predicate.literals.empty()) return false;
      const auto bounds = literal_bounds(predicate.literals);
      if (!bounds) return true;
      // Only the ends of the list are tested. A chunk of 10 to 20 is dropped for (30, 40), since
      // 20 < 30, but kept for (3, 30) although neither literal lies inside it.
      return keep_ge(stats.max, *bounds->first) && keep_le(stats.min, *bounds->second);
    }
    default: break;
  }
  if (predicate.literals.empty()) return true;
  const StatScalar& lit = predicate.literals.front();
  switch (predicate.kind) {
    case K::Eq:
      // Equality is judged only with both bounds: min 10 alone keeps the group even for literal 5.
      if (!stats.min || !stats.max) return true;
      return keep_le(stats.min, lit) && keep_ge(stats.max, lit);
    case K::Lt:
      // Strict, unlike keep_le: with min 5 and literal 5, nothing in the chunk is below the
      // literal.
      return !stats.min || keeps(compare_stat_scalars(*stats.min, lit), true, false, false);
    case K::Le: return keep_le(stats.min, lit);
    case K::Gt:
      return !stats.max || keeps(compare_stat_scalars(*stats.max, lit), false, false, true);
    case K::Ge: return keep_ge(stats.max, lit);
    default: return true;
  }
}

}  // namespace korvel::predicates
