#include "korvel/storage/session/record_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "korvel/storage/wal/value_json.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

// The bound refuses a record before its text exists, so it must never
// exceed the text's real length, whatever the values.
TEST(RecordLimitRandom, LowerBoundNeverExceedsTheText) {
  testing::RandomValues gen(11);
  for (int i = 0; i < 2000; ++i) {
    PropertyMap map = gen.map(5);
    std::string text;
    value_json::write_property_map(map, text);
    ASSERT_LE(record_limit::min_json_size(map), text.size()) << text;
  }
}

}  // namespace
}  // namespace korvel
