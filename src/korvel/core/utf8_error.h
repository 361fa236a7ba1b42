// The description of the first UTF-8 fault in a byte string, in the wording
// stored-data readers put into their messages: "invalid utf-8 sequence of
// {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::utf8 {

// nullopt when `bytes` is valid UTF-8.
std::optional<std::string> validation_error(std::string_view bytes);

}  // namespace korvel::utf8
