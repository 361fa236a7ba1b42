/*
 * Stages node rows of one label one at a time, testing uniqueness before anything is written. The
 * constructor reads the label's rules from the session's schema once, and stage() then runs the
 * session check, the optional check against earlier rows of the same stager, and last the upsert.
 * The in-batch map lives as long as the stager, so one stager has to serve the whole batch for
 * duplicates to be noticed.
 */
#include "korvel/query/write/merge_staging.h"

#include <algorithm>
#include <utility>

#include "korvel/query/write/node_staging.h"
#include "korvel/storage/memtable/unique_index.h"
#include "korvel/storage/session/unique_checks.h"
#include "korvel/storage/session/writer_session.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::writer {

std::vector<std::string> unique_properties(const Schema& schema, std::string_view label) {
  std::vector<std::string> out;
  auto it = schema.labels.find(std::string(label));
  if (it == schema.labels.end()) return out;
  for (const PropertyDef& prop : it->second.properties) {
    if (prop.unique) out.push_back(prop.name);
  }
  return out;
}

bool has_uniqueness_rule(const Schema& schema, std::string_view label) {
  if (!unique_properties(schema, label).empty()) return true;
  return std::any_of(schema.constraints.begin(), schema.constraints.end(),
                     [&](const Constraint& c) { return c.label == label; });
}

NodeRowStager::NodeRowStager(WriterSession& session, std::string label, uint64_t schema_version,
                             bool in_batch_check)
    : session_(session),
      label_(std::move(label)),
      schema_version_(schema_version),
      in_batch_check_(in_batch_check) {
  const Schema& schema = session_.manifest_state().manifest.schema;
  // This can be true while `unique_` is empty, when the label has composite constraints only. The
  // session check then still runs, but the in-batch check has no property to compare.
  checked_ = has_uniqueness_rule(schema, label_);
  unique_ = unique_properties(schema, label_);
}

Result<void, QueryError> NodeRowStager::check_in_batch(const NodeId& id,
                                                       const PropertyMap& properties) {
  for (const std::string& name : unique_) {
    auto it = properties.find(name);
    if (it == properties.end()) continue;
    // The unique index's own key: values that form none (Null, NaN, ...)
    // never collide, and -0.0 meets 0.0, as in every other uniqueness check.
    auto part = unique_index::key_part(it->second);
    if (!part) continue;
    // Key layout: name, a zero byte, the kind, eight scalar bytes with the lowest first, then the
    // value's bytes. A scalar of 258 is written as 2, 1 and six zeros. The fixed width in the
    // middle keeps the parts from running into each other.
    std::string key = name;
    key.push_back('\0');
    key.push_back(static_cast<char>(part->kind));
    for (int shift = 0; shift < 64; shift += 8) key.push_back(static_cast<char>(part->scalar >> shift));
    key += part->bytes;
    // The first row to use a value stays its holder. The same id coming again with that value
    // passes.
    auto [slot, inserted] = in_batch_.try_emplace(std::move(key), id);
    if (!inserted && slot->second != id) {
      return unexpected(QueryError::constraint_violation(
          label_ + "." + name + " = " + it->second.debug_string() +
          " appears on two ids in the same merge_nodes batch (unique constraint)"));
    }
  }
  return {};
}

Result<uint64_t, QueryError> NodeRowStager::stage(const NodeId& id, PropertyMap properties) {
  if (checked_) {
    const std::string labels[] = {label_};
    KORVEL_TRY(check_node_uniqueness(session_, labels, properties, id));
    if (in_batch_check_) KORVEL_TRY(check_in_batch(id, properties));
  }
  // The properties are moved only here, since both checks above read them.
  auto lsn = session_.upsert_node(label_, id, NodeWriteRecord{std::move(properties), schema_version_, {}});
  if (!lsn) return unexpected(QueryError(std::move(lsn).error()));
  return *lsn;
}

}  // namespace korvel::writer
