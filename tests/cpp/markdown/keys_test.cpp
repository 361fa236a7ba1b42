/*
 * Pins how note names turn into keys and ids: a name is folded to a lower-case key joined by
 * dashes, a link target is cut down to its note part and folded the same way, and a key is hashed
 * to an id. The tables compare exact bytes, so a change in folding shows as a changed key. White
 * space means the Unicode set, for trimming as well as for separating words.
 */
#include "korvel/markdown/keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "korvel/core/blake3.h"

namespace korvel::parse {
namespace {

// Runs of white space, underscores and dashes collapse to one dash and vanish at the ends, so "a -
// b" gives "a-b" and "---" gives the empty key.
TEST(NoteKeys, Normalize) {
  const std::pair<std::string, std::string> cases[] = {
      {"  My  Note__Chapter 2 - Final  ", "my-note-chapter-2-final"},
      {"__private__", "private"},
      {"---", ""},
      {"", ""},
      {" \t_- ", ""},
      {"\xc3\x9cn\xc3\xaf" "code Name", "\xc3\xbcn\xc3\xaf" "code-name"},  // Ünïcode Name
      {"a.b/c", "a.b/c"},
      {"A#B", "a#b"},
      {"x\xc2\xa0y", "x-y"},                      // no-break space separates
      {"x\xc2\x85y", "x-y"},                      // NEL is White_Space
      {"\xe3\x80\x80Wide\xe3\x80\x80", "wide"},  // ideographic spaces trimmed
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},    // İ -> i + U+0307, full mapping
      {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},  // ΣΣ -> σσ: no final-sigma rule
      {"ABC_def", "abc-def"},
      {"a - b", "a-b"},
      {"\xe1\xba\x9e", "\xc3\x9f"},  // ẞ -> ß
      {"\xf0\x9f\x98\x80 Smile", "\xf0\x9f\x98\x80-smile"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(normalize_note_key(name), key) << name;
}

// An empty key is reported as nullopt, not as "": "a/b/" has nothing after its last slash, and
// "---" folds to nothing.
TEST(NoteKeys, LinkTargetKey) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Folder/Sub Note#Heading|Shown Text", "sub-note"},
      {"#Heading", std::nullopt},
      {"Note.md", "note.md"},
      {"  |alias", std::nullopt},
      {"Note|a#b", "note"},
      {"a/b/", std::nullopt},
      {"a/ --- ", std::nullopt},
      {" Plain ", "plain"},
      {"Note^block", "note^block"},
  };
  for (const auto& [target, key] : cases) EXPECT_EQ(link_target_key(target), key) << target;
}

TEST(NoteKeys, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space("\xe2\x80\xa8 a b\t\xe3\x80\x80"), "a b");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // U+200B is not White_Space
  EXPECT_EQ(trim_white_space(" \n "), "");
}

TEST(NoteKeys, WhiteSpaceSet) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                            0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  // These are neighbours of the first list, such as 0x08 and 0x0E around 0x09 to 0x0D, so a range
  // widened by one fails.
  const char32_t other[] = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0xFEFF, 0x2060};
  for (char32_t c : other) EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
}

TEST(NoteKeys, NoteIdIsTheHashPrefix) {
  // BLAKE3("") = af1349b9f5f9a1a6a0404dea36dcc949...
  EXPECT_EQ(note_id("").to_string(), "af1349b9-f5f9-a1a6-a040-4dea36dcc949");
  const auto digest = blake3::hash(std::string_view("my-note"));
  EXPECT_EQ(note_id("my-note"), NodeId::from_bytes(digest.data()));
  // note_id hashes its argument as given, so a caller must normalize the key first.
  EXPECT_NE(note_id("a"), note_id("A"));
}

}  // namespace
}  // namespace korvel::parse
