// Staging many node rows of one label in a row: the path that merge_nodes
// and the bulk loaders share. Each row is held to the label's uniqueness
// rules, its own id excluded so that re-writing a node is no collision,
// before WriterSession::upsert_node holds it to the not-null and dimension
// rules and stages it. A label without any uniqueness rule skips the
// uniqueness check entirely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/manifest/schema.h"

namespace korvel {

class WriterSession;

namespace writer {

// The names of `label`'s unique properties, in declaration order.
std::vector<std::string> unique_properties(const Schema& schema, std::string_view label);

// Whether nodes of `label` fall under a single-property or composite
// uniqueness rule.
bool has_uniqueness_rule(const Schema& schema, std::string_view label);

class NodeRowStager {
 public:
  // `in_batch_check`: also refuse two rows of this stager with different ids
  // and an equal unique value (merge_nodes' own rule; null values never
  // collide).
  NodeRowStager(WriterSession& session, std::string label, uint64_t schema_version,
                bool in_batch_check = false);

  // The LSN of the staged row. A breached rule is a ConstraintViolation with
  // its message and stages nothing; a staging failure comes back as the
  // storage error it is.
  Result<uint64_t, QueryError> stage(const NodeId& id, PropertyMap properties);

  const std::string& label() const { return label_; }
  bool checks_uniqueness() const { return checked_; }

 private:
  Result<void, QueryError> check_in_batch(const NodeId& id, const PropertyMap& properties);

  WriterSession& session_;
  std::string label_;
  uint64_t schema_version_;
  bool checked_;
  bool in_batch_check_;
  std::vector<std::string> unique_;
  // (property name, value debug text) -> id of the row that holds it.
  std::unordered_map<std::string, NodeId, KeyedHash> in_batch_;
};

}  // namespace writer
}  // namespace korvel
