/*
 * Finds Markdown code spans in a text as byte ranges, extracts their literal content, and pairs
 * known literals with the spans that hold them. BacktickRuns indexes every run of backticks up
 * front, so looking for a closing run is a map lookup and a binary search instead of a rescan.
 * find_code_spans walks the text once, letting InlineHtml step over autolinks and raw HTML so that
 * backticks inside them open nothing. locate_code_spans works from the runs alone and accepts a
 * candidate when its content matches the next literal in order.
 */
#include "korvel/markdown/code_spans.h"

#include <algorithm>
#include <map>
#include <optional>

namespace korvel::parse {

namespace {

// The third range ends at the backtick, so a backslash before one escapes it.
bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Maximal runs of backticks, by length, for finding a closing run.
class BacktickRuns {
 public:
  explicit BacktickRuns(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
      if (text[i] != '`') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < text.size() && text[j] == '`') ++j;
      by_length_[j - i].push_back(i);
      starts_.push_back(i);
      i = j;
    }
  }
  // Start of the first run of exactly `length` backticks at or after `from`.
  std::optional<size_t> closing(size_t length, size_t from) const {
    // Lengths must agree exactly: a run of three never closes a run of two.
    auto it = by_length_.find(length);
    if (it == by_length_.end()) return std::nullopt;
    auto pos = std::lower_bound(it->second.begin(), it->second.end(), from);
    if (pos == it->second.end()) return std::nullopt;
    return *pos;
  }
  const std::vector<size_t>& starts() const { return starts_; }

 private:
  // Start offsets ascend within each length because the constructor scans left to right; the
  // binary search in closing() depends on that.
  std::map<size_t, std::vector<size_t>> by_length_;
  std::vector<size_t> starts_;
};

