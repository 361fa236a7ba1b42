// Tags written in a note body: "#" after whitespace (or at the very start),
// then letters, numbers, "_", "/" and "-" with at least one character that
// is not a number. Tags inside code do not count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/markdown/pattern.h"

namespace korvel::parse {

// "(?:^|\s)#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*)", with "\s" the
// Unicode White_Space set; group 1 is the tag name. Compiled once per
// process; nullptr only if compiling failed.
const Pattern* tag_pattern();

// Tag names (without "#", letter case kept) outside code, de-duplicated.
std::vector<std::string> extract_body_tags(std::string_view text);
// The same for a text whose code is already blanked.
std::vector<std::string> find_tags(std::string_view blanked);

}  // namespace korvel::parse
