// Errors are values: every fallible operation returns Result<T, E>.
#pragma once

#include <expected>
#include <utility>

namespace korvel {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

}  // namespace korvel

// Evaluates a Result expression; on error returns it from the enclosing
// function (converting the error type when the caller's error type allows),
// otherwise yields the value.
#define KORVEL_TRY(expr)                                          \
  ({                                                              \
    auto&& korvel_try_result_ = (expr);                           \
    if (!korvel_try_result_.has_value())                          \
      return ::std::unexpected(std::move(korvel_try_result_).error()); \
    std::move(korvel_try_result_).value();                        \
  })
