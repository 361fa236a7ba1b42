#include "korvel/storage/sst/text/lower_case.h"

#include <unicode/casemap.h>

#include <algorithm>
#include <cstdint>

namespace korvel::text {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Length of the first piece of `text` (longer than max_chunk): the last cut
// between two ASCII letters in the second half of max_chunk, else the last
// character boundary at or before max_chunk.
size_t piece_length(std::string_view text, size_t max_chunk) {
  for (size_t i = max_chunk; i > max_chunk / 2; --i)
    if (is_ascii_letter(text[i - 1]) && is_ascii_letter(text[i])) return i;
  size_t cut = max_chunk;
  while (cut > 1 && is_continuation(text[cut])) --cut;
  return cut;
}

// Lower-cases one piece that fits ICU's int32 lengths.
void append_piece(std::string_view piece, std::string& out) {
  const size_t base = out.size();
  // Lower-casing grows UTF-8 by at most half (U+0130 → "i̇", 2 → 3 bytes);
  // the retry covers any larger growth a future Unicode version could bring.
  int32_t capacity = static_cast<int32_t>(piece.size() + piece.size() / 2 + 4);
  for (;;) {
    out.resize(base + static_cast<size_t>(capacity));
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = icu::CaseMap::utf8ToLower(
        "", 0, piece.data(), static_cast<int32_t>(piece.size()), out.data() + base, capacity,
        nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR && n > capacity) {
      capacity = n;
      continue;
    }
    if (U_FAILURE(status)) {
      // Only reachable for a length ICU cannot represent; keep the text as is.
      out.resize(base);
      out.append(piece);
      return;
    }
    out.resize(base + static_cast<size_t>(n));
    return;
  }
}

}  // namespace

void append_lower_case(std::string_view text, std::string& out, size_t max_chunk) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<uint8_t>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    const size_t base = out.size();
    out.append(text);
    for (size_t i = base; i < out.size(); ++i)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
    return;
  }
  // The piece length must also leave room for the growth in int32.
  max_chunk = std::clamp<size_t>(max_chunk, 4, kMaxLowerCaseChunk);
  while (text.size() > max_chunk) {
    const size_t n = piece_length(text, max_chunk);
    append_piece(text.substr(0, n), out);
    text.remove_prefix(n);
  }
  append_piece(text, out);
}

}  // namespace korvel::text
