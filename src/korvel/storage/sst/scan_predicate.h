// ScanPredicate: a property test that a node scan applies to every node it
// produces. Predicate pushdown builds them from filter conjuncts; node reads
// evaluate them. The alternative index of the variant is the stored
// discriminant: 0 Eq, 1 Lt, 2 Le, 3 Gt, 4 Ge, 5 IsNull, 6 IsNotNull, 7 In.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "korvel/storage/manifest/stats.h"

namespace korvel {

struct ScanPredicate {
  // `property` compared with `value`; K tells which comparison.
  template <uint8_t K>
  struct Comparison {
    std::string property;
    StatScalar value;
    friend bool operator==(const Comparison&, const Comparison&) = default;
  };
  template <uint8_t K>
  struct NullTest {
    std::string property;
    friend bool operator==(const NullTest&, const NullTest&) = default;
  };
  struct In {
    std::string property;
    std::vector<StatScalar> values;
    friend bool operator==(const In&, const In&) = default;
  };
  using Eq = Comparison<0>;
  using Lt = Comparison<1>;
  using Le = Comparison<2>;
  using Gt = Comparison<3>;
  using Ge = Comparison<4>;
  using IsNull = NullTest<5>;
  using IsNotNull = NullTest<6>;

  std::variant<Eq, Lt, Le, Gt, Ge, IsNull, IsNotNull, In> value;

  uint8_t discriminant() const { return static_cast<uint8_t>(value.index()); }
  const std::string& property() const {
    return std::visit([](const auto& p) -> const std::string& { return p.property; }, value);
  }

  // Same kind, same property, and equal scalars (StatScalar::eq: same type
  // tag, floats by IEEE value).
  friend bool operator==(const ScanPredicate&, const ScanPredicate&) = default;
};

}  // namespace korvel
