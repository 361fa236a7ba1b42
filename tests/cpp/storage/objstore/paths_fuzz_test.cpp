#include "korvel/storage/objstore/paths.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvel {
namespace {

// Random segments: every key has non-empty parts, no part names "." or "..",
// and every byte outside the kept set appears only as a %XX escape.
TEST(NamespacePathsRandom, KeysAreWellFormed) {
  std::mt19937_64 rng(1234);
  static const char kChars[] = "/./.%.a~ \x01\x7f\x80\xc3\xa9#?";
  const std::string alphabet(kChars, sizeof kChars - 1);
  for (int iter = 0; iter < 5000; ++iter) {
    std::vector<std::string> segs(rng() % 4);
    for (auto& s : segs) {
      size_t len = rng() % 12;
      for (size_t i = 0; i < len; ++i) {
        s += (rng() % 3 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
      }
    }
    std::vector<std::string_view> views(segs.begin(), segs.end());
    NamespacePaths p{(rng() % 2) ? "" : "/p//q/", "acme"};
    std::string key = p.object_path(std::span<const std::string_view>(views));
    ASSERT_FALSE(key.empty());
    ASSERT_NE(key.front(), '/');
    ASSERT_NE(key.back(), '/');
    size_t pos = 0;
    while (pos <= key.size()) {
      size_t slash = key.find('/', pos);
      if (slash == std::string::npos) slash = key.size();
      std::string part = key.substr(pos, slash - pos);
      ASSERT_FALSE(part.empty()) << key;
      ASSERT_NE(part, ".") << key;
      ASSERT_NE(part, "..") << key;
      for (size_t i = 0; i < part.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(part[i]);
        ASSERT_TRUE(c > 0x20 || c == ' ') << key;
        ASSERT_LT(c, 0x7f) << key;
        ASSERT_EQ(std::string("\"#*<>?[\\]^`{|}~").find(static_cast<char>(c)), std::string::npos);
        if (c == '%') {
          ASSERT_LE(i + 2, part.size() - 1) << key;
          ASSERT_TRUE(isxdigit(part[i + 1]) && isxdigit(part[i + 2])) << key;
        }
      }
      pos = slash + 1;
    }
  }
}

}  // namespace
}  // namespace korvel
