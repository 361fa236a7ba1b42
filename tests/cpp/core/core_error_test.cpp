/*
 * Pins the two texts of four kinds of CoreError by running a table of errors through to_string for
 * display and debug_string for debugging.
 */
#include "korvel/core/core_error.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(CoreError, Texts) {
  struct Case {
    CoreError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CoreError::schema("property name must be non-empty"),
       "schema error: property name must be non-empty",
       R"(Schema("property name must be non-empty"))"},
      {CoreError::type("expected int"), "type error: expected int", R"(Type("expected int"))"},
      {CoreError::invalid_id("NodeId: x"), "invalid identifier: NodeId: x",
       R"(InvalidId("NodeId: x"))"},
      {CoreError::invariant("say \"hi\"\n"), "invariant violation: say \"hi\"\n",
       R"(Invariant("say \"hi\"\n"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    // The last case tells the two forms apart: display keeps its quotes and newline raw, while
    // debug writes them as backslash escapes.
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace korvel
