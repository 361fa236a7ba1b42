// Staging node and relationship versions into the writer session's batch,
// and the checks that hold a node version against the namespace schema:
// single-property and composite uniqueness here, NOT NULL and the dimension
// of vector-indexed properties in the session's staging (node_rules.h).
// Every breach is a QueryError::ConstraintViolation with its message; errors
// of the unique index, scans and staging come back as they are. Nothing here
// writes to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/node_record.h"
#include "korvel/core/property_value.h"
#include "korvel/core/result.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/manifest/schema.h"
#include "korvel/storage/session/node_rules.h"

namespace korvel {

class WriterSession;

namespace writer {

// The properties and schema version of a version to stage.
struct VersionRecord {
  PropertyMap properties;
  uint64_t schema_version = 0;
};

// Stages a node upsert under the names in `labels` and claims its unique
// keys; returns the entry's LSN (consumed even when staging fails). The
// session holds the version to the node rules over `scope` first.
Result<uint64_t, QueryError> stage_node_version(WriterSession& session, const LabelSet& labels,
                                                const NodeId& id, VersionRecord record,
                                                const NodeRuleScope& scope = NodeRuleScope::whole());
Result<uint64_t, QueryError> stage_edge_version(WriterSession& session, std::string_view edge_type,
                                                const NodeId& src, const NodeId& dst,
                                                PropertyMap properties, uint64_t schema_version);

// The session's node rules over `scope`, ahead of staging, for a caller
// that binds the checked map: lists under a vector index become f32
// vectors in `properties`.
Result<void, QueryError> check_node_rules(const WriterSession& session,
                                          std::span<const std::string> labels,
                                          PropertyMap& properties, const NodeRuleScope& scope);

// A staging error as the write executor reports it: a node rule's breach
// is a ConstraintViolation, anything else the storage error it is.
QueryError staging_error(StorageError error);

// The node other than `exclude` whose `property` under `label` equals
// `value`, staged writes included.
Result<std::optional<NodeId>, QueryError> find_unique_holder(WriterSession& session,
                                                             std::string_view label,
                                                             std::string_view property,
                                                             const PropertyValue& value,
                                                             const std::optional<NodeId>& exclude);

// The rules for a new node version. `exclude` names the node being written
// when it may already exist, so that its own values never collide with it.
Result<void, QueryError> check_node_uniqueness(WriterSession& session,
                                               std::span<const std::string> labels,
                                               const PropertyMap& properties,
                                               const std::optional<NodeId>& exclude = std::nullopt);

// The single-property rule for one changed property of node `id`.
Result<void, QueryError> check_unique_update(WriterSession& session,
                                             std::span<const std::string> labels,
                                             std::string_view property, const PropertyValue& value,
                                             const NodeId& id);

Result<void, QueryError> check_composite_uniqueness(
    WriterSession& session, std::span<const std::string> labels, const PropertyMap& properties,
    const std::optional<std::vector<std::string>>& changed, const std::optional<NodeId>& exclude);

}  // namespace writer
}  // namespace korvel
