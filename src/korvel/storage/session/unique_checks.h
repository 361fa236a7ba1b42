// Answers of the writer session's uniqueness checks (WriterSession::
// check_unique_keys and register_unique_keys_batch), and the texts under
// which callers report a violated unique constraint.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/core/node_id.h"
#include "korvel/core/node_record.h"
#include "korvel/core/property_value.h"

namespace korvel {

struct CheckOutcome {
  enum class State : uint8_t {
    Taken,      // another node holds the key
    Free,       // no node but the excluded one holds it
    Undecided,  // a value forms no key, or the index still cannot tell
  };
  State state = State::Undecided;
  NodeId holder;  // Taken only

  static CheckOutcome taken(const NodeId& n) { return {State::Taken, n}; }
  static CheckOutcome free() { return {State::Free, {}}; }
  static CheckOutcome undecided() { return {}; }
  friend bool operator==(const CheckOutcome&, const CheckOutcome&) = default;
};

// One hit of a batched unique-key registration: the node holding a value,
// with its labels, properties, LSN and schema version.
using BatchHit = NodeRecord;

// (property name, value) as a write will leave it.
using PropertyPair = std::pair<std::string, PropertyValue>;

namespace unique_checks {

// "{label}.{property} = {value} already exists (unique constraint)": a
// create, or a client node write, gives a node a held value.
std::string exists_message(std::string_view label, std::string_view property,
                           std::string_view value_text);
// "{label}.{property} = {value} already held by another node (unique constraint)": a SET.
std::string held_message(std::string_view label, std::string_view property,
                         std::string_view value_text);
// "({p} = {v}, ...) already exists (composite unique constraint on {label})".
std::string composite_message(std::string_view label,
                              std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace unique_checks

}  // namespace korvel
