// Constraint: a named constraint of the schema over a label's properties.
// Uniqueness is the only kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

enum class ConstraintKind : uint8_t { Unique };

struct Constraint {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
  ConstraintKind kind = ConstraintKind::Unique;

  friend bool operator==(const Constraint&, const Constraint&) = default;
};

}  // namespace korvel
