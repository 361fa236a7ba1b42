/*
 * Stages node and edge versions on a WriterSession and answers whether a node's values would
 * repeat a key that the schema declares unique. Single-property and composite checks meet in one
 * lookup, which asks the session first and falls back to scanning the label's nodes when the
 * session gives no verdict. Checking uniqueness and staging are separate calls that do not invoke
 * each other here, so a caller runs the checks it needs before it stages. Failures come back as
 * query errors, and on the node paths a schema breach is recast as a constraint violation.
 */
#include "korvel/query/write/node_staging.h"

#include <algorithm>
#include <utility>

#include "korvel/storage/session/unique_checks.h"
#include "korvel/storage/session/writer_session.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::writer {

namespace {

// Null means the schema does not declare the label, and callers then skip it, as it has no
// property rules to check. The pointer leads into the schema's own map, so it must not outlive
// that schema.
const LabelDef* label_def(const Schema& schema, std::string_view label) {
  auto it = schema.labels.find(std::string(label));
  return it == schema.labels.end() ? nullptr : &it->second;
}

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The first node of `label` other than `exclude`, staged writes included,
// whose map holds every pair with an equal stored value.
Result<std::optional<NodeId>, QueryError> scan_for_holder(WriterSession& session,
                                                          std::string_view label,
                                                          std::span<const PropertyPair> pairs,
                                                          const std::optional<NodeId>& exclude) {
  // Staged writes belong in the scan: two nodes with the same key written in one batch would
  // otherwise not see each other.
  Snapshot snapshot = session.snapshot_with_staged();
  auto nodes = snapshot.scan_label(label);
  if (!nodes) return unexpected(QueryError(std::move(nodes).error()));
  for (const NodeRecord& node : *nodes) {
    // Without this skip, rewriting a node with its present values would report the node as its own
    // rival.
    if (exclude && node.id == *exclude) continue;
    // An empty `pairs` would match the first node that is not excluded, because all_of is true
    // over nothing. The callers here pass one pair, or two and more for a composite key.
    const bool all = std::all_of(pairs.begin(), pairs.end(), [&](const PropertyPair& pair) {
      auto it = node.properties.find(pair.first);
      // A node that lacks the property does not match, even when the value sought is Null.
      return it != node.properties.end() && it->second == pair.second;
    });
    if (all) return std::optional<NodeId>(node.id);
  }
  return std::optional<NodeId>();
}

// Taken and Free are final answers from the session. The scan behind Undecided reads the label's
// nodes one by one, so it costs far more on a large label.
Result<std::optional<NodeId>, QueryError> find_holder(WriterSession& session,
                                                      std::string_view label,
                                                      std::span<const PropertyPair> pairs,
                                                      const std::optional<NodeId>& exclude) {
  auto outcome = session.check_unique_keys(label, pairs, exclude);
  if (!outcome) return unexpected(QueryError(std::move(outcome).error()));
  switch (outcome->state) {
    case CheckOutcome::State::Taken:
      return std::optional<NodeId>(outcome->holder);
    case CheckOutcome::State::Free:
      return std::optional<NodeId>();
    // Undecided must not be folded into Free, since that would let a duplicate through whenever
    // the session cannot tell.
    case CheckOutcome::State::Undecided:
      break;
  }
  return scan_for_holder(session, label, pairs, exclude);
}

Result<void, QueryError> violation(std::string message) {
  return unexpected(QueryError::constraint_violation(std::move(message)));
}

}  // namespace

Result<uint64_t, QueryError> stage_node_version(WriterSession& session, const LabelSet& labels,
                                                const NodeId& id, VersionRecord record,
                                                const NodeRuleScope& scope) {
  std::vector<std::string> names(labels.begin(), labels.end());
  NodeWriteRecord node{std::move(record.properties), record.schema_version, {}};
  auto lsn = session.upsert_node_with_labels(names, id, std::move(node), scope);
  // Goes through staging_error so that a node rule broken during staging reads the same as one
  // found earlier by check_node_rules.
  if (!lsn) return unexpected(staging_error(std::move(lsn).error()));
  return *lsn;
}

Result<uint64_t, QueryError> stage_edge_version(WriterSession& session, std::string_view edge_type,
                                                const NodeId& src, const NodeId& dst,
                                                PropertyMap properties, uint64_t schema_version) {
  auto lsn =
      session.upsert_edge(edge_type, src, dst, EdgeWriteRecord{std::move(properties), schema_version});
  // Edge errors are wrapped directly, so a schema error from here is not recast as a constraint
  // violation.
  if (!lsn) return unexpected(QueryError(std::move(lsn).error()));
  return *lsn;
}

Result<void, QueryError> check_node_rules(const WriterSession& session,
                                          std::span<const std::string> labels,
                                          PropertyMap& properties, const NodeRuleScope& scope) {
  auto ok = session.check_node_rules(labels, properties, scope);
  if (!ok) return unexpected(staging_error(std::move(ok).error()));
  return {};
}