// text.find(needle, from) for non-decreasing `from`, remembering the last
// answer so that repeated failed searches stay linear overall.
class Finder {
 public:
  Finder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  size_t find(size_t from) {
    // The remembered answer holds while `from` lies between from_ and found_, or anywhere past
    // from_ once nothing was found. A smaller `from` searches afresh, so the result is still
    // right, only slower.
    if (!valid_ || from < from_ || (found_ != std::string_view::npos && found_ < from)) {
      from_ = from;
      found_ = text_.find(needle_, from);
      valid_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_, needle_;
  size_t from_ = 0, found_ = 0;
  bool valid_ = false;
};

// Recognises autolinks and raw HTML at a "<"; each returns the construct's
// length or 0.
class InlineHtml {
 public:
  // Each delimiter has its own Finder, so a search for one does not displace the remembered answer
  // of another. Only views are kept, so the text must outlive this object.
  explicit InlineHtml(std::string_view text)
      : t_(text), comment_end_(text, "--"), pi_end_(text, "?>"), cdata_end_(text, "]]>"),
        gt_(text, ">"), single_(text, "'"), double_(text, "\"") {}

  size_t match(size_t i) {
    if (size_t n = uri_autolink(i)) return n;
    if (size_t n = email_autolink(i)) return n;
    return html(i);
  }

 private:
  // Reading past the end gives NUL, which no character class here accepts, so the scanning loops
  // stop at the end without their own bounds checks.
  char at(size_t i) const { return i < t_.size() ? t_[i] : '\0'; }

  size_t uri_autolink(size_t i) const {
    size_t j = i + 1;
    if (!is_alpha(at(j))) return 0;
    ++j;
    while (is_alnum(at(j)) || at(j) == '+' || at(j) == '.' || at(j) == '-') ++j;
    const size_t scheme = j - i - 1;
    // The scheme is 2 to 32 characters: "<ab:c>" matches with length 6, while "<a:b>" has a scheme
    // of 1 and is refused.
    if (scheme < 2 || scheme > 32 || at(j) != ':') return 0;
    ++j;
    while (j < t_.size()) {
      // Without the unsigned cast, bytes of 0x80 and up could be negative where char is signed and
      // would be refused as control characters.
      const auto c = static_cast<unsigned char>(t_[j]);
      if (c == '>') return j + 1 - i;
      if (c <= 0x20 || c == '<') return 0;
      ++j;
    }
    return 0;
  }

  size_t email_autolink(size_t i) const {
    static constexpr std::string_view kLocal = ".!#$%&'*+/=?^_`{|}~-";
    size_t j = i + 1;
    while (is_alnum(at(j)) || (at(j) != '\0' && kLocal.find(at(j)) != std::string_view::npos))
      ++j;
    if (j == i + 1 || at(j) != '@') return 0;
    ++j;
    for (;;) {
      // A label: alphanumerics and inner hyphens, at most 63 characters.
      const size_t start = j;
      if (!is_alnum(at(j))) return 0;
      while (is_alnum(at(j)) || at(j) == '-') ++j;
      if (j - start > 63 || t_[j - 1] == '-') return 0;
      if (at(j) == '>') return j + 1 - i;
      if (at(j) != '.') return 0;
      ++j;
    }
  }

  size_t html(size_t i) {
    const std::string_view rest = t_.substr(i);
    if (rest.starts_with("<!--")) return comment(i);
    if (rest.starts_with("<![CDATA[")) {
      size_t e = cdata_end_.find(i + 9);
      return e == std::string_view::npos ? 0 : e + 3 - i;
    }
    if (rest.starts_with("<!") && is_alpha(at(i + 2))) {
      size_t e = gt_.find(i + 2);
      return e == std::string_view::npos ? 0 : e + 1 - i;
    }
    if (rest.starts_with("<?")) {
      size_t e = pi_end_.find(i + 2);
      return e == std::string_view::npos ? 0 : e + 2 - i;
    }
    if (rest.starts_with("</")) return closing_tag(i);
    return open_tag(i);
  }

  // Comment text may not begin with ">" or "->" and may not contain "--".
  size_t comment(size_t i) {
    const size_t body = i + 4;
    if (at(body) == '>' || (at(body) == '-' && at(body + 1) == '>')) return 0;
    // The first "--" decides: "<!-- a -- b -->" gives 0 because a space follows it, while
    // "<!---->" gives 7.
    size_t dashes = comment_end_.find(body);
    if (dashes == std::string_view::npos || at(dashes + 2) != '>') return 0;
    return dashes + 3 - i;
  }

  size_t tag_name(size_t j) const {
    if (!is_alpha(at(j))) return j;
    ++j;
    while (is_alnum(at(j)) || at(j) == '-') ++j;
    return j;
  }

  size_t skip_space(size_t j) const {
    while (is_space(at(j))) ++j;
    return j;
  }

  size_t closing_tag(size_t i) const {
    size_t j = tag_name(i + 2);
    if (j == i + 2) return 0;
    j = skip_space(j);
    return at(j) == '>' ? j + 1 - i : 0;
  }

  size_t open_tag(size_t i) {
    size_t j = tag_name(i + 1);
    if (j == i + 1) return 0;
    for (;;) {
      const size_t before_space = j;
      j = skip_space(j);
      if (at(j) == '>') return j + 1 - i;
      if (at(j) == '/' && at(j + 1) == '>') return j + 2 - i;
      // An attribute needs whitespace before it, so `<a b="1"c>` is not a tag.
      if (j == before_space) return 0;
      // Attribute name.
      if (!(is_alpha(at(j)) || at(j) == '_' || at(j) == ':')) return 0;
      ++j;
      while (is_alnum(at(j)) || at(j) == '_' || at(j) == '.' || at(j) == ':' || at(j) == '-') ++j;
      // Optional value.
      size_t k = skip_space(j);
      // j stays at the end of the name, not at k, so the space just skipped still counts as the
      // separator before the next attribute, as in "<a b c>".
      if (at(k) != '=') continue;
      k = skip_space(k + 1);
      const char q = at(k);
      if (q == '\'' || q == '"') {
        size_t e = (q == '\'' ? single_ : double_).find(k + 1);
        if (e == std::string_view::npos) return 0;
        j = e + 1;
        continue;
      }
      size_t v = k;
      while (v < t_.size()) {
        const char c = t_[v];
        if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '=' ||
            c == '<' || c == '>' || c == '`')
          break;
        ++v;
      }
      // An equals sign with no value after it, as in "<a b=>", is not a tag.
      if (v == k) return 0;
      j = v;
    }
  }

  std::string_view t_;
  Finder comment_end_, pi_end_, cdata_end_, gt_, single_, double_;
};

}  // namespace

