// The one tokeniser of the system: it turns a document into index terms and
// a full-text query into terms, phrases and prefixes, so that index builds,
// index searches and scan-based scoring always agree on what a term is.
// Stateless, never fails, same input → same output.
//
// A word is a maximal run of word characters (Unicode Alphabetic or general
// category N). Within a word, runs of CJK characters become overlapping
// character pairs; every other run becomes one token, fully lower-cased.
// Bytes that are not well-formed UTF-8 separate words like punctuation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// A parsed full-text query. A token may appear in terms, prefixes and inside
// phrases at once.
struct TextQuery {
  std::vector<std::string> terms;                 // ascending byte order, each once
  std::vector<std::vector<std::string>> phrases;  // query order, never empty
  std::vector<std::string> prefixes;              // ascending byte order, each once

  friend bool operator==(const TextQuery&, const TextQuery&) = default;
};

namespace text {

// Alphabetic, or general category Nd, Nl or No.
bool is_word_char(char32_t c);
// Hiragana and Katakana, CJK Unified Ideographs (base, Extensions A and B),
// CJK Compatibility Ideographs, Hangul Syllables.
bool is_cjk(char32_t c);

// The tokens of one text side by side in one buffer. Cleared and filled
// again for each document of a build, it stops allocating once it has
// grown to the longest document.
class TokenBuffer {
 public:
  void clear() {
    chars_.clear();
    ends_.clear();
  }
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t k) const {
    const size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(chars_).substr(begin, ends_[k] - begin);
  }

  // Appending a token: its bytes go to chars(), then end() closes it (an
  // empty one is dropped).
  std::string& chars() { return chars_; }
  void end() {
    if (chars_.size() != (ends_.empty() ? 0 : ends_.back())) ends_.push_back(chars_.size());
  }

 private:
  std::string chars_;
  std::vector<size_t> ends_;
};

// All tokens of `text`, in text order.
std::vector<std::string> tokenize(std::string_view text);
// The same into `out`, after what it holds.
void tokenize(std::string_view text, TokenBuffer& out);

// Appends the tokens of one word to `out`; an empty word appends nothing.
void push_token(std::string_view word, std::vector<std::string>& out);

// Double quotes delimit phrases (an unmatched quote runs to the end); outside
// them, a word directly followed by `*` makes its last token a prefix.
TextQuery query_terms(std::string_view query);

}  // namespace text
}  // namespace korvel
