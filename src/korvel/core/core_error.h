// CoreError: failures of the core layer (schema rules, types, identifiers,
// invariants). Display texts are fixed; see to_string().
#pragma once

#include <string>

namespace korvel {

class CoreError {
 public:
  enum class Kind { Schema, Type, InvalidId, Invariant };

  CoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static CoreError schema(std::string m) { return {Kind::Schema, std::move(m)}; }
  static CoreError type(std::string m) { return {Kind::Type, std::move(m)}; }
  static CoreError invalid_id(std::string m) { return {Kind::InvalidId, std::move(m)}; }
  static CoreError invariant(std::string m) { return {Kind::Invariant, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  std::string to_string() const;
  std::string debug_string() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace korvel
