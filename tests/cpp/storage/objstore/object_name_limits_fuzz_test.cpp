#include <gtest/gtest.h>

#include <random>
#include <string>

#include "korvel/storage/objstore/object_name_limits.h"

namespace korvel::object_name_limits {
namespace {

// The quick acceptance of short names never lets through a name that the
// exact measure refuses, nor refuses one it accepts.
TEST(ObjectNameLimitsFuzz, RandomNamesAgreeWithTheExactMeasure) {
  std::mt19937_64 rng(20240611);
  const std::string_view pieces[] = {"a", "Z", "é", "%", "/", ".", "..", "#", "\x01", "𝄞", "_"};
  const NameUse uses[] = {NameUse::Label, NameUse::EdgeType, NameUse::IndexedProperty,
                          NameUse::VectorIndex, NameUse::TextIndex};
  auto random_text = [&](size_t max_pieces) {
    std::string s;
    const size_t n = rng() % (max_pieces + 1);
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const NamespacePaths paths{rng() % 3 == 0 ? random_text(400) : "", "ns" + std::to_string(round % 7)};
    const NameUse use = uses[rng() % std::size(uses)];
    // Lengths around the limits: mostly near 255 / 3 and 255 bytes.
    const std::string name = random_text(rng() % 2 == 0 ? 90 : 260);
    const std::string label = use == NameUse::IndexedProperty ? random_text(40) : "";
    const ObjectNameSize size = longest_object_name(paths, use, name, label);
    const bool fits = size.file_name <= kMaxFileName && size.key <= kMaxObjectKey;
    auto r = check_name(paths, use, name, label);
    ASSERT_EQ(bool(r), fits) << "name of " << name.size() << " bytes, prefix of "
                             << paths.prefix.size() << ": " << size.file_name << "/" << size.key;
    if (!r) {
      ++refused;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Type);
    }
  }
  EXPECT_GT(refused, 100);
  EXPECT_LT(refused, 3900);
}

}  // namespace
}  // namespace korvel::object_name_limits
