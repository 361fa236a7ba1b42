/*
 * Checks the catalogue of built-in function names and the call by name: what the list holds, how a
 * name outside it is refused, and the arity check of the one-argument functions. Names from
 * builtin_function_names() go to call_builtin_function, whose error carries a message, a span and
 * an unsupported flag. That flag separates an unknown name from a known one called with wrong
 * arguments.
 */
#include "korvel/query/eval/functions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "query/eval/call_table.h"

namespace korvel {
namespace {

using testing::CallCase;
using testing::expect_calls;

TEST(BuiltinCatalogue, HoldsTheFortyEightNames) {
  const auto names = builtin_function_names();
  ASSERT_EQ(names.size(), 48u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find compares neighbours only, so it finds duplicates reliably just because the list
  // was shown to be sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* aggregate : {"count", "sum", "avg", "min", "max", "collect"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), aggregate), names.end()) << aggregate;
  }
}

// Every name of the catalogue answers; none reports itself unsupported.
TEST(BuiltinCatalogue, EveryNameIsCallable) {
  for (std::string_view name : builtin_function_names()) {
    auto r = call_builtin_function(name, {}, testing::kCallSpan);
    if (!r) {
      // An empty argument list is the wrong count for many names, so an arity error passes here;
      // only the unsupported flag fails the test.
      EXPECT_FALSE(r.error().unsupported) << name;
    }
  }
}

TEST(BuiltinCatalogue, NamesOutsideTheCatalogue) {
  struct Case {
    const char* name;
    const char* message;
  };
  // The non-ASCII name is split after \x9c because a hex escape takes in all the hex digits that
  // follow, and b and e are hex digits.
  const Case cases[] = {
      {"sum", "function `sum` is not supported in v0"},
      {"count", "function `count` is not supported in v0"},
      {"apoc.text.join", "function `apoc.text.join` is not supported in v0"},
      {"toupper2", "function `toupper2` is not supported in v0"},
      {"\xc3\x9c" "ber", "function `\xc3\x9c" "ber` is not supported in v0"},
      {"", "function `` is not supported in v0"},
  };
  for (const auto& c : cases) {
    auto r = call_builtin_function(c.name, {RuntimeValue(1)}, testing::kCallSpan);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().unsupported);
    EXPECT_EQ(r.error().span, testing::kCallSpan);
  }
}

// The 30 one-argument functions share one arity check, made before the
// argument is looked at.
TEST(BuiltinCatalogue, OneArgumentArity) {
  const char* kOneArgument[] = {
      "abs", "ceil", "elementid", "floor", "head", "id", "keys", "labels", "last", "length",
      "ltrim", "nodes", "properties", "relationships", "reverse", "round", "rtrim", "sign",
      "size", "sqrt", "tail", "toboolean", "tofloat", "tointeger", "tolower", "tostring",
      "toupper", "trim", "type", "vector"};
  ASSERT_EQ(std::size(kOneArgument), 30u);
  for (const char* name : kOneArgument) {
    const std::string message = std::string("error: `") + name + "` expects exactly 1 argument";
    const CallCase cases[] = {{name, "", message}, {name, "null, null", message},
                              {name, "'a', 'b', 'c'", message}};
    expect_calls(cases);
    // A single null has the right count, so it gets past the arity check that refuses the two
    // nulls above.
    auto r = call_builtin_function(name, {RuntimeValue()}, testing::kCallSpan);
    ASSERT_TRUE(r) << name;
    // Lenient functions give Null for Null; so does vector().
    EXPECT_TRUE(r->is_null()) << name;
  }
}

}  // namespace
}  // namespace korvel
