/*
 * Builds the length-prefixed root text once and prepends it to relative paths to form cache keys.
 */
#include "korvel/storage/cache/cache_root.h"

namespace korvel {

CacheRoot CacheRoot::of(std::string_view store_identity, std::string_view namespace_root) {
  std::string text = std::to_string(store_identity.size());
  text += ':';
  text += store_identity;
  text += '|';
  text += namespace_root;
  return CacheRoot(std::move(text));
}

std::string CacheRoot::object_key(std::string_view relative_path) const {
  std::string key;
  key.reserve(text_->size() + 1 + relative_path.size());
  key += *text_;
  key += '/';
  key += relative_path;
  return key;
}

}  // namespace korvel