QueryError staging_error(StorageError error) {
  // Both conditions matter: a CoreError of another kind keeps its storage identity. For the schema
  // kind only the message survives in the result.
  if (const CoreError* e = error.get_if<CoreError>(); e && e->kind() == CoreError::Kind::Schema) {
    return QueryError::constraint_violation(e->message());
  }
  return QueryError(std::move(error));
}

Result<std::optional<NodeId>, QueryError> find_unique_holder(WriterSession& session,
                                                             std::string_view label,
                                                             std::string_view property,
                                                             const PropertyValue& value,
                                                             const std::optional<NodeId>& exclude) {
  const PropertyPair pair{std::string(property), value};
  // The span points at the local `pair`, which is enough because the lookup finishes before this
  // returns and hands back an id by value.
  return find_holder(session, label, std::span<const PropertyPair>(&pair, 1), exclude);
}

// Gathers each unique property the node has under each of its labels, looks them up one at a time,
// then turns to composite keys. With labels A and B that both declare `email` unique, one email
// value gives two triples and two lookups, as uniqueness holds per label. The first holder found
// ends the check.
Result<void, QueryError> check_node_uniqueness(WriterSession& session,
                                               std::span<const std::string> labels,
                                               const PropertyMap& properties,
                                               const std::optional<NodeId>& exclude) {
  const Schema& schema = session.manifest_state().manifest.schema;
  struct Triple {
    std::string_view label;
    std::string_view property;
    // The triples borrow from `labels`, the schema and `properties`, so none of these may change
    // until the lookups are done.
    const PropertyValue* value;
  };
  std::vector<Triple> triples;
  for (const std::string& label : labels) {
    const LabelDef* def = label_def(schema, label);
    if (def == nullptr) continue;
    for (const PropertyDef& prop : def->properties) {
      if (!prop.unique) continue;
      auto it = properties.find(prop.name);
      // A Null value counts as present.
      if (it != properties.end()) triples.push_back({label, prop.name, &it->second});
    }
  }
  for (const Triple& t : triples) {
    auto holder = KORVEL_TRY(find_unique_holder(session, t.label, t.property, *t.value, exclude));
    if (holder) {
      return violation(unique_checks::exists_message(t.label, t.property, t.value->debug_string()));
    }
  }
  // No list of changed properties is passed, so each composite constraint on the node's labels is
  // considered, as a new version may touch them all.
  return check_composite_uniqueness(session, labels, properties, std::nullopt, exclude);
}

Result<void, QueryError> check_unique_update(WriterSession& session,
                                             std::span<const std::string> labels,
                                             std::string_view property, const PropertyValue& value,
                                             const NodeId& id) {
  const Schema& schema = session.manifest_state().manifest.schema;
  for (const std::string& label : labels) {
    const LabelDef* def = label_def(schema, label);
    if (def == nullptr) continue;
    const bool unique = std::any_of(def->properties.begin(), def->properties.end(),
                                    [&](const PropertyDef& p) { return p.unique && p.name == property; });
    if (!unique) continue;
    // Passing `id` as the exclusion lets a node be set to the value it already has.
    auto holder = KORVEL_TRY(find_unique_holder(session, label, property, value, id));
    if (holder) return violation(unique_checks::held_message(label, property, value.debug_string()));
  }
  return {};
}

Result<void, QueryError> check_composite_uniqueness(
    WriterSession& session, std::span<const std::string> labels, const PropertyMap& properties,
    const std::optional<std::vector<std::string>>& changed, const std::optional<NodeId>& exclude) {
  const Schema& schema = session.manifest_state().manifest.schema;
  for (const Constraint& constraint : schema.constraints) {
    // Single-property uniqueness goes by the `unique` flag of a label's property definitions, so
    // shorter constraints are passed over here.
    if (constraint.properties.size() < 2 || !contains(labels, constraint.label)) continue;
    // For a constraint over (a, b), a change to c skips it, while a change to b alone still checks
    // the pair. `properties` must therefore be the full map after the change, not just the changed
    // entries, or a would look missing.
    if (changed && std::none_of(constraint.properties.begin(), constraint.properties.end(),
                                [&](const std::string& p) { return contains(*changed, p); })) {
      continue;
    }
    std::vector<PropertyPair> pairs;
    bool complete = true;
    for (const std::string& name : constraint.properties) {
      auto it = properties.find(name);
      // A composite key binds only when each member is present and not Null. With {a: 1, b: Null}
      // the constraint over (a, b) is skipped, so many nodes may share a = 1 without a b.
      if (it == properties.end() || it->second.is_null()) {
        complete = false;
        break;
      }
      pairs.emplace_back(name, it->second);
    }
    if (!complete) continue;
    auto holder = KORVEL_TRY(find_holder(session, constraint.label, pairs, exclude));
    if (holder) {
      std::vector<std::pair<std::string, std::string>> shown;
      for (const PropertyPair& pair : pairs) shown.emplace_back(pair.first, pair.second.debug_string());
      return violation(unique_checks::composite_message(constraint.label, shown));
    }
  }
  return {};
}

}  // namespace korvel::writer
