/*
 * Pins the URL helpers to exact outputs: splitting form-encoded queries, replacing malformed
 * UTF-8, and parsing whole URLs into parts.
 */
#include "korvel/storage/objstore/url.h"

#include <gtest/gtest.h>

namespace korvel::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, Table) {
  // Order and duplicate keys survive, empty segments vanish, and only the first equals sign
  // splits. Malformed escapes stay literal, while a decoded invalid byte such as %FF becomes
  // U+FFFD.
  struct Case { std::string query; Pairs want; } cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"k+1=v+w", {{"k 1", "v w"}}},
      {"k=%2B%2b%41", {{"k", "++A"}}},
      {"k=%zz%4", {{"k", "%zz%4"}}},
      {"k=%C3%A9", {{"k", "\xC3\xA9"}}},
      {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.query), c.want) << c.query;
}

TEST(Utf8Lossy, Table) {
  const std::string r = "\xEF\xBF\xBD";
  // Each longest prefix that could still start a character yields one replacement: truncated F0 9F
  // 98 gives one, but E0 80 80 gives three because 80 cannot follow E0.
  struct Case { std::string in, want; } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC3", r},
      {"\xC0\x80", r + r},
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98" "a", r + "a"},
      {"\xF5\x80", r + r},
      {"\x80" "a", r + "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want);
}

TEST(UrlParse, Parts) {
  auto u = parse("s3://user:pw@Bucket:9000/a/./b/../c?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "s3");
  EXPECT_EQ(u->host, "Bucket");
  EXPECT_EQ(u->port, 9000);
  // The dot segment drops out and the double dot removes b.
  EXPECT_EQ(u->path, "/a/c");
  EXPECT_EQ(u->query, "x=1");
  auto bare = parse("gs://b");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, "");
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_EQ(parse("s3://b/a b\"<>`{}").value().path, "/a%20b%22%3C%3E%60%7B%7D");
  // The longest zero run is compressed: the three zeros, not the earlier two.
  EXPECT_EQ(parse("s3://[1:0:0:2:0:0:0:3]").value().host, "[1:0:0:2::3]");
  EXPECT_EQ(parse("no-scheme").error(), "relative URL without a base");
}

}  // namespace
}  // namespace korvel::url
