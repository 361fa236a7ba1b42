#include "korvel/storage/objstore/cloud/xml_reader.h"

#include <gtest/gtest.h>

#include <random>

namespace korvel::cloud {
namespace {

TEST(XmlReaderFuzz, RandomMutationsNeverCrash) {
  const std::string seed =
      "<?xml version=\"1.0\"?><EnumerationResults><Blobs><Blob><Name>a&amp;b</Name><Properties>"
      "<Content-Length>5</Content-Length><Etag>0x1</Etag></Properties></Blob><BlobPrefix><Name>p/</Name>"
      "</BlobPrefix></Blobs><NextMarker><![CDATA[m]]></NextMarker></EnumerationResults>";
  const std::string alphabet = "<>/&;#x!-[]?='\" aZ\xEF\xBB\xBF";
  std::mt19937 rng(12345);
  for (int i = 0; i < 5000; ++i) {
    std::string doc = seed;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % (doc.size() + 1);
      switch (rng() % 3) {
        case 0: doc.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < doc.size()) doc.erase(at, 1 + rng() % 8); break;
        default: doc = doc.substr(0, at); break;
      }
    }
    auto r = parse_xml(doc);
    if (r) {
      EXPECT_FALSE(r->name.empty());
    }
  }
}

}  // namespace
}  // namespace korvel::cloud
