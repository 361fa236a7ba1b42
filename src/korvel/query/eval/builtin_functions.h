// The members of the built-in catalogue, grouped by family; the catalogue
// (functions.cpp) maps names to them. Internal to query/exec.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/eval/functions.h"
#include "korvel/query/query_error.h"
#include "korvel/query/value.h"

namespace korvel::builtin {

// What a function knows of its call: the lower-cased name it was called by
// and the span every error carries.
struct Call {
  std::string_view name;
  Span span;

  EvalError error(std::string message) const { return EvalError{std::move(message), span}; }
};

using Value = Result<RuntimeValue, EvalError>;
using Args = std::vector<RuntimeValue>;

// One-argument functions; the catalogue has checked the argument count.
Value to_lower(RuntimeValue arg, const Call& call);
Value to_upper(RuntimeValue arg, const Call& call);
Value trim(RuntimeValue arg, const Call& call);
Value ltrim(RuntimeValue arg, const Call& call);
Value rtrim(RuntimeValue arg, const Call& call);
Value reverse(RuntimeValue arg, const Call& call);
Value size(RuntimeValue arg, const Call& call);
Value head(RuntimeValue arg, const Call& call);
Value last(RuntimeValue arg, const Call& call);
Value tail(RuntimeValue arg, const Call& call);

Value abs(RuntimeValue arg, const Call& call);
Value ceil(RuntimeValue arg, const Call& call);
Value floor(RuntimeValue arg, const Call& call);
Value round(RuntimeValue arg, const Call& call);
Value sign(RuntimeValue arg, const Call& call);
Value sqrt(RuntimeValue arg, const Call& call);
Value to_integer(RuntimeValue arg, const Call& call);
Value to_float(RuntimeValue arg, const Call& call);
Value to_boolean(RuntimeValue arg, const Call& call);
Value to_string(RuntimeValue arg, const Call& call);

Value id(RuntimeValue arg, const Call& call);
Value element_id(RuntimeValue arg, const Call& call);
Value labels(RuntimeValue arg, const Call& call);
Value type(RuntimeValue arg, const Call& call);
Value keys(RuntimeValue arg, const Call& call);
Value properties(RuntimeValue arg, const Call& call);
Value nodes(RuntimeValue arg, const Call& call);
Value relationships(RuntimeValue arg, const Call& call);
Value vector(RuntimeValue arg, const Call& call);
// True for a node, null for null, an error for any other value: the test a
// pattern makes of a node variable bound by an earlier clause.
Value is_node(RuntimeValue arg, const Call& call);

// Functions that check their own argument counts.
Value replace(Args& args, const Call& call);
Value split(Args& args, const Call& call);
Value substring(Args& args, const Call& call);
Value left(Args& args, const Call& call);
Value right(Args& args, const Call& call);
Value range(Args& args, const Call& call);
// range()'s checks and its values as a sequence; none for Null.
Result<std::optional<IntegerRange>, EvalError> range_sequence(Args& args, const Call& call);
Value coalesce(Args& args, const Call& call);

Value date(Args& args, const Call& call);
Value datetime(Args& args, const Call& call);  // also localdatetime
Value timestamp(Args& args, const Call& call);

Value path(Args& args, const Call& call);
Value label_eq(Args& args, const Call& call);
Value vector_metric(Args& args, const Call& call);  // dot_product, cosine_similarity, euclidean_distance
Value bm25(Args& args, const Call& call);

// Unicode White_Space, which trim and the text conversions strip.
bool is_white_space(char32_t c);
std::string_view strip_white_space(std::string_view text);

}  // namespace korvel::builtin
