// An ordered list of strings that keeps each value once, at its first
// occurrence; values compare as exact bytes.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "korvel/core/keyed_hash.h"

namespace korvel::parse {

using StringSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;

class UniqueStrings {
 public:
  // Appends the value unless present; true when it was appended.
  bool add(std::string value) {
    if (seen_.contains(value)) return false;
    seen_.insert(value);
    items_.push_back(std::move(value));
    return true;
  }
  bool contains(std::string_view value) const { return seen_.contains(value); }
  const std::vector<std::string>& items() const { return items_; }
  std::vector<std::string> take() { return std::move(items_); }

 private:
  StringSet seen_;
  std::vector<std::string> items_;
};

}  // namespace korvel::parse
