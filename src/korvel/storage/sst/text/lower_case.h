// Full Unicode lower-casing in the root locale (no language rules), with the
// multi-character mappings and the Final_Sigma context rule, as ICU defines
// them. Index terms are stored lower-cased, so the Unicode version of the
// linked ICU is part of the on-disk format of full-text indexes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::text {

// ICU takes lengths as int32; longer texts are lower-cased in pieces of at
// most this many bytes.
inline constexpr size_t kMaxLowerCaseChunk = size_t{1} << 30;

// Appends `text` (valid UTF-8) lower-cased to `out`. A text longer than
// `max_chunk` bytes is lower-cased in pieces, cut between two ASCII letters
// in the second half of a piece when possible (an ASCII letter is cased and
// not case-ignorable, so no Final_Sigma context reaches across such a cut),
// else at a character boundary.
void append_lower_case(std::string_view text, std::string& out,
                       size_t max_chunk = kMaxLowerCaseChunk);

}  // namespace korvel::text
