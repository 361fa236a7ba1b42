/*
 * Renders an error's kind and message as text in two forms: to_string gives a readable prefix and
 * the message, debug_string the kind's identifier with the message in parentheses.
 */
#include "korvel/core/core_error.h"

#include "korvel/core/debug_text.h"

namespace korvel {

namespace {
const char* kind_name(CoreError::Kind k) {
  switch (k) {
    case CoreError::Kind::Schema: return "Schema";
    case CoreError::Kind::Type: return "Type";
    case CoreError::Kind::InvalidId: return "InvalidId";
    case CoreError::Kind::Invariant: return "Invariant";
  }
  return "?";
}
}  // namespace

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::Schema: return "schema error: " + message_;
    case Kind::Type: return "type error: " + message_;
    case Kind::InvalidId: return "invalid identifier: " + message_;
    case Kind::Invariant: return "invariant violation: " + message_;
  }
  // Reached only when kind_ holds none of the four enumerators; the message then stands without a
  // prefix.
  return message_;
}

std::string CoreError::debug_string() const {
  std::string out = kind_name(kind_);
  out += '(';
  append_debug_quoted(out, message_);
  out += ')';
  return out;
}

}  // namespace korvel
