// CacheRoot: the text under which one namespace of one store is keyed in the
// process-wide caches. Namespace names repeat across stores (two memory://t
// stores, file:///a?ns=t and file:///b?ns=t), so the root carries the store's
// identity as well as the namespace root; keys of two stores never collide,
// and no root is a prefix of another store's keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace korvel {

class CacheRoot {
 public:
  // "<identity length>:<identity>|<namespace root>". The length prefix keeps
  // the encoding injective whatever bytes the identity holds.
  static CacheRoot of(std::string_view store_identity, std::string_view namespace_root);

  const std::string& text() const { return *text_; }
  const std::shared_ptr<const std::string>& shared() const { return text_; }

  // The cache key of an object that a manifest entry names by its path
  // relative to the namespace root: root, "/", path.
  std::string object_key(std::string_view relative_path) const;

  friend bool operator==(const CacheRoot& a, const CacheRoot& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }

 private:
  explicit CacheRoot(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  std::shared_ptr<const std::string> text_;
};

}  // namespace korvel
