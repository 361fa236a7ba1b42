/*
 * Copies a query-time value into its stored form by recursing through lists and maps. The first
 * node, relationship or path met ends the recursion with its kind as plain text. Both public
 * functions run the same recursion and differ just in the message built around that kind: one
 * quotes the source expression, the other has none to quote.
 */
#include "korvel/query/write/storable_value.h"

#include <type_traits>
#include <utility>

#include "korvel/query/parser/text_form.h"

namespace korvel::writer {

namespace {

// The kind of the first graph value found, or the converted value.
Result<PropertyValue, const char*> convert(const RuntimeValue& value) {
  return std::visit(
      [](const auto& v) -> Result<PropertyValue, const char*> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NodeValue>) {
          return unexpected("NODE");
        } else if constexpr (std::is_same_v<T, RelValue>) {
          return unexpected("RELATIONSHIP");
        } else if constexpr (std::is_same_v<T, PathValue>) {
          return unexpected("PATH");
        } else if constexpr (std::is_same_v<T, RuntimeList>) {
          PropertyList out;
          out.reserve(v.size());
          // KORVEL_TRY leaves the lambda at the first refused element, so one node deep inside
          // refuses the whole list: [1, [n]] with n a node gives NODE, and the partly built copy
          // is dropped.
          for (const RuntimeValue& element : v) out.push_back(KORVEL_TRY(convert(element)));
          return PropertyValue(std::move(out));
        } else if constexpr (std::is_same_v<T, RuntimeMap>) {
          PropertyMap out;
          for (const auto& [key, element] : v) out.emplace(key, KORVEL_TRY(convert(element)));
          return PropertyValue(std::move(out));
        } else {
          // A RuntimeValue alternative without a branch above ends up here and must be accepted by
          // the PropertyValue constructor.
          return PropertyValue(v);
        }
      },
      value.v);
}

}  // namespace

Result<PropertyValue, std::string> to_property_value(const RuntimeValue& value,
                                                     const cypher::Expr& expression) {
  auto out = convert(value);
  if (out) return std::move(*out);
  return unexpected("property value at `" + cypher::expr_to_cypher_text(expression) + "` is " +
                    out.error() + " \u2014 only scalars, lists, and string-keyed maps are storable");
}

Result<PropertyValue, std::string> to_property_value_unkeyed(const RuntimeValue& value) {
  auto out = convert(value);
  if (out) return std::move(*out);
  return unexpected(std::string(out.error()) +
                    " is not storable (only scalars, lists, and string-keyed maps round-trip)");
}

}  // namespace korvel::writer
