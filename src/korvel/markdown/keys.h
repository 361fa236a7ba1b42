// Note keys: the one comparable form of every note name, link target and
// alias in a vault, and the node id a key stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/node_id.h"

namespace korvel::parse {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// The text without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view text);

// Trims, lower-cases each character with its full Unicode mapping, folds
// every run of White_Space, "-" and "_" into one "-" and drops separators
// at either end. May be empty.
std::string normalize_note_key(std::string_view name);

// The key of a wikilink target: the text before any "|" alias and "#"
// heading, after its last "/", normalised; nullopt when that is empty.
std::optional<std::string> link_target_key(std::string_view target);

// The node id of a key: the first 16 bytes of the BLAKE3 hash of its bytes.
NodeId note_id(std::string_view key);

}  // namespace korvel::parse
