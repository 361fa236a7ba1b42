// The key prefix a cloud store keeps its objects under: keys gain
// "<prefix>/" on the way out and lose it in listings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::cloud {

class KeyPrefix {
 public:
  // Leading and trailing "/" are dropped.
  explicit KeyPrefix(std::string_view prefix);

  const std::string& text() const { return prefix_; }
  std::string full_key(std::string_view key) const;
  // The listing prefix for a caller's prefix: "" or "<...>/".
  std::string list_prefix(std::string_view caller_prefix) const;
  // A key or prefix as listed, without the store prefix; nullopt for names
  // outside it.
  std::optional<std::string> strip(std::string_view listed) const;

 private:
  std::string prefix_;
};

}  // namespace korvel::cloud
