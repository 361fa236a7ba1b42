/*
 * Writes randomly generated values and property maps as JSON, reads them back and requires an
 * equal result. For single values the text is then written a second time and must not change.
 */
#include "korvel/storage/wal/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "storage/value_testing.h"

namespace korvel::value_json {
namespace {

using testing::same_map;
using testing::same_value;

std::string text_of(const PropertyValue& v) {
  std::string out;
  write_value(v, out);
  return out;
}

TEST(ValueJsonRandom, RoundTrips) {
  testing::RandomValues gen(0x5eed);
  for (int i = 0; i < 2000; ++i) {
    PropertyValue v = gen.value(4);
    ASSERT_TRUE(check_storable(v).has_value());
    std::string text = text_of(v);
    auto back = value_from_slice(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
    // ASSERT stops at the first mismatch and prints the JSON, so the failing text can be replayed
    // by itself.
    ASSERT_TRUE(same_value(*back, v)) << text;
    // Writing what was read gives the same text.
    EXPECT_EQ(text_of(*back), text);

    PropertyMap m = gen.map(3);
    std::string mt;
    write_property_map(m, mt);
    auto mback = property_map_from_slice(mt);
    ASSERT_TRUE(mback.has_value()) << mt << ": " << mback.error().to_string();
    ASSERT_TRUE(same_map(*mback, m)) << mt;
  }
}

}  // namespace
}  // namespace korvel::value_json
