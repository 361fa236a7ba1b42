// Property predicates: simple conditions comparing one node property with
// typed constants. Row decoders test them on decoded properties
// (matches_all, matches_value); scans test them against row-group column
// statistics to skip row groups that cannot match (may_match_stats).
// Nothing here fails or allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/storage/manifest/stats.h"

namespace korvel {

struct PropertyPredicate {
  // The tags are fixed.
  enum class Kind : uint8_t { Eq = 0, Lt = 1, Le = 2, Gt = 3, Ge = 4, IsNull = 5, IsNotNull = 6, In = 7 };

  Kind kind = Kind::IsNotNull;
  std::string property;
  // One literal for Eq..Ge, none for IsNull and IsNotNull, the list for In.
  std::vector<StatScalar> literals;

  static PropertyPredicate compare(Kind kind, std::string property, StatScalar literal) {
    return {kind, std::move(property), {std::move(literal)}};
  }
  static PropertyPredicate is_null(std::string property) {
    return {Kind::IsNull, std::move(property), {}};
  }
  static PropertyPredicate is_not_null(std::string property) {
    return {Kind::IsNotNull, std::move(property), {}};
  }
  static PropertyPredicate in(std::string property, std::vector<StatScalar> literals) {
    return {Kind::In, std::move(property), std::move(literals)};
  }

  friend bool operator==(const PropertyPredicate&, const PropertyPredicate&) = default;
};

// How the left side relates to the right side.
enum class Comparison : uint8_t { Less, Equal, Greater, Incomparable };

// What one row group's column chunk says about a property.
struct ColumnChunkStats {
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  uint64_t null_count = 0;
};

namespace predicates {

// Stored value against a literal: Bool with Bool; I64 with the integer
// literal types (Date32 and TimestampMicrosUtc as plain integers); F64 with
// Float32/Float64 (NaN compares equal); Str with Utf8/LargeUtf8 and Bytes
// with Binary, bytewise. Every other pairing is incomparable.
Comparison compare_values(const PropertyValue& stored, const StatScalar& literal);

// `stored` is null when the property is absent.
bool matches_value(const PropertyPredicate& predicate, const PropertyValue* stored);

// Every predicate holds for the map; an empty list holds.
bool matches_all(const PropertyMap& properties, std::span<const PropertyPredicate> predicates);

// Scalars of the same type only (Int32 and Date32 are different types);
// floats by value with NaN equal to anything; byte strings bytewise.
Comparison compare_stat_scalars(const StatScalar& a, const StatScalar& b);

// The smallest and largest literal of a non-empty list, or nullopt when two
// literals are incomparable (or the list is empty).
std::optional<std::pair<const StatScalar*, const StatScalar*>> literal_bounds(
    std::span<const StatScalar> literals);

// False only when no row of the row group can match; an incomparable
// bound always keeps.
bool may_match_stats(const PropertyPredicate& predicate, const ColumnChunkStats& stats);

}  // namespace predicates
}  // namespace korvel
