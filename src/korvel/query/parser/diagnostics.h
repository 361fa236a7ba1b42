// Parse failures of the Cypher front end: one kind, a message and the byte
// span it concerns. Parsing stops at the first failure, so a request has at
// most one diagnostic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/query/parser/token.h"

namespace korvel::cypher {

// Stored as one byte; the values are part of the interface.
enum class ParseErrorKind : uint8_t {
  UnexpectedToken = 0,
  UnboundedVariableLength = 1,  // reserved: no rule reports it
  ReservedKeyword = 2,
  UnterminatedString = 3,
  InvalidNumber = 4,
  UnsupportedFeature = 5,       // reserved
  MergeMultiLabel = 6,          // reserved
  OptionalVariableLength = 7,   // reserved
  InvalidEscape = 8,
  UnexpectedEof = 9,
  DuplicateAlias = 10,          // reserved
  RecursionLimit = 11,
};

// The kind's name exactly as written above ("UnexpectedToken", ...).
std::string_view kind_name(ParseErrorKind kind);

struct ParseDiagnostic {
  std::string message;
  Span span;
  ParseErrorKind kind = ParseErrorKind::UnexpectedToken;
  // The front end never sets a hint; callers may show one when present.
  std::optional<std::string> hint;

  friend bool operator==(const ParseDiagnostic&, const ParseDiagnostic&) = default;
};

inline ParseDiagnostic make_diagnostic(ParseErrorKind kind, std::string message, Span span) {
  return ParseDiagnostic{std::move(message), span, kind, std::nullopt};
}

}  // namespace korvel::cypher
