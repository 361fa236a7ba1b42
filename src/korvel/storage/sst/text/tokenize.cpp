#include "korvel/storage/sst/text/tokenize.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "korvel/storage/sst/text/lower_case.h"

namespace korvel::text {
namespace {

// One decoded character: its code point (negative for an ill-formed
// sequence) and its byte range.
struct Char {
  int32_t cp;
  size_t begin;
  size_t end;
};

Char next_char(std::string_view s, size_t i) {
  const size_t begin = i;
  int32_t cp;
  if (static_cast<uint8_t>(s[i]) < 0x80) {
    cp = static_cast<uint8_t>(s[i]);
    ++i;
  } else {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    // U8_NEXT needs int32 offsets; a character never spans more than 4 bytes,
    // so a window of the text at i is enough.
    const int32_t len = static_cast<int32_t>(std::min<size_t>(s.size() - i, 4));
    int32_t j = 0;
    U8_NEXT(p + i, j, len, cp);
    i += static_cast<size_t>(j);
  }
  return {cp, begin, i};
}

bool is_ascii_word_char(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_word(int32_t cp) { return cp >= 0 && is_word_char(static_cast<char32_t>(cp)); }

// Where the tokeniser puts its tokens: a list of strings, or a TokenBuffer.
struct ListSink {
  std::vector<std::string>& out;
  void copy(std::string_view token) { out.emplace_back(token); }
  void lowered(std::string_view segment) {
    std::string token;
    append_lower_case(segment, token);
    if (!token.empty()) out.push_back(std::move(token));
  }
  void ascii_lowered(std::string_view word) {
    std::string& token = out.emplace_back(word);
    for (char& c : token)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
};

struct BufferSink {
  TokenBuffer& out;
  void copy(std::string_view token) {
    out.chars().append(token);
    out.end();
  }
  void lowered(std::string_view segment) {
    append_lower_case(segment, out.chars());
    out.end();
  }
  void ascii_lowered(std::string_view word) {
    std::string& chars = out.chars();
    const size_t base = chars.size();
    chars.append(word);
    for (size_t i = base; i < chars.size(); ++i)
      if (chars[i] >= 'A' && chars[i] <= 'Z') chars[i] = static_cast<char>(chars[i] + ('a' - 'A'));
    out.end();
  }
};

// Pushes the overlapping pairs of a CJK run (its characters' byte ranges),
// or the one character of a run of one.
template <class Sink>
void push_cjk_run(std::string_view word, const std::vector<Char>& run, Sink& out) {
  // These blocks have no case mappings, so their characters are copied as is.
  if (run.size() == 1) {
    out.copy(word.substr(run[0].begin, run[0].end - run[0].begin));
    return;
  }
  for (size_t k = 0; k + 1 < run.size(); ++k) out.copy(word.substr(run[k].begin, run[k + 1].end - run[k].begin));
}

template <class Sink>
void push_word(std::string_view word, Sink& out) {
  size_t i = 0;
  // The open non-CJK segment starts at seg_begin; the open CJK run is `cjk`.
  size_t seg_begin = 0;
  bool in_segment = false;
  std::vector<Char> cjk;
  auto close = [&](size_t end) {
    if (in_segment) out.lowered(word.substr(seg_begin, end - seg_begin));
    in_segment = false;
    if (!cjk.empty()) push_cjk_run(word, cjk, out);
    cjk.clear();
  };
  while (i < word.size()) {
    const Char c = next_char(word, i);
    i = c.end;
    if (c.cp < 0) {
      close(c.begin);
    } else if (is_cjk(static_cast<char32_t>(c.cp))) {
      if (in_segment) close(c.begin);
      cjk.push_back(c);
    } else if (!in_segment) {
      close(c.begin);
      seg_begin = c.begin;
      in_segment = true;
    }
  }
  close(word.size());
}

template <class Sink>
void tokenize_into(std::string_view text, Sink& out) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      if (!is_ascii_word_char(b)) {
        ++i;
        continue;
      }
      // A word of ASCII letters and digits that ends before an ASCII byte
      // (or the end) needs only ASCII lower-casing.
      size_t end = i + 1;
      while (end < text.size() && is_ascii_word_char(static_cast<uint8_t>(text[end]))) ++end;
      if (end == text.size() || static_cast<uint8_t>(text[end]) < 0x80) {
        out.ascii_lowered(text.substr(i, end - i));
        i = end;
        continue;
      }
    }
    const Char c = next_char(text, i);
    i = c.end;
    if (!is_word(c.cp)) continue;
    const size_t begin = c.begin;
    size_t end = c.end;
    while (i < text.size()) {
      const Char d = next_char(text, i);
      if (!is_word(d.cp)) {
        i = d.end;
        break;
      }
      end = i = d.end;
    }
    push_word(text.substr(begin, end - begin), out);
  }
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) return is_ascii_word_char(static_cast<uint8_t>(c));
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x20000 && c <= 0x2A6DF);
}

void push_token(std::string_view word, std::vector<std::string>& out) {
  ListSink sink{out};
  push_word(word, sink);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  ListSink sink{out};
  tokenize_into(text, sink);
  return out;
}

void tokenize(std::string_view text, TokenBuffer& out) {
  BufferSink sink{out};
  tokenize_into(text, sink);
}

namespace {

// One segment outside quotes: words go to the term set, or, when directly
// followed by `*`, all but their last token, which goes to the prefix set.
void scan_outside(std::string_view segment, std::set<std::string, std::less<>>& terms,
                  std::set<std::string, std::less<>>& prefixes) {
  std::vector<std::string> tokens;
  size_t i = 0;
  size_t word_begin = 0, word_end = 0;
  auto flush = [&](bool star) {
    if (word_end == word_begin) return;
    tokens.clear();
    push_token(segment.substr(word_begin, word_end - word_begin), tokens);
    word_begin = word_end = 0;
    if (tokens.empty()) return;
    const size_t n_terms = star ? tokens.size() - 1 : tokens.size();
    for (size_t k = 0; k < n_terms; ++k) terms.insert(std::move(tokens[k]));
    if (star) prefixes.insert(std::move(tokens.back()));
  };
  while (i < segment.size()) {
    const Char c = next_char(segment, i);
    i = c.end;
    if (is_word(c.cp)) {
      if (word_end == word_begin) word_begin = c.begin;
      word_end = c.end;
    } else {
      flush(c.cp == '*');
    }
  }
  flush(false);
}

}  // namespace

TextQuery query_terms(std::string_view query) {
  TextQuery q;
  std::set<std::string, std::less<>> terms, prefixes;
  bool inside = false;
  for (;;) {
    // U+0022 is one byte and never part of a longer UTF-8 sequence.
    const size_t quote = query.find('"');
    const std::string_view segment = query.substr(0, quote);
    if (inside) {
      auto phrase = tokenize(segment);
      if (!phrase.empty()) q.phrases.push_back(std::move(phrase));
    } else {
      scan_outside(segment, terms, prefixes);
    }
    if (quote == std::string_view::npos) break;
    query.remove_prefix(quote + 1);
    inside = !inside;
  }
  q.terms.assign(terms.begin(), terms.end());
  q.prefixes.assign(prefixes.begin(), prefixes.end());
  return q;
}

}  // namespace korvel::text
