// The built-in scalar functions of the query language: one closed catalogue
// of 47 names, looked up by the call's lower-cased name. Aggregates are not
// in it; the planner turns them into aggregation operators.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/query_error.h"
#include "korvel/query/value.h"

namespace korvel {

// Calls the function `name` (dotted parts joined with ".", ASCII letters
// lower-cased) on already evaluated arguments; errors carry `span`. A name
// outside the catalogue fails with "function `{}` is not supported in v0"
// and the `unsupported` flag set. Pure apart from the clock that date(),
// datetime(), localdatetime() and timestamp() read without arguments.
Result<RuntimeValue, EvalError> call_builtin_function(std::string_view name,
                                                      std::vector<RuntimeValue> args, Span span);

// range(start, end[, step]) as a sequence: first, first + step, ... for
// steps + 1 values unless empty.
struct IntegerRange {
  int64_t first = 0;
  int64_t step = 1;
  uint64_t steps = 0;
  bool empty = true;
};

// range() over evaluated arguments without building its list: the same
// errors, none where range() gives Null, and no bound on the length, since
// nothing holds the values (UNWIND counts them out one by one).
Result<std::optional<IntegerRange>, EvalError> integer_range(std::vector<RuntimeValue> args, Span span);

// The catalogue's names in ascending byte order.
std::span<const std::string_view> builtin_function_names();

}  // namespace korvel
