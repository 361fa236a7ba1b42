// Table-driven lowering tests over the text form of plans (one line per
// operator, children two spaces deeper). Spans are not shown; the tests
// that care about them compare plans.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "korvel/query/parser/grammar.h"
#include "korvel/query/parser/text_form.h"
#include "korvel/query/plan/lower.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/plan/plan_eq.h"
#include "korvel/query/plan/plan_text.h"

namespace korvel::plan::testing {

using plan::operator_fields;
using plan::scan_predicate_text;
using plan::plan_text;

// Parses and lowers `query`: the plan's text, or the error's text form.
inline std::string lower_text(const std::string& query, bool discard_write_results = true) {
  auto parsed = cypher::parse_query(query);
  if (!parsed) return "parse error: " + parsed.error().front().message;
  auto plan = lower::lower_statement(*parsed, discard_write_results);
  if (!plan) return plan.error().to_string();
  return plan_text(*plan);
}

// One row of a lowering table: a query and either its plan text (starting
// with a newline, for readability in raw strings) or the error's text form.
struct LowerCase {
  const char* query;
  const char* expected;
};

// Lowers every query of the table; also checks that lowering is
// deterministic (spans included) and that the plan equals its own copy.
inline void run_cases(std::span<const LowerCase> cases, bool discard_write_results = true) {
  for (const LowerCase& c : cases) {
    std::string expected = c.expected;
    if (!expected.empty() && expected.front() == '\n') expected.erase(0, 1);
    EXPECT_EQ(lower_text(c.query, discard_write_results), expected) << c.query;
    auto parsed = cypher::parse_query(c.query);
    if (!parsed) continue;
    auto first = lower::lower_statement(*parsed, discard_write_results);
    auto second = lower::lower_statement(*parsed, discard_write_results);
    if (!first) continue;
    ASSERT_TRUE(second.has_value()) << c.query;
    EXPECT_TRUE(plan_eq(*first, *second)) << c.query;
    EXPECT_TRUE(plan_eq(*first, clone_plan(*first))) << c.query;
  }
}

}  // namespace korvel::plan::testing
