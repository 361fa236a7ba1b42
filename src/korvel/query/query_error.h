// The two errors of query execution: EvalError, from evaluating one
// expression, and QueryError, with which a whole query run ends.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "korvel/query/span.h"
#include "korvel/storage/error.h"

namespace korvel {

struct EvalError {
  std::string message;
  // The failing expression; for an unbound variable, the variable reference.
  Span span;
  // Set only for a function name that no built-in function bears.
  bool unsupported = false;

  // "EvalError: {message} at {span}"
  std::string to_string() const;

  friend bool operator==(const EvalError&, const EvalError&) = default;
};

class QueryError {
 public:
  struct Runtime { std::string message; };
  struct ConstraintViolation { std::string message; };
  struct Timeout {};
  struct RowCap { uint64_t cap; };

  // Alternatives in their fixed order.
  using Variant =
      std::variant<EvalError, StorageError, Runtime, ConstraintViolation, Timeout, RowCap>;

  QueryError(EvalError e) : v_(std::move(e)) {}
  // A storage read that stopped at the query deadline is the query's own
  // timeout; every other storage error is carried unchanged.
  QueryError(StorageError e);

  static QueryError runtime(std::string message) { return Runtime{std::move(message)}; }
  static QueryError constraint_violation(std::string message) {
    return ConstraintViolation{std::move(message)};
  }
  static QueryError timeout() { return Timeout{}; }
  static QueryError row_cap(uint64_t cap) { return RowCap{cap}; }

  const Variant& variant() const { return v_; }
  size_t index() const { return v_.index(); }
  template <class T> bool is() const { return std::holds_alternative<T>(v_); }
  template <class T> const T* get_if() const { return std::get_if<T>(&v_); }

  // Eval: the EvalError's own text; Storage: "storage: {}"; Runtime:
  // "runtime: {}"; ConstraintViolation: "constraint violation: {}";
  // Timeout: "query exceeded the configured timeout"; RowCap: "query
  // exceeded the configured row cap of {}".
  std::string to_string() const;

 private:
  QueryError(Runtime r) : v_(std::move(r)) {}
  QueryError(ConstraintViolation c) : v_(std::move(c)) {}
  QueryError(Timeout t) : v_(t) {}
  QueryError(RowCap c) : v_(c) {}

  Variant v_;
};

}  // namespace korvel
