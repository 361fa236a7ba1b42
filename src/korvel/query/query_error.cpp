/*
 * Renders evaluation and query errors as text, and sorts storage errors on construction, so a
 * deadline stop prints without the "storage: " prefix.
 */
#include "korvel/query/query_error.h"

namespace korvel {

std::string EvalError::to_string() const {
  return "EvalError: " + message + " at " + span.to_string();
}

// The test runs before the move, so `e` is still intact; both arms name Variant to share one type.
QueryError::QueryError(StorageError e)
    : v_(e.is<StorageError::Timeout>() ? Variant(Timeout{}) : Variant(std::move(e))) {}

std::string QueryError::to_string() const {
  // std::visit must accept every alternative, so a new one in Variant needs an overload here.
  struct Display {
    std::string operator()(const EvalError& e) const { return e.to_string(); }
    std::string operator()(const StorageError& e) const { return "storage: " + e.to_string(); }
    std::string operator()(const Runtime& r) const { return "runtime: " + r.message; }
    std::string operator()(const ConstraintViolation& c) const {
      return "constraint violation: " + c.message;
    }
    std::string operator()(Timeout) const { return "query exceeded the configured timeout"; }
    std::string operator()(RowCap c) const {
      return "query exceeded the configured row cap of " + std::to_string(c.cap);
    }
  };
  return std::visit(Display{}, v_);
}

}  // namespace korvel
