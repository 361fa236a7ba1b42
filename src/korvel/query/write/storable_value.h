// Query-time values into stored property values. Only scalars, lists and
// string-keyed maps can be stored; nodes, relationships and paths are
// refused with a message the caller turns into its own error.
#pragma once

#include <string>

#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/query/value.h"

namespace korvel {

namespace cypher {
struct Expr;
}

namespace writer {

// Refusal: "property value at `{expression}` is {KIND} — only scalars,
// lists, and string-keyed maps are storable", naming the whole expression
// even when the refused value sits deep inside it.
Result<PropertyValue, std::string> to_property_value(const RuntimeValue& value,
                                                     const cypher::Expr& expression);
// Refusal: "{KIND} is not storable (only scalars, lists, and string-keyed
// maps round-trip)".
Result<PropertyValue, std::string> to_property_value_unkeyed(const RuntimeValue& value);

}  // namespace writer
}  // namespace korvel
