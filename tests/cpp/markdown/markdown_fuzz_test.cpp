// Random and mutated notes through the parser: every input gives a note,
// blanking keeps lengths and UTF-8, and hostile nesting stays bounded.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvel/core/utf8.h"
#include "korvel/markdown/code_spans.h"
#include "korvel/markdown/frontmatter.h"
#include "korvel/markdown/links.h"
#include "korvel/markdown/markdown_scan.h"
#include "korvel/markdown/note.h"
#include "korvel/markdown/tags.h"
#include "korvel/markdown/yaml_document.h"

namespace korvel::parse {
namespace {

// Seeds cover frontmatter, fences, quotes, lists, CRLF line ends and a byte order mark, so
// mutation starts near the parser's branches. None may be empty, because offsets into them are
// drawn with below(size).
const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = {
      "---\ntitle: T\ntags: [a, b]\naliases: [x]\nrel: \"[[R]]\"\n---\n# Head `c` #t\n",
      "---\na: &x [1, {b: *x}]\n? [k]\n: v\nm: !!int 3\n---\n> q `a\n> b` [[L]]\n",
      "```\n[[in code]]\n```\n    indented #no\n\n<!-- [[c]] --> ![[E.png]] #tag/sub\n",
      "[a](b.md) [r][x] <http://u/`> <a href=\"`\">`x` \\`y`\n\n[x]: y.md \"t`\"\n",
      "- item `a`\n  - nested ``b ` c``\n1. [[one]]\n\nSet\n===\n",
      "---\ntitle: a\ntitle: b\nlist:\n  - x\n  - y\n---\nbody #\xc3\xa9t\xc3\xa9 x\xc2\x85#nel\n",
      "---\r\nk: 'v'\r\n---\r\n~~~\r\n#x\r\n~~~\r\n`a`#b\r\n",
      "\xef\xbb\xbf---\nx: 1\n---\n\t`tab`\x00[[nul]]\n",
  };
  return s;
}

// Multi-byte characters are drawn one byte at a time, so random text can hold broken UTF-8.
constexpr char kAlphabet[] = "`[]()!#-_*>:|\\/<>'\"&%.{}?~=\n\r\t 0123456789abcdefMD\xc3\xa9\xe2\x80\xa8\xff";

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}
  // n must not be zero, since the remainder divides by it; mutate tests for an empty string first.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  // The minus one leaves out the literal's closing NUL.
  char symbol() { return kAlphabet[below(sizeof kAlphabet - 1)]; }

  std::string mutate(std::string s) {
    const size_t rounds = 1 + below(6);
    for (size_t r = 0; r < rounds; ++r) {
      // Drawn anew each round because earlier rounds change the length. An erase can empty the
      // string, and offset 0 still suits the insert and splice cases then.
      const size_t at = s.empty() ? 0 : below(s.size());
      switch (below(6)) {
        case 0:
          // Keeps the low eight bits, so any byte can appear, NUL and invalid UTF-8 included.
          if (!s.empty()) s[at] = static_cast<char>(rng_());
          break;
        case 1:
          if (!s.empty()) s[at] = symbol();
          break;
        case 2: s.insert(s.begin() + static_cast<ptrdiff_t>(at), symbol()); break;
        case 3:
          // A count that runs past the end is cut short by erase, and by substr below, so it needs
          // no check.
          if (!s.empty()) s.erase(at, 1 + below(6));
          break;
        case 4:
          // substr returns a copy, so the string can be inserted into itself.
          if (!s.empty()) s.insert(at, s.substr(below(s.size()), 1 + below(16)));
          break;
        default: {
          const std::string& other = seeds()[below(seeds().size())];
          // Joins the head of this text to the tail of a seed, which is at least one byte long.
          s = s.substr(0, at) + other.substr(below(other.size()));
        }
      }
    }
    return s;
  }

  std::string random_text() {
    std::string s(below(120), ' ');
    for (char& c : s) c = symbol();
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// Asserts what must hold for any input, valid or not. A failed ASSERT leaves just this function,
// so the caller goes on to its next text.
void check_text(const std::string& text) {
  const std::string blanked = blank_code(text);
  ASSERT_EQ(blanked.size(), text.size());
  if (utf8::is_valid(text)) {
    ASSERT_TRUE(utf8::is_valid(blanked)) << text;
  }
  for (const CodeSpan& span : find_code_spans(text)) {
    ASSERT_LT(span.begin, span.end);
    ASSERT_LE(span.end, text.size());
  }
  // The results are dropped: these calls need only return, whatever the input.
  extract_wikilinks(text);
  extract_body_links(text);
  extract_body_tags(text);
  compose_yaml(text);
  frontmatter_properties(text);
  repair_duplicate_keys(text);
  const ParsedNote note = parse_note("dir/Fuzz Note.md", text);
  // The key comes from the path, so no frontmatter in the fuzzed text may change it.
  ASSERT_EQ(note.key, "fuzz-note");
  ASSERT_TRUE(note.properties.contains("body"));
  for (const auto& key : note.links) ASSERT_FALSE(key.empty());
  for (const auto& key : note.embeds) ASSERT_FALSE(key.empty());
  for (const auto& key : note.aliases) ASSERT_FALSE(key.empty());
}

TEST(MarkdownFuzz, MutatedAndRandomNotes) {
  // The fixed seed lets a failing run be repeated.
  Mutator m(20240611);
  for (const std::string& s : seeds()) check_text(s);
  for (int i = 0; i < 3000; ++i) {
    const std::string& seed = seeds()[m.below(seeds().size())];
    check_text(m.mutate(seed));
    check_text(m.random_text());
  }
}

TEST(MarkdownFuzz, DeepNestingIsBounded) {
  const size_t n = 20000;
  auto repeat = [](const std::string& unit, size_t k) {
    std::string s;
    for (size_t i = 0; i < k; ++i) s += unit;
    return s;
  };
  // The texts nest or repeat one construct, often without closing it: 20000 backticks against
  // 19999 never match, so a scan that searched to the end from each opener would take quadratic
  // time.
  const std::string texts[] = {
      repeat(">", n) + " [[deep]] `c`",
      repeat("- ", n) + "x",
      repeat("*", n) + "a" + repeat("*", n),
      repeat("[", n) + "a" + repeat("]", n),
      repeat("`", n) + "x" + repeat("`", n - 1),
      repeat("` ``", n),
      repeat("<a ", n),
      repeat("<!--", n),
      repeat("<a x='", n),
      repeat("[[", n) + repeat("]]", n),
      repeat(" #1", n),
      "#" + repeat("1", n * 10),
      repeat("    ", n) + "code",
      repeat("- ", n) + "`a\n" + repeat("  ", n) + "b`\n" + repeat("c\n", n),
      repeat("> ", n) + "`a\n" + repeat(">", n) + "b`\n" + repeat("> c\n", n),
      repeat("1. ", n) + "x\n" + repeat("\t", n) + "`y`",
      "---\n" + repeat("[", n) + repeat("]", n) + "\n---\n",
      "---\n" + repeat("{a: ", n) + "1" + repeat("}", n) + "\n---\n",
      "---\n" + repeat("- ", n) + "x\n---\n",
      "---\na: &a [x]\n" + repeat("b: [*a, *a]\n", 1) + repeat("- *a\n", n) + "---\n",
      "---\n" + repeat("k: v\n", n) + "---\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    check_text(text);
  }
  // parse_note gives a note even for frontmatter nested like this, so the limit is checked on the
  // YAML composer itself, which must return TooDeep.
  auto deep = compose_yaml(repeat("[", n) + repeat("]", n));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, YamlErrorKind::TooDeep);
}

}  // namespace
}  // namespace korvel::parse
