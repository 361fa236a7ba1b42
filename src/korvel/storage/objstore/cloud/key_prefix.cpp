/*
 * Maps keys between a caller's view and the store's by adding or removing one normalized prefix,
 * which the constructor fixes.
 */
#include "korvel/storage/objstore/cloud/key_prefix.h"

namespace korvel::cloud {

KeyPrefix::KeyPrefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  prefix_ = std::string(prefix);
}

std::string KeyPrefix::full_key(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return prefix_ + "/" + std::string(key);
}

// The closing "/" limits a listing to whole path segments: with prefix "data", "logs" becomes
// "data/logs/", which does not match "data/logs2/x".
std::string KeyPrefix::list_prefix(std::string_view caller_prefix) const {
  while (!caller_prefix.empty() && caller_prefix.back() == '/') caller_prefix.remove_suffix(1);
  const std::string full = full_key(caller_prefix);
  if (caller_prefix.empty()) return prefix_.empty() ? std::string() : prefix_ + "/";
  return full + "/";
}

std::optional<std::string> KeyPrefix::strip(std::string_view listed) const {
  if (prefix_.empty()) return std::string(listed);
  // The "/" test keeps "database/x" from passing as a key under "data".
  if (listed.size() <= prefix_.size() || !listed.starts_with(prefix_) || listed[prefix_.size()] != '/')
    return std::nullopt;
  return std::string(listed.substr(prefix_.size() + 1));
}

}  // namespace korvel::cloud
