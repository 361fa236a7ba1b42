// A lenient test: `__lenient(test)` is false where the test is false, null
// where it is null, and true otherwise, an error of the test included. The
// planner puts such a copy of a test that can fail below operators that the
// test itself must stay above: it drops only rows the test would drop and
// never fails, and the test, still in its place, raises the errors.
#pragma once

#include <string_view>

#include "korvel/query/parser/ast.h"

namespace korvel {

inline constexpr std::string_view kLenientCall = "__lenient";

inline bool is_lenient_call(const cypher::FunctionCall& f) {
  return f.name.size() == 1 && !f.name.front().quoted && f.name.front().name == kLenientCall &&
         f.args.size() == 1 && !f.distinct;
}

inline bool is_lenient(const cypher::Expr& e) {
  const auto* f = std::get_if<cypher::FunctionCall>(&e.kind);
  return f != nullptr && is_lenient_call(*f);
}

// Spans the test's own text.
inline cypher::Expr lenient(cypher::Expr test) {
  const Span span = test.span;
  cypher::FunctionCall call{{cypher::Ident{std::string(kLenientCall), span, false}}, span, {}, false};
  call.args.push_back(std::move(test));
  return cypher::Expr{std::move(call), span};
}

}  // namespace korvel
