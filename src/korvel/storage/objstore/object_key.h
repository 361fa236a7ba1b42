// The key rule that every in-house store enforces before a key reaches its
// storage: a key is non-empty parts joined by single "/", no part is "." or
// "..", and no byte is NUL. Keys built by NamespacePaths always pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Why `key` is refused, or nullopt when it is a valid object key. With
// `allow_empty` the empty text passes (a listing prefix naming the whole
// store).
std::optional<std::string> object_key_fault(std::string_view key, bool allow_empty = false);

}  // namespace korvel
