#include "korvel/core/label_dict.h"

#include <algorithm>

namespace korvel {

LabelDict LabelDict::from_names(std::vector<std::string> names) {
  LabelDict dict;
  dict.names_ = std::move(names);
  // Positions past the u32 range cannot be named by an id; such a list is
  // kept as read, and intern then refuses to add more.
  size_t n = std::min<uint64_t>(dict.names_.size(), kMaxNames);
  for (size_t i = 0; i < n; ++i) dict.ids_.try_emplace(dict.names_[i], static_cast<uint32_t>(i));
  return dict;
}

Result<uint32_t, CoreError> LabelDict::intern(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  if (names_.size() >= kMaxNames)
    return unexpected(CoreError::invariant("label dictionary is full: no id left for label '" +
                                           std::string(name) + "'"));
  auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  ids_.emplace(std::string(name), id);
  return id;
}

std::optional<uint32_t> LabelDict::id_of(std::string_view name) const {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  return std::nullopt;
}

const std::string* LabelDict::name_of(uint32_t id) const {
  return id < names_.size() ? &names_[id] : nullptr;
}

}  // namespace korvel
