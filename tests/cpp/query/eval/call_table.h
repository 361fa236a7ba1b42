// The driver of the operator and function tables: a case is one line of
// (name, arguments in value notation, expected), where the expected text is
// the result's debug text or "error: " and the message.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "korvel/core/result.h"
#include "korvel/query/eval/functions.h"
#include "korvel/query/query_error.h"
#include "korvel/query/value.h"
#include "query/eval/fixtures.h"

namespace korvel::testing {

inline std::string outcome(const Result<RuntimeValue, EvalError>& r) {
  if (r) return runtime_value_debug(*r);
  return "error: " + r.error().message;
}

struct CallCase {
  const char* name;
  const char* args;
  std::string expected;
};

inline constexpr Span kCallSpan{10, 25};

inline void expect_calls(std::span<const CallCase> cases) {
  for (const auto& c : cases) {
    auto got = call_builtin_function(c.name, values(c.args, graph_fixtures()), kCallSpan);
    EXPECT_EQ(outcome(got), c.expected) << c.name << "(" << c.args << ")";
    if (!got) {
      EXPECT_EQ(got.error().span, kCallSpan) << c.name << "(" << c.args << ")";
    }
  }
}

}  // namespace korvel::testing
