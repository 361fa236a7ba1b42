// LabelDict: label names interned as dense 32-bit ids (id = position in the
// name list). It lives in the manifest, is stored as the list of names, and
// only grows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/core_error.h"
#include "korvel/core/result.h"

namespace korvel {

class LabelDict {
 public:
  // Ids are u32, so a dictionary holds at most this many names.
  static constexpr uint64_t kMaxNames = uint64_t{1} << 32;

  LabelDict() = default;

  // Keeps `names` as given, duplicates included; each name maps to its first
  // position, so a later duplicate keeps its slot but its id is never used.
  static LabelDict from_names(std::vector<std::string> names);

  // The id of `name`, appending it when new (any name, the empty one too).
  // Invariant error instead of wrapping once every u32 id is taken.
  Result<uint32_t, CoreError> intern(std::string_view name);

  std::optional<uint32_t> id_of(std::string_view name) const;
  // The name with this id, or nullptr when no such id exists.
  const std::string* name_of(uint32_t id) const;

  const std::vector<std::string>& names() const { return names_; }
  const std::map<std::string, uint32_t, std::less<>>& ids() const { return ids_; }

  friend bool operator==(const LabelDict&, const LabelDict&) = default;

 private:
  std::vector<std::string> names_;
  std::map<std::string, uint32_t, std::less<>> ids_;
};

}  // namespace korvel
