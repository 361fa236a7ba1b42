/*
 * Turns one parsed schema clause into a committed successor of the session's manifest, or into
 * rows for SHOW. A catalog command first compares writer epochs, then tests the request against
 * the current manifest, edits a copy of it and hands that copy to commit_and_install, which swaps
 * it into the session once it is known to be committed. Requests that fail a check, or that IF NOT
 * EXISTS or IF EXISTS turns into a no-op, return before the commit and leave the catalog as it
 * was. Creating a constraint scans the label's nodes for duplicates, and creating a range index
 * may scan them for a data type.
 */
#include "korvel/query/request/schema_commands.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/schema_names.h"
#include "korvel/query/plan/show_rows.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/memtable/unique_index.h"
#include "korvel/storage/objstore/object_name_limits.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::request {

namespace {

using StringSet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;

// Names the metric in the duplicate-index message. The return after the switch serves a value
// outside the enumeration.
const char* metric_name(VectorMetric m) {
  switch (m) {
    case VectorMetric::Cosine: return "cosine_similarity";
    case VectorMetric::Dot: return "dot_product";
    case VectorMetric::Euclidean: return "euclidean_distance";
  }
  return "cosine_similarity";
}

// The parser and the catalog have separate enumerations. Mapping by name instead of casting means
// their numeric values need not agree.
VectorMetric catalog_metric(cypher::VectorMetric m) {
  switch (m) {
    case cypher::VectorMetric::Cosine: return VectorMetric::Cosine;
    case cypher::VectorMetric::Dot: return VectorMetric::Dot;
    case cypher::VectorMetric::Euclidean: return VectorMetric::Euclidean;
  }
  return VectorMetric::Cosine;
}

// The data type for a property the schema does not declare, judged from a stored value. Kinds not
// listed give nullopt, and the commands then fall back to Utf8 unless they find a type elsewhere.
std::optional<DataType> implied_type(const PropertyValue& v) {
  switch (v.kind()) {
    case PropertyKind::Bool: return DataType::of(DataType::Kind::Bool);
    case PropertyKind::I64: return DataType::of(DataType::Kind::Int64);
    case PropertyKind::F64: return DataType::of(DataType::Kind::Float64);
    case PropertyKind::Str: return DataType::of(DataType::Kind::Utf8);
    case PropertyKind::Bytes: return DataType::of(DataType::Kind::Binary);
    case PropertyKind::Date: return DataType::of(DataType::Kind::Date32);
    case PropertyKind::DateTime: return DataType::of(DataType::Kind::TimestampMicrosUtc);
    default: return std::nullopt;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<cypher::Ident>& idents) {
  std::vector<std::string> out;
  out.reserve(idents.size());
  for (const auto& i : idents) out.push_back(i.name);
  return out;
}

// Null when either the label or the property is undeclared. The pointer reaches into `schema`, so
// it must not be used after that schema is gone.
const PropertyDef* declared(const Schema& schema, std::string_view label, std::string_view property) {
  auto it = schema.labels.find(std::string(label));
  if (it == schema.labels.end()) return nullptr;
  for (const auto& def : it->second.properties) {
    if (def.name == property) return &def;
  }
  return nullptr;
}

SchemaResult empty_result() { return {}; }

using object_name_limits::NameUse;

// The names a command brings into object names: the label (a node SST
// scope) and, with `use`, the index or indexed property name.
Result<void, StorageError> check_names(const WriterSession& session, std::string_view label,
                                       std::optional<NameUse> use = std::nullopt,
                                       std::string_view name = {}) {
  const NamespacePaths& paths = session.store().paths;
  // The label is tested first, so when both names are unacceptable the error is about the label.
  KORVEL_TRY(object_name_limits::check_name(paths, NameUse::Label, label));
  if (use) KORVEL_TRY(object_name_limits::check_name(paths, *use, name, label));
  return {};
}

// An equal epoch passes; a session of epoch 4 whose manifest state says 5 fails with Fenced{4, 5}.
// The commands call this before anything else, so a fenced writer gets this error even where IF
// NOT EXISTS would have made the command a no-op.
Result<void, StorageError> fence_check(const WriterSession& session) {
  const uint64_t mine = session.identity().epoch;
  const uint64_t current = session.manifest_state().manifest.epoch;
  if (mine < current) return unexpected(StorageError(StorageError::Fenced{mine, current}));
  return {};
}

// What follows a successful commit: Drop retires the SSTs the new manifest no longer lists, Plain
// resets the unique index.
enum class Install { Plain, Drop };

// After a failed commit of `attempt`: the committed state when the attempt
// was published after all (its pointer copy landed although the put
// reported a failure). Otherwise a body of the attempt that landed without
// its pointer is taken back, so that it neither blocks the session's next
// commit nor comes back on the next open.
Result<std::optional<ManifestState>, StorageError> settle_failed_commit(const WriterSession& session,
                                                                       const Manifest& attempt) {
  const StoreHandle& handle = session.store();
  const uint64_t v = attempt.version;
  // The pointer object decides the case: present means some writer published version `v`, not
  // found means nobody did, and any other error leaves the question open.
  auto pointer = handle.store->head(handle.paths.manifest_pointer(v));
  if (pointer) {
    auto loaded = ManifestStore(handle).load_current();
    // Another writer may have published the same version number, so the whole manifest is
    // compared. Matching the version alone could install someone else's catalog as this session's.
    if (loaded && loaded->pointer.version == v && loaded->manifest == attempt) {
      return std::optional<ManifestState>(std::move(*loaded));
    }
    // The version is published but could not be confirmed as this attempt. The body stays in
    // place, because the pointer may refer to it.
    return std::optional<ManifestState>();
  }
  // Without a clear answer about the pointer the body must not be deleted: a published version
  // could lose its manifest.
  if (!pointer.error().is_not_found()) return unexpected(StorageError(std::move(pointer).error()));
  const std::string key = handle.paths.manifest_body(v);
  auto body = handle.store->get(key);
  if (!body) {
    if (body.error().is_not_found()) return std::optional<ManifestState>();
    return unexpected(StorageError(std::move(body).error()));
  }
  auto mine = manifest::encode_manifest(attempt);
  // The key depends on the version alone, so the body found there may be another writer's. It is
  // deleted only when its bytes equal this attempt's own encoding; if encoding fails, it is left
  // alone.
  if (mine && body->view() == *mine) {
    auto del = handle.store->del(key);
    // A body that is already gone counts as taken back.
    if (!del && !del.error().is_not_found()) return unexpected(StorageError(std::move(del).error()));
  }
  return std::optional<ManifestState>();
}

// Commits `next` against the session's manifest and installs it.
Result<SchemaResult, StorageError> commit_and_install(WriterSession& session, Manifest next,
                                                      Install kind) {
  ManifestStore store(session.store());
  // The commit consumes `next`, and settling a failure needs the manifest to compare with, so a
  // copy is kept.
  const Manifest attempt = next;
  auto committed = store.commit(std::move(next), session.identity(), session.manifest_state());
  if (!committed) {
    auto settled = settle_failed_commit(session, attempt);
    // The caller gets the commit's own error, even if settling failed with another one. The
    // session has not been touched at this point.
    if (!settled || !settled->has_value()) return unexpected(std::move(committed).error());
    committed = std::move(**settled);
  }
  // Reached after a plain success or after a commit that turned out to be published. From here on
  // the session works with the new manifest.
  session.replace_schema_arc(std::move(*committed));
  if (kind == Install::Drop) session.retire_removed_ssts();
  session.update_shared_state();
  // Each create command comes through here. Dropping a search index leaves the schema and its
  // constraints as they are, so that path skips the reset.
  if (kind == Install::Plain) {
    auto reset = session.unique_index()->reset();
    if (!reset) return unexpected(std::move(reset).error());
  }
  return empty_result();
}

// Returns a separate manifest for the command to edit, so the one the session reads from does not
// change before the commit.
Manifest prepare_next(const WriterSession& session) {
  return session.manifest_state().manifest.successor(session.identity().writer_id);
}

template <class T>
void remove_if(std::vector<T>& v, auto&& pred) {
  std::erase_if(v, pred);
}

Result<SchemaResult, StorageError> create_vector_index(const cypher::CreateVectorIndex& c,
                                                       WriterSession& session) {
  KORVEL_TRY(fence_check(session));
  const VectorMetric metric = catalog_metric(c.metric);
  const bool int8 = c.options.quantization == cypher::VectorQuantization::Int8;
  // Tested before the catalog is searched, so IF NOT EXISTS does not hide this error.
  if (int8 && metric != VectorMetric::Cosine) {
    return unexpected(StorageError::precondition("vector index `" + c.name.name +
                                                 "`: int8 quantization requires metric cosine"));
  }
  const Manifest& current = session.manifest_state().manifest;
  // Two things clash: the same name, whatever that index covers, and the same label, property and
  // metric under another name. An index on (Doc:embedding) with cosine therefore does not block
  // one with dot product on the same property. IF NOT EXISTS accepts either clash.
  for (const auto& v : current.vector_indexes) {
    if (v.name == c.name.name) {
      if (c.if_not_exists) return empty_result();
      return unexpected(
          StorageError::precondition("a vector index named `" + c.name.name + "` already exists"));
    }
    if (v.label == c.label.name && v.property == c.property.name && v.metric == metric) {
      if (c.if_not_exists) return empty_result();
      return unexpected(StorageError::precondition(
          "a vector index on (" + c.label.name + ":" + c.property.name + ") with metric `" +
          metric_name(metric) + "` already exists: `" + v.name + "`"));
    }
  }
  // Comes after the search, so a no-op through IF NOT EXISTS does not depend on the name limits.
  KORVEL_TRY(check_names(session, c.label.name, NameUse::VectorIndex, c.name.name));
  Manifest next = prepare_next(session);
  // Build progress recorded under this name would otherwise pass into the new manifest and be
  // taken for the new index's. The kind is compared too, because vector and text index names are
  // checked separately and may coincide.
  remove_if(next.search_index_builds, [&](const SearchIndexBuildState& b) {
    return b.kind == SstKind::VectorGraph && b.name == c.name.name;
  });
  VectorIndexDescriptor d;
  d.name = c.name.name;
  d.label = c.label.name;
  d.property = c.property.name;
  d.dim = c.dimension;
  d.metric = metric;
  // The defaults are resolved now and stored in the descriptor, so changing them later leaves
  // existing indexes as they were built.
  d.r = c.options.r.value_or(64);
  d.l_build = c.options.l_build.value_or(128);
  d.alpha = c.options.alpha.value_or(1.2f);
  d.quantization = int8 ? VectorQuantization::Int8 : VectorQuantization::None;
  next.vector_indexes.push_back(std::move(d));
  return commit_and_install(session, std::move(next), Install::Plain);
}

Result<SchemaResult, StorageError> create_fulltext_index(const cypher::CreateFulltextIndex& c,
                                                         WriterSession& session) {
  KORVEL_TRY(fence_check(session));
  // Built before the checks, so that the comparisons use the label and properties in the form the
  // catalog will store.
  TextIndexDescriptor d = TextIndexDescriptor::make(c.name.name, c.label.name, names_of(c.properties));
  const Manifest& current = session.manifest_state().manifest;
  for (const auto& t : current.text_indexes) {
    // Under another name only the target can clash; under the same name the target does not
    // matter. As for vector indexes, IF NOT EXISTS accepts both cases.
    if (t.name != d.name) {
      if (t.same_target(d.label, d.properties)) {
        if (c.if_not_exists) return empty_result();
        return unexpected(StorageError::precondition("a text index on (" + d.label + ":" +
                                                     join(d.properties, ",") +
                                                     ") already exists: `" + t.name + "`"));
      }
    } else {
      if (c.if_not_exists) return empty_result();
      return unexpected(
          StorageError::precondition("a text index named `" + d.name + "` already exists"));
    }
  }
  KORVEL_TRY(check_names(session, d.label, NameUse::TextIndex, d.name));
  Manifest next = prepare_next(session);
  remove_if(next.search_index_builds, [&](const SearchIndexBuildState& b) {
    return b.kind == SstKind::TextIndex && b.name == d.name;
  });
  next.text_indexes.push_back(std::move(d));
  return commit_and_install(session, std::move(next), Install::Plain);
}

// Serves both kinds of search index; `vector` selects the descriptor list and the SST kind.
// Descriptor, build progress and SST entries leave the manifest in one commit, so no published
// version lists files of an index it does not have.
Result<SchemaResult, StorageError> drop_index(const cypher::DropIndex& c, bool vector,
                                              WriterSession& session) {
  KORVEL_TRY(fence_check(session));
  const Manifest& current = session.manifest_state().manifest;
  const std::string& name = c.name.name;
  const bool found =
      vector ? std::any_of(current.vector_indexes.begin(), current.vector_indexes.end(),
                           [&](const VectorIndexDescriptor& v) { return v.name == name; })
             : std::any_of(current.text_indexes.begin(), current.text_indexes.end(),
                           [&](const TextIndexDescriptor& t) { return t.name == name; });
  // A missing index with IF EXISTS succeeds without committing a new manifest version.
  if (!found) {
    if (c.if_exists) return empty_result();
    return unexpected(StorageError::precondition(
        std::string(vector ? "no vector index named `" : "no text index named `") + name +
        "` exists"));
  }
  const SstKind kind = vector ? SstKind::VectorGraph : SstKind::TextIndex;
  Manifest next = prepare_next(session);
  if (vector) {
    remove_if(next.vector_indexes, [&](const VectorIndexDescriptor& v) { return v.name == name; });
  } else {
    remove_if(next.text_indexes, [&](const TextIndexDescriptor& t) { return t.name == name; });
  }
  remove_if(next.search_index_builds,
            [&](const SearchIndexBuildState& b) { return b.kind == kind && b.name == name; });
  // The scope alone is not enough: node SSTs use their label as scope, so an index named like a
  // label would take that label's data with it if the kind were not compared.
  remove_if(next.ssts, [&](const SstDescriptor& s) { return s.kind == kind && s.scope == name; });
  return commit_and_install(session, std::move(next), Install::Drop);
}

Result<SchemaResult, StorageError> create_constraint(const cypher::CreateConstraint& c,
                                                     WriterSession& session) {
  KORVEL_TRY(fence_check(session));
  const std::vector<std::string> props = names_of(c.properties);
  const std::string& label = c.label.name;
  if (props.empty()) {
    return unexpected(
        StorageError::precondition("a uniqueness constraint requires at least one property"));
  }
  {
    // A repeated property adds nothing to the key, so (a, a) is rejected instead of being reduced
    // to (a).
    StringSet seen;
    for (const auto& p : props) {
      if (!seen.insert(p).second) {
        return unexpected(StorageError::precondition("property '" + p +
                                                     "' is listed twice in the same constraint"));
      }
    }
  }
  const Schema& schema = session.manifest_state().manifest.schema;
  // A name already used for a different definition is an error even with IF NOT EXISTS. With the
  // same definition the command falls through to the existence test below, which decides.
  if (c.name) {
    const Constraint* named = find_constraint_by_name(schema.constraints, c.name->name);
    if (named != nullptr && !constraint_def_eq(*named, label, props)) {
      return unexpected(StorageError::precondition(
          "a constraint named '" + c.name->name + "' already exists with a different definition"));
    }
  }
  bool exists = std::any_of(schema.constraints.begin(), schema.constraints.end(),
                            [&](const Constraint& k) { return constraint_def_eq(k, label, props); });
  // A single property may be marked unique in its declaration without a matching Constraint entry;
  // that counts as existing. Several properties together have no such mark.
  if (!exists && props.size() == 1) {
    const PropertyDef* def = declared(schema, label, props[0]);
    exists = def != nullptr && def->unique;
  }
  if (exists) {
    if (c.if_not_exists) return empty_result();
    return unexpected(StorageError::precondition("a uniqueness constraint on " + label + "(" +
                                                 join(props, ", ") + ") already exists"));
  }
  // Only a single property becomes a declared unique property with sidecars.
  if (props.size() == 1) {
    KORVEL_TRY(check_names(session, label, NameUse::IndexedProperty, props[0]));
  } else {
    KORVEL_TRY(check_names(session, label));
  }
  // A type already declared wins; the scan below fills this in only for a single undeclared
  // property.
  std::optional<DataType> type;
  if (props.size() == 1) {
    if (const PropertyDef* def = declared(schema, label, props[0])) type = def->data_type;
  }
  {
    // Existing nodes must already satisfy the constraint, so the whole label is scanned before
    // anything is committed. The enclosing braces end the snapshot before the commit replaces the
    // session's manifest.
    Snapshot snapshot = session.snapshot();
    auto nodes = snapshot.scan_label(label);
    if (!nodes) return unexpected(std::move(nodes).error());
    StringSet keys;
    for (const NodeRecord& node : *nodes) {
      std::vector<const PropertyValue*> values;
      values.reserve(props.size());
      for (const auto& p : props) {
        auto it = node.properties.find(p);
        // Stopping at the first missing or null value leaves `values` shorter than `props`, and
        // the node is skipped below. For a constraint on (a, b), a node with just a = 1 yields one
        // value of two and conflicts with nothing.
        if (it == node.properties.end() || it->second.is_null()) break;
        values.push_back(&it->second);
      }
      if (values.size() != props.size()) continue;
      // The first node whose value has a mapped kind decides; a kind without a mapping leaves the
      // choice to a later node.
      if (props.size() == 1 && !type) type = implied_type(*values[0]);
      std::string key;
      for (size_t i = 0; i < values.size(); ++i) {
        // The separator keeps neighbouring values apart: without it the pairs (a, bc) and (ab, c)
        // would both read `abc` and be reported as duplicates.
        if (i > 0) key += "\x01";
        key += value_text(*values[i]);
      }
      // The first repeated key ends the command, and the message shows the values of the node on
      // which the repeat was noticed.
      if (!keys.insert(std::move(key)).second) {
        std::vector<std::string> pairs;
        for (size_t i = 0; i < values.size(); ++i) pairs.push_back(props[i] + "=" + value_text(*values[i]));
        return unexpected(StorageError::precondition("cannot create unique constraint on " + label +
                                                     "(" + join(props, ", ") + "): duplicate (" +
                                                     join(pairs, ", ") + ") already exists"));
      }
    }
  }
  // The new schema is assembled beside the current one, which `schema` still refers to, so a
  // failing property definition leaves the session's catalog unchanged. What is not copied here or
  // added below does not reach the new manifest.
  Schema next_schema;
  next_schema.version = schema.version;
  next_schema.constraints = schema.constraints;
  next_schema.labels = schema.labels;
  next_schema.edge_types = schema.edge_types;
  if (props.size() == 1) {
    // Utf8 is the fallback when neither a declaration nor a scanned node supplied a type, for
    // instance when the label has no nodes yet.
    KORVEL_TRY(next_schema.upsert_property_def(
        label, props[0], type.value_or(DataType::of(DataType::Kind::Utf8)), true, false));
  }
  Constraint constraint;
  constraint.name = c.name ? c.name->name : unique_constraint_name(label, props);
  constraint.label = label;
  constraint.properties = props;
  next_schema.constraints.push_back(std::move(constraint));
  Manifest next = prepare_next(session);
  next.schema = std::move(next_schema);
  return commit_and_install(session, std::move(next), Install::Plain);
}

Result<SchemaResult, StorageError> create_range_index(const cypher::CreateIndex& c,
                                                      WriterSession& session) {
  KORVEL_TRY(fence_check(session));
  const Schema& schema = session.manifest_state().manifest.schema;
  const std::string& label = c.label.name;
  const std::string& property = c.property.name;
  const PropertyDef* def = declared(schema, label, property);
  // A property that is declared but not indexed, such as one with a uniqueness constraint, passes
  // this test and keeps its declared type.
  if (def != nullptr && def->indexed) {
    if (c.if_not_exists) return empty_result();
    return unexpected(
        StorageError::precondition("an index on " + label + "(" + property + ") already exists"));
  }
  KORVEL_TRY(check_names(session, label, NameUse::IndexedProperty, property));
  std::optional<DataType> type;
  if (def != nullptr) {
    type = def->data_type;
  } else {
    Snapshot snapshot = session.snapshot();
    auto nodes = snapshot.scan_label(label);
    if (!nodes) return unexpected(std::move(nodes).error());
    // The first node with a non-null value settles the type and ends the loop. If that value's
    // kind has no mapping, the type stays empty and Utf8 is used below.
    for (const NodeRecord& node : *nodes) {
      auto it = node.properties.find(property);
      if (it == node.properties.end() || it->second.is_null()) continue;
      type = implied_type(it->second);
      break;
    }
  }
  Schema next_schema;
  next_schema.version = schema.version;
  next_schema.constraints = schema.constraints;
  next_schema.labels = schema.labels;
  next_schema.edge_types = schema.edge_types;
  KORVEL_TRY(next_schema.upsert_property_def(
      label, property, type.value_or(DataType::of(DataType::Kind::Utf8)), false, true));
  Manifest next = prepare_next(session);
  next.schema = std::move(next_schema);
  return commit_and_install(session, std::move(next), Install::Plain);
}

// Reads the catalog without a fence check or a commit. The snapshot must outlive `manifest`, which
// refers into it.
SchemaResult show(const cypher::ShowCommand& c, const WriterSession& session) {
  Snapshot snapshot = session.snapshot();
  const Manifest& manifest = snapshot.manifest();
  SchemaResult out;
  out.rows = c.indexes ? plan::show_indexes_rows(manifest) : plan::show_constraints_rows(manifest);
  out.columns = plan::show_result_columns();
  return out;
}

}  // namespace

std::string value_text(const PropertyValue& value) {
  switch (value.kind()) {
    case PropertyKind::Bool: return *value.get_if<bool>() ? "true" : "false";
    case PropertyKind::I64: return std::to_string(*value.get_if<int64_t>());
    case PropertyKind::F64: {
      char buf[64];
      // Without a precision, to_chars writes the shortest digits that read back, so 1.0 becomes
      // `1`, the same text as the integer 1. That form needs far fewer than 64 characters for any
      // double, so the error code is not consulted.
      auto r = std::to_chars(buf, buf + sizeof buf, *value.get_if<double>());
      return std::string(buf, r.ptr);
    }
    case PropertyKind::Str: return *value.get_if<std::string>();
    default: return value.debug_string();
  }
}

// Dispatches on the clause's type at compile time. A clause type without a branch still compiles
// and ends in the invariant error at run time, so a new schema command needs its own branch here.
Result<SchemaResult, StorageError> run_schema_command(const cypher::Clause& clause,
                                                      WriterSession& session) {
  return std::visit(
      [&](const auto& c) -> Result<SchemaResult, StorageError> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cypher::CreateVectorIndex>) {
          return create_vector_index(c, session);
        } else if constexpr (std::is_same_v<T, cypher::CreateFulltextIndex>) {
          return create_fulltext_index(c, session);
        } else if constexpr (std::is_same_v<T, cypher::DropVectorIndex>) {
          return drop_index(c, true, session);
        } else if constexpr (std::is_same_v<T, cypher::DropIndex>) {
          return drop_index(c, false, session);
        } else if constexpr (std::is_same_v<T, cypher::CreateConstraint>) {
          return create_constraint(c, session);
        } else if constexpr (std::is_same_v<T, cypher::CreateIndex>) {
          return create_range_index(c, session);
        } else if constexpr (std::is_same_v<T, cypher::ShowCommand>) {
          return show(c, session);
        } else {
          return unexpected(StorageError::invariant("not a schema command"));
        }
      },
      clause.value);
}

}  // namespace korvel::request
