#include "korvel/storage/objstore/cloud/xml_reader.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::cloud {
namespace {

TEST(XmlReader, ReadsAnS3Listing) {
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a&amp;b &lt;c&gt;</Key><ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag>"
      "<Size>12</Size></Contents>"
      "<!-- a comment --><Contents><Key><![CDATA[x<y]]></Key><Size>0</Size></Contents>"
      "<CommonPrefixes><Prefix>p/&#233;&#x4E2D;/</Prefix></CommonPrefixes>"
      "<NextContinuationToken>tok</NextContinuationToken><Empty/></ListBucketResult>";
  auto root = parse_xml(doc);
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(root->name, "ListBucketResult");
  EXPECT_EQ(root->child_text("IsTruncated"), "true");
  const auto contents = root->children_named("Contents");
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0]->child_text("Key"), "a&b <c>");
  EXPECT_EQ(contents[0]->child_text("ETag"), "\"9b2cf535f27731c974343645a3985328\"");
  EXPECT_EQ(contents[1]->child_text("Key"), "x<y");
  EXPECT_EQ(root->child("CommonPrefixes")->child_text("Prefix"), "p/\xC3\xA9\xE4\xB8\xAD/");
  EXPECT_NE(root->child("Empty"), nullptr);
  EXPECT_EQ(root->child_text("Missing"), "");
}

TEST(XmlReader, DropsNamespacePrefixes) {
  auto root = parse_xml("<s:Error xmlns:s='x'><s:Code>NoSuchKey</s:Code></s:Error>");
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(root->name, "Error");
  EXPECT_EQ(root->child_text("Code"), "NoSuchKey");
}

TEST(XmlReader, RefusesMalformedDocuments) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"", "malformed XML at byte 0: expected a root element"},
      {"<!DOCTYPE a [<!ENTITY x 'y'>]><a/>", "malformed XML at byte 0: DOCTYPE and declarations are not accepted"},
      {"<a><b></a>", "malformed XML at byte 9: mismatched end tag"},
      {"<a>&bogus;</a>", "malformed XML at byte 3: unknown entity"},
      {"<a>&#0;</a>", "malformed XML at byte 3: character reference out of range"},
      {"<a>&#xD800;</a>", "malformed XML at byte 3: character reference out of range"},
      {"<a>", "malformed XML at byte 3: unterminated element <a>"},
      {"<a/><b/>", "malformed XML at byte 4: content after the root element"},
      {"<a x=1/>", "malformed XML at byte 5: expected a quoted attribute value"},
      {"<a><![CDATA[x</a>", "malformed XML at byte 3: unterminated CDATA section"},
  };
  for (const auto& c : cases) {
    auto r = parse_xml(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error(), c.error) << c.doc;
  }
}

TEST(XmlReader, BoundsDepthAndElementCount) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  auto r = parse_xml(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("elements nested too deeply"), std::string::npos);
  EXPECT_TRUE(parse_xml(deep, {64, 1000}).has_value());

  std::string wide = "<r>";
  for (int i = 0; i < 100; ++i) wide += "<e/>";
  wide += "</r>";
  EXPECT_FALSE(parse_xml(wide, {32, 50}).has_value());
  EXPECT_TRUE(parse_xml(wide, {32, 101}).has_value());
}

TEST(XmlReader, EscapeRoundTrips) {
  const std::string raw = "a&b<c>\"d'";
  EXPECT_EQ(xml_escape(raw), "a&amp;b&lt;c&gt;&quot;d&apos;");
  EXPECT_EQ(parse_xml("<x>" + xml_escape(raw) + "</x>")->text, raw);
}

}  // namespace
}  // namespace korvel::cloud
