#include "korvel/storage/sst/text/tokenize.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "korvel/storage/sst/text/lower_case.h"

namespace korvel::text {
namespace {

using Tokens = std::vector<std::string>;

struct TokenCase {
  const char* name;
  std::string text;
  Tokens tokens;
};

// Expected tokens are spelled out as UTF-8 literals; the comments give the
// code points that matter.
const TokenCase kTokenCases[] = {
    {"PunctuationSeparates", "Hello, World!", {"hello", "world"}},
    {"LettersAndDigitsJoin", "ABC123def", {"abc123def"}},
    {"UnderscoreSeparates", "snake_case", {"snake", "case"}},
    {"ApostropheSeparates", "don't", {"don", "t"}},
    {"TypographicApostrophe", "don\u2019t", {"don", "t"}},
    {"HyphenSeparates", "e-mail", {"e", "mail"}},
    {"Empty", "", {}},
    {"SeparatorsOnly", " \t\n,.;:!?-_'\"()[]{}*/\\ ", {}},
    {"UnicodeSpaces", "a\u00A0b\u3000c\u2028d", {"a", "b", "c", "d"}},
    // Greek: Σ at the end of a word becomes ς (U+03C2), elsewhere σ.
    {"FinalSigma", "ΣΟΦΟΣ", {"σοφος"}},
    {"FinalSigmaEachWord", "ΟΔΥΣΣΕΥΣ ΚΑΙ ΣΟΦΟΣ", {"οδυσσευς", "και", "σοφος"}},
    {"LoneSigmaIsNotFinal", "Σ", {"σ"}},
    {"SigmaBeforeDigitIsFinal", "ΑΣ1", {"ας1"}},
    {"SigmaBeforeCaseIgnorableIsFinal", "ΑΣʰ", {"αςʰ"}},
    {"SigmaBeforeSeparatorIsFinal", "ΑΣ'Β", {"ας", "β"}},
    {"SigmaAtEndOfSegmentBeforeCjk", "ΣΑΣ東京", {"σας", "東京"}},
    // Full lower-casing in the root locale: U+0130 becomes i + U+0307, and
    // dotless/dotted I follow no Turkish rule.
    {"TurkishDottedCapitalI", "İSTANBUL", {"i\u0307stanbul"}},
    {"TurkishPlainCapitalI", "ISPARTA", {"isparta"}},
    {"TurkishDotlessSmallI", "ılık", {"ılık"}},
    {"SharpSStays", "Straße", {"straße"}},
    {"TitlecaseDigraph", "ǅ", {"ǆ"}},
    {"KelvinSign", "\u212A", {"k"}},
    // Combining marks that are not Alphabetic separate words.
    {"DecomposedAccentSeparates", "cafe\u0301", {"cafe"}},
    {"DecomposedAccentMidWord", "e\u0301te\u0301", {"e", "te"}},
    {"PrecomposedAccentStays", "Café", {"café"}},
    {"DevanagariVowelSignsJoinViramaSeparates", "हिन्दी", {"हिन", "दी"}},
    {"ModifierLetterIsAWordCharacter", "ʰa", {"ʰa"}},
    // Numbers of every script are word characters.
    {"ArabicIndicDigits", "٣٤٥ و", {"٣٤٥", "و"}},
    {"DevanagariDigits", "१२३", {"१२३"}},
    {"SuperscriptAndFraction", "x² ½", {"x²", "½"}},
    {"RomanNumeralLowerCased", "Ⅻ", {"ⅻ"}},
    {"CircledDigitAndLetter", "Ⓐ①", {"ⓐ①"}},
    {"FullwidthLatin", "ＡＢＣ１", {"ａｂｃ１"}},
    {"FirstNonAsciiLetterAndNumber", "ª ²", {"ª", "²"}},
    // CJK runs become overlapping pairs; one character stays itself.
    {"ThreeIdeographs", "東京都", {"東京", "京都"}},
    {"OneIdeograph", "東", {"東"}},
    {"LatinThenIdeographs", "Tokyo東京", {"tokyo", "東京"}},
    {"IdeographsLatinIdeograph", "東京ab都", {"東京", "ab", "都"}},
    {"Hiragana", "ひらがな", {"ひら", "らが", "がな"}},
    {"KatakanaProlongedSoundMarkIsCjk", "コーヒー", {"コー", "ーヒ", "ヒー"}},
    {"KatakanaMiddleDotSeparates", "ジョン・スミス", {"ジョ", "ョン", "スミ", "ミス"}},
    {"Hangul", "한국어", {"한국", "국어"}},
    {"ExtensionB", "\U00020000\U00020001\U00020002", {"\U00020000\U00020001", "\U00020001\U00020002"}},
    {"CompatibilityIdeographs", "\uF900\uFA11", {"\uF900\uFA11"}},
    {"UnassignedCodePointSeparates", "\uF900\uFAFF\uF901", {"\uF900", "\uF901"}},
    // U+3005 and half-width katakana lie outside the CJK ranges.
    {"IterationMarkIsNotCjk", "人々", {"人", "々"}},
    {"HalfwidthKatakanaIsNotCjk", "ｶﾀｶﾅ", {"ｶﾀｶﾅ"}},
    {"DigitsBetweenIdeographs", "第3回", {"第", "3", "回"}},
    // Emoji are symbols and separate words.
    {"EmojiSeparates", "I❤️NY", {"i", "ny"}},
    {"SkinToneEmoji", "👍🏽ok", {"ok"}},
    {"KeycapKeepsItsDigit", "1️⃣", {"1"}},
    {"FlagsAndZwjSequences", "🇯🇵 👨‍👩‍👧", {}},
    // Mixed scripts stay one word while the characters are word characters.
    {"LatinCyrillic", "abcДОМ", {"abcдом"}},
    {"GreekLatin", "ΣΟΦΟΣx", {"σοφοσx"}},
    // Bytes that are not UTF-8 separate words.
    {"InvalidByte", "ab\xFF" "cd", {"ab", "cd"}},
    {"TruncatedSequenceAtEnd", "ab\xE6\x9D", {"ab"}},
    {"EncodedSurrogate", "a\xED\xA0\x80" "b", {"a", "b"}},
    {"OverlongSlash", "a\xC0\xAF" "b", {"a", "b"}},
};

class Tokenize : public testing::TestWithParam<TokenCase> {};

TEST_P(Tokenize, Tokens) { EXPECT_EQ(tokenize(GetParam().text), GetParam().tokens); }

INSTANTIATE_TEST_SUITE_P(Table, Tokenize, testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PushToken, AppendsOneWordsTokens) {
  Tokens out = {"x"};
  push_token("ΣΟΦΟΣ東京都", out);
  EXPECT_EQ(out, (Tokens{"x", "σοφος", "東京", "京都"}));
  push_token("", out);
  EXPECT_EQ(out.size(), 4u);
}

TEST(PushToken, IllFormedBytesEndSegmentsAndAreDropped) {
  Tokens out;
  push_token("ab\xFF\xFF" "東京\xC3", out);
  EXPECT_EQ(out, (Tokens{"ab", "東京"}));
}

TEST(WordChar, AsciiIsExactlyLettersAndDigits) {
  for (char32_t c = 0; c < 0x80; ++c) {
    const bool expected = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    EXPECT_EQ(is_word_char(c), expected) << "U+" << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(WordChar, FirstNonAsciiLetterAndNumber) {
  for (char32_t c = 0x80; c < 0xAA; ++c) EXPECT_FALSE(is_word_char(c)) << std::hex << uint32_t(c);
  EXPECT_TRUE(is_word_char(0xAA));   // ª, Alphabetic
  for (char32_t c = 0xAB; c < 0xB2; ++c) EXPECT_FALSE(is_word_char(c)) << std::hex << uint32_t(c);
  EXPECT_TRUE(is_word_char(0xB2));   // ², No
}

TEST(WordChar, Table) {
  struct Case { char32_t c; bool word; };
  const Case cases[] = {
      {0x0301, false},  // combining acute: Mn, not Alphabetic
      {0x093F, true},   // Devanagari vowel sign: Other_Alphabetic
      {0x094D, false},  // Devanagari virama
      {0x0660, true},   // Arabic-Indic zero: Nd
      {0x2160, true},   // Roman numeral one: Nl
      {0x2460, true},   // circled one: No
      {0x24B6, true},   // circled A: Other_Alphabetic
      {0x2764, false},  // heavy heart: So
      {0xFE0F, false},  // variation selector
      {0x1F44D, false}, // thumbs up
      {0x5F, false},    // underscore
      {0x10FFFF, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_word_char(c.c), c.word) << std::hex << uint32_t(c.c);
}

TEST(Cjk, RangeBoundaries) {
  const char32_t inside[] = {0x3040, 0x30FF, 0x3400, 0x4DBF, 0x4E00, 0x9FFF,
                             0xF900, 0xFAFF, 0xAC00, 0xD7AF, 0x20000, 0x2A6DF};
  const char32_t outside[] = {0x303F, 0x3100, 0x33FF, 0x4DC0, 0x4DFF, 0xA000,
                              0xF8FF, 0xFB00, 0xABFF, 0xD7B0, 0x1FFFF, 0x2A6E0};
  for (char32_t c : inside) EXPECT_TRUE(is_cjk(c)) << std::hex << uint32_t(c);
  for (char32_t c : outside) EXPECT_FALSE(is_cjk(c)) << std::hex << uint32_t(c);
}

// CJK tokens are copied rather than lower-cased; that is only right while
// full lower-casing leaves every character of the ranges unchanged.
TEST(Cjk, FullLowerCasingLeavesTheRangesUnchanged) {
  const std::pair<UChar32, UChar32> ranges[] = {{0x3040, 0x30FF}, {0x3400, 0x4DBF},
                                                {0x4E00, 0x9FFF}, {0xF900, 0xFAFF},
                                                {0xAC00, 0xD7AF}, {0x20000, 0x2A6DF}};
  for (const auto& [lo, hi] : ranges)
    for (UChar32 c = lo; c <= hi; ++c) {
      UChar src[2], dst[8];
      int32_t n = 0;
      U16_APPEND_UNSAFE(src, n, c);
      UErrorCode status = U_ZERO_ERROR;
      const int32_t m = u_strToLower(dst, 8, src, n, "", &status);
      ASSERT_TRUE(U_SUCCESS(status));
      ASSERT_TRUE(m == n && std::equal(src, src + n, dst)) << std::hex << c;
    }
}

// Index terms depend on the Unicode data of the linked ICU: a new version
// can change the tokens of stored indexes, so moving it is a deliberate step.
TEST(UnicodeData, VersionIsPinned) {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  EXPECT_EQ(v[0], 15);
  EXPECT_EQ(v[1], 0);
}

TEST(LowerCase, PiecesCutBetweenAsciiLettersGiveTheWholeResult) {
  // Every stretch without two adjacent ASCII letters is shorter than half a
  // piece, so each cut finds such a pair.
  const std::string text =
      "ΑΣ abcdefghijklmnopqrstuvwxyz ΣΑΣ ABCDEFGHIJKLMNOPQRSTUVWXYZ İI abcdefghijklmnopqrstuvwxyz ΟΣ";
  std::string whole, pieces;
  append_lower_case(text, whole);
  EXPECT_EQ(whole,
            "ας abcdefghijklmnopqrstuvwxyz σας abcdefghijklmnopqrstuvwxyz i\u0307i "
            "abcdefghijklmnopqrstuvwxyz ος");
  append_lower_case(text, pieces, 32);
  EXPECT_EQ(pieces, whole);
}

TEST(LowerCase, PiecesWithoutAsciiCutAtCharacterBoundaries) {
  std::string out = "x";
  append_lower_case("ΣΣΣΣΣΣΣΣ", out, 5);
  // Each piece of two capital sigmas is its own context.
  EXPECT_EQ(out, "xσςσςσςσς");
}

struct QueryCase {
  const char* name;
  std::string query;
  TextQuery expected;
};

const QueryCase kQueryCases[] = {
    {"SortedDistinctTerms", "b a b", {{"a", "b"}, {}, {}}},
    {"PrefixPhraseTerm", "pizza* \"New York\" cheap", {{"cheap"}, {{"new", "york"}}, {"pizza"}}},
    {"StarInsideWord", "abc*def", {{"def"}, {}, {"abc"}}},
    {"LoneStarIgnored", "foo *", {{"foo"}, {}, {}}},
    {"LeadingStarIgnored", "*foo", {{"foo"}, {}, {}}},
    {"DoubleStar", "foo**", {{}, {}, {"foo"}}},
    {"StarAfterSeparatorIgnored", "foo_*", {{"foo"}, {}, {}}},
    {"TwoPrefixes", "y* x*", {{}, {}, {"x", "y"}}},
    {"TermAndPrefixAlike", "a* a", {{"a"}, {}, {"a"}}},
    {"UnmatchedQuoteRunsToEnd", "a \"b c", {{"a"}, {{"b", "c"}}, {}}},
    {"EmptyQuotes", "\"\"", {}},
    {"SeparatorsInQuotes", "\" ,; \"", {}},
    {"RepeatedPhrase", "\"x\" \"x\"", {{}, {{"x"}, {"x"}}, {}}},
    {"PhraseIsTokenised", "\"a, B!\" c", {{"c"}, {{"a", "b"}}, {}}},
    {"QuotesWithoutBlanks", "a\"b\"c", {{"a", "c"}, {{"b"}}, {}}},
    {"StarInsidePhraseSeparates", "\"ab* cd\"", {{}, {{"ab", "cd"}}, {}}},
    {"SecondUnmatchedQuote", "\"b\" \"c d", {{}, {{"b"}, {"c", "d"}}, {}}},
    {"IdeographsThenStar", "東京都*", {{"東京"}, {}, {"京都"}}},
    {"LatinIdeographsThenStar", "Tokyo東京*", {{"tokyo"}, {}, {"東京"}}},
    {"FinalSigmaInPrefix", "ΣΟΦΟΣ*", {{}, {}, {"σοφος"}}},
    {"ByteOrder", "é z a", {{"a", "z", "é"}, {}, {}}},
    {"InvalidBytesSeparate", "ab\xFF*cd", {{"ab", "cd"}, {}, {}}},
    {"Empty", "", {}},
};

class QueryTerms : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryTerms, Parse) {
  const TextQuery got = query_terms(GetParam().query);
  EXPECT_EQ(got.terms, GetParam().expected.terms);
  EXPECT_EQ(got.phrases, GetParam().expected.phrases);
  EXPECT_EQ(got.prefixes, GetParam().expected.prefixes);
}

INSTANTIATE_TEST_SUITE_P(Table, QueryTerms, testing::ValuesIn(kQueryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::text