// Spans come out in text order and do not overlap. Backslashes count only outside a span: in
// "`a\`" the second backtick still closes, giving {0, 4}.
std::vector<CodeSpan> find_code_spans(std::string_view text) {
  std::vector<CodeSpan> spans;
  if (text.find('`') == std::string_view::npos) return spans;
  BacktickRuns runs(text);
  InlineHtml html(text);
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      i += i + 1 < text.size() && is_ascii_punct(text[i + 1]) ? 2 : 1;
    } else if (c == '<') {
      const size_t n = html.match(i);
      i += n ? n : 1;
    } else if (c == '`') {
      // The run is measured from i, so an escaped first backtick is left out: in "\``a`" the
      // opener is the single backtick at 2 and the span is {2, 5}.
      size_t j = i;
      while (j < text.size() && text[j] == '`') ++j;
      const size_t length = j - i;
      if (auto close = runs.closing(length, j)) {
        spans.push_back({i, *close + length});
        i = *close + length;
      } else {
        // An unclosed run is skipped whole, so no part of it can open a shorter span: "``a`" has
        // none.
        i = j;
      }
    } else {
      ++i;
    }
  }
  return spans;
}

std::string code_span_literal(std::string_view text, CodeSpan span) {
  size_t ticks = 0;
  while (span.begin + ticks < span.end && text[span.begin + ticks] == '`') ++ticks;
  // A span of nothing but backticks would make the unsigned length below wrap around.
  if (2 * ticks > span.end - span.begin) return {};
  std::string out(text.substr(span.begin + ticks, span.end - span.begin - 2 * ticks));
  std::replace(out.begin(), out.end(), '\n', ' ');
  // One space goes from each end, which lets content begin or end with a backtick: "`` `a` ``"
  // yields "`a`". Content of spaces alone is kept as it is.
  if (out.size() >= 2 && out.front() == ' ' && out.back() == ' ' &&
      out.find_first_not_of(' ') != std::string::npos) {
    out = out.substr(1, out.size() - 2);
  }
  return out;
}

// Spaces and tabs are ignored wherever they stand, so "a b" matches "ab". Newlines in the content
// have already become spaces, so a literal containing a newline never matches.
bool code_span_matches(std::string_view text, CodeSpan span, std::string_view literal) {
  const std::string content = code_span_literal(text, span);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0, j = 0;
  for (;;) {
    while (i < content.size() && blank(content[i])) ++i;
    while (j < literal.size() && blank(literal[j])) ++j;
    if (i == content.size() || j == literal.size()) return i == content.size() && j == literal.size();
    if (content[i++] != literal[j++]) return false;
  }
}

// The result pairs by index with the leading literals: it stops at the first one that cannot be
// placed, so it may be shorter than `literals`.
std::vector<CodeSpan> locate_code_spans(std::string_view text,
                                        std::span<const std::string> literals) {
  std::vector<CodeSpan> spans;
  BacktickRuns runs(text);
  const auto& starts = runs.starts();
  // Candidate contents are compared byte by byte; the budget keeps a text
  // full of near-misses linear.
  size_t budget = 8 * text.size() + 1024;
  size_t next_run = 0;
  for (const std::string& literal : literals) {
    bool placed = false;
    for (; next_run < starts.size() && !placed; ++next_run) {
      size_t open = starts[next_run];
      size_t end = open;
      while (end < text.size() && text[end] == '`') ++end;
      // An odd number of backslashes before a run escapes its first backtick.
      size_t backslashes = 0;
      while (backslashes < open && text[open - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 1) ++open;
      // The only backtick of the run was escaped, so nothing is left to open a span.
      if (open == end) continue;
      auto close = runs.closing(end - open, end);
      if (!close) continue;
      const CodeSpan span{open, *close + (end - open)};
      const size_t cost = span.end - span.begin;
      // Running out of budget returns the spans placed so far, just as a missing literal does.
      if (cost > budget) return spans;
      budget -= cost;
      // Only this opener is given up; the run that closed the candidate is tried as an opener
      // next.
      if (!code_span_matches(text, span, literal)) continue;
      spans.push_back(span);
      // The outer loop still increments once after this, so the skip below ends on the closing run
      // and the next literal starts at the run after it.
      placed = true;
      // Runs inside the placed span cannot open another.
      while (next_run + 1 < starts.size() && starts[next_run + 1] < span.end) ++next_run;
    }
    if (!placed) break;
  }
  return spans;
}

}  // namespace korvel::parse
