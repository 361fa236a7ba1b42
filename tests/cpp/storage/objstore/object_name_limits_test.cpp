#include "korvel/storage/objstore/object_name_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::object_name_limits {
namespace {

const NamespacePaths kAcme{"", "acme"};

std::string message_of(const NamespacePaths& paths, NameUse use, std::string_view name,
                       std::string_view label = {}) {
  auto r = check_name(paths, use, name, label);
  return r ? std::string("ok") : r.error().to_string();
}

// The longest ASCII name of each use that fits a 255-byte file name: the id
// (36 bytes) and the fixed text of the longest file name built from it.
TEST(ObjectNameLimits, LongestFittingNameOfEachUse) {
  struct Case {
    NameUse use;
    std::string_view label;
    size_t longest;  // 255 - 36 - the fixed text
    const char* what;
  } cases[] = {
      {NameUse::Label, "", 255 - 36 - 15, "label"},                       // -nodes-<L>.parquet
      {NameUse::EdgeType, "", 255 - 36 - 18, "edge type"},                 // -edges-fwd-<T>.ep.csr
      {NameUse::IndexedProperty, "", 255 - 36 - 19, "property name"},      // -nodes-.eqidx_<p>.pidx
      {NameUse::IndexedProperty, "Doc", 255 - 36 - 22, "property name"},   // -nodes-Doc.eqidx_<p>.pidx
      {NameUse::VectorIndex, "", 255 - 36 - 17, "vector index name"},     // -vector-graph-<n>.vg
      {NameUse::TextIndex, "", 255 - 36 - 15, "full-text index name"},    // -text-index-<n>.ft
  };
  for (const Case& c : cases) {
    const std::string fits(c.longest, 'n');
    EXPECT_EQ(longest_object_name(kAcme, c.use, fits, c.label).file_name, 255u) << c.what;
    EXPECT_EQ(message_of(kAcme, c.use, fits, c.label), "ok") << c.what;
    const std::string over = fits + "n";
    EXPECT_EQ(message_of(kAcme, c.use, over, c.label),
              std::string("type error: ") + c.what + " `" + std::string(32, 'n') +
                  "…` is too long: object names built from it would exceed 255 bytes (the "
                  "file-name limit of local stores)")
        << c.what;
  }
}

TEST(ObjectNameLimits, NamesCountInEncodedBytes) {
  struct Case {
    const char* what;
    std::string name;
    size_t file_name;  // of the longest edge SST name: 36 + 18 + the encoded name
  } cases[] = {
      {"ascii", "KNOWS", 36 + 18 + 5},
      {"two-byte characters", "é", 36 + 18 + 6},
      {"escaped punctuation", "a#b", 36 + 18 + 5},
      {"dot alone", ".", 36 + 18 + 1},  // "." is a part of the file name, never a whole part
      // A "/" inside a name adds a key level: the longest element is the
      // longer of "<id>-edges-fwd-ab" and "<name rest>.ep.csr".
      {"slash", "ab/" + std::string(240, 'c'), 240 + 7},
      {"slash, short rest", "ab/c", 36 + 11 + 2},
      {"dots between slashes", "a/../b", 36 + 11 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(longest_object_name(kAcme, NameUse::EdgeType, c.name).file_name, c.file_name) << c.what;
  }
  // Each "é" takes six bytes: 33 fit (54 + 198 = 252), 34 do not.
  std::string e33;
  for (int i = 0; i < 33; ++i) e33 += "é";
  EXPECT_EQ(message_of(kAcme, NameUse::EdgeType, e33), "ok");
  EXPECT_NE(message_of(kAcme, NameUse::EdgeType, e33 + "é"), "ok");
  // The message shows 32 whole characters.
  EXPECT_NE(message_of(kAcme, NameUse::EdgeType, e33 + "é").find("`" + e33.substr(0, 64) + "…`"),
            std::string::npos);
  // Short names are shown whole: here only the rest after "/" is too long.
  const std::string slashed = "ab/" + std::string(249, 'c');
  EXPECT_NE(message_of(kAcme, NameUse::EdgeType, slashed).find("`ab/" + std::string(29, 'c') + "…`"),
            std::string::npos);
  EXPECT_EQ(message_of(kAcme, NameUse::EdgeType, "ab/" + std::string(248, 'c')), "ok");
}

TEST(ObjectNameLimits, WholeKeysCountTheNamespacePrefix) {
  // "<prefix>/acme/sst/level4294967295/<file>": the widest level is counted.
  const std::string dir_tail = "/acme/sst/level4294967295/";
  const std::string prefix = std::string(200, 'p') + "/" + std::string(200, 'q') + "/" +
                             std::string(200, 'r') + "/" + std::string(200, 's');
  const NamespacePaths deep{prefix, "acme"};
  const std::string type(200, 't');
  const size_t key = prefix.size() + dir_tail.size() + 36 + 18 + type.size();
  EXPECT_EQ(longest_object_name(deep, NameUse::EdgeType, type).key, key);
  ASSERT_GT(key, 1024u);
  EXPECT_EQ(message_of(deep, NameUse::EdgeType, type),
            "type error: edge type `" + std::string(32, 't') +
                "…` is too long: object names built from it would exceed 1024 bytes (the "
                "object-key limit of S3, GCS and Azure)");
  const std::string fits(type.size() - (key - 1024), 't');
  EXPECT_EQ(longest_object_name(deep, NameUse::EdgeType, fits).key, 1024u);
  EXPECT_EQ(message_of(deep, NameUse::EdgeType, fits), "ok");
  // Without the prefix the same name is short.
  EXPECT_EQ(message_of(kAcme, NameUse::EdgeType, type), "ok");
  // Many short levels: every element fits, the key does not.
  std::string levels;
  for (int i = 0; i < 400; ++i) levels += "ab/";
  EXPECT_LE(longest_object_name(kAcme, NameUse::Label, levels).file_name, 255u);
  EXPECT_NE(message_of(kAcme, NameUse::Label, levels).find("1024 bytes"), std::string::npos);
}

}  // namespace
}  // namespace korvel::object_name_limits
