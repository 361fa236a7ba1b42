/*
 * Turns a parse error kind into fixed text, spelled exactly like its enumerator, by a plain
 * switch.
 */
#include "korvel/query/parser/diagnostics.h"

namespace korvel::cypher {

std::string_view kind_name(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::UnexpectedToken: return "UnexpectedToken";
    case ParseErrorKind::UnboundedVariableLength: return "UnboundedVariableLength";
    case ParseErrorKind::ReservedKeyword: return "ReservedKeyword";
    case ParseErrorKind::UnterminatedString: return "UnterminatedString";
    case ParseErrorKind::InvalidNumber: return "InvalidNumber";
    case ParseErrorKind::UnsupportedFeature: return "UnsupportedFeature";
    case ParseErrorKind::MergeMultiLabel: return "MergeMultiLabel";
    case ParseErrorKind::OptionalVariableLength: return "OptionalVariableLength";
    case ParseErrorKind::InvalidEscape: return "InvalidEscape";
    case ParseErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ParseErrorKind::DuplicateAlias: return "DuplicateAlias";
    case ParseErrorKind::RecursionLimit: return "RecursionLimit";
  }
  // The switch has no default label, so a value outside the enumerators drops out of it and gets
  // this name. The views point at string literals and stay valid for the whole run.
  return "UnexpectedToken";
}

}  // namespace korvel::cypher
