/*
 * Checks that a small property record passes the size limit and that the refusal message states
 * both the record's minimum size and the limit.
 */
#include "korvel/storage/session/record_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

TEST(RecordLimit, RefusesOnlyOverTheLimit) {
  EXPECT_TRUE(record_limit::check({{"name", PropertyValue(std::string(1000, 'x'))}}));
  EXPECT_EQ(record_limit::too_large(5'000'000'000, true).to_string(),
            "type error: record too large: at least 5000000000 bytes exceed the WAL record "
            "limit of 4294967295 bytes");
}

}  // namespace
}  // namespace korvel
