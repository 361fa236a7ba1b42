// Pattern properties of CREATE and MERGE: the spread, then the listed
// properties, as evaluated and as stored.
#include "korvel/query/write/write_operators.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "korvel/core/profile.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/walker.h"
#include "korvel/query/write/merge_staging.h"
#include "korvel/query/write/node_staging.h"
#include "korvel/query/write/storable_value.h"
#include "korvel/query/write/write_context.h"
#include "korvel/storage/memtable/edge_ranges.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/read/edges/edge_point.h"
#include "korvel/storage/session/writer_session.h"

namespace korvel::writer {

using namespace plan;

namespace {

// The properties of a spread map into both maps; `id_message` refuses "_id"
// (relationships), otherwise it names the node.
Result<void, QueryError> apply_properties_spread(const cypher::Expr& expr, const Row& row,
                                                 const WriteRun& r, RuntimeMap& match,
                                                 PropertyMap* store, std::optional<NodeId>& id,
                                                 const char* id_message) {
  RuntimeValue v = KORVEL_TRY(eval(expr, row, r));
  // Taken as a mutable pointer so that the loop can move the values out. `v` is local, so the row
  // keeps its own copy.
  auto* map = v.get_if<RuntimeMap>();
  if (map == nullptr) {
    return unexpected(runtime("properties spread expects a MAP, got " +
                              std::string(runtime_value_type_name(v))));
  }
  for (auto& [key, value] : *map) {
    // "_id" selects the node and goes into neither map, so it is not matched or stored as an
    // ordinary property.
    if (key == "_id") {
      if (id_message != nullptr) return unexpected(runtime(id_message));
      id = KORVEL_TRY(walker::node_id_from_value(value, expr.span));
      continue;
    }
    // Converted even when there is no store map, so a value that cannot be stored is refused for
    // callers that only want the match map too. It must also come before the move of `value` into
    // `match` below.
    PropertyValue stored = KORVEL_TRY(storable(value, expr));
    if (store != nullptr) store->insert_or_assign(key, std::move(stored));
    match.insert_or_assign(key, std::move(value));
  }
  return {};
}

}  // namespace

// The spread, then the listed properties, of a pattern element.
Result<PatternProperties, QueryError> eval_properties(
    const std::vector<PropertyEntry>& listed, const std::optional<cypher::Expr>& spread,
    const Row& row, const WriteRun& r, const char* id_message, bool keep_store) {
  PatternProperties out;
  // A null `store` turns off filling the stored map while keeping the conversion checks.
  PropertyMap* store = keep_store ? &out.store : nullptr;
  // The spread goes first because later assignments overwrite earlier ones. A spread of {a: 1, b:
  // 2} with a listed a: 3 ends as {a: 3, b: 2}, and a listed "_id" likewise replaces one from the
  // spread.
  if (spread) KORVEL_TRY(apply_properties_spread(*spread, row, r, out.match, store, out.id, id_message));
  for (const PropertyEntry& entry : listed) {
    // Refused before its expression is evaluated, so an error in that expression does not hide
    // this message.
    if (entry.key == "_id" && id_message != nullptr) return unexpected(runtime(id_message));
    RuntimeValue v = KORVEL_TRY(eval(entry.value, row, r));
    if (entry.key == "_id") {
      out.id = KORVEL_TRY(walker::node_id_from_value(v, entry.value.span));
      continue;
    }
    PropertyValue stored = KORVEL_TRY(storable(v, entry.value));
    if (store != nullptr) store->insert_or_assign(entry.key, std::move(stored));
    out.match.insert_or_assign(entry.key, std::move(v));
  }
  return out;
}

// Node patterns may name their "_id", hence the null message, and both maps are filled. The Null
// check runs on the finished maps, so a Null in the spread is forgiven when a listed property
// overwrites it with a value.
Result<PatternProperties, QueryError> eval_pattern_properties(const CreateElement::Node& node,
                                                              const Row& row, const WriteRun& r) {
  PatternProperties props =
      KORVEL_TRY(eval_properties(node.properties, node.properties_param, row, r, nullptr, true));
  KORVEL_TRY(refuse_null_merge_properties(props, "node"));
  return props;
}

Result<void, QueryError> refuse_null_merge_properties(const PatternProperties& props,
                                                      std::string_view element) {
  // Reads `match`, which is filled whether or not the store map was asked for. The first Null in
  // the map's order is the one reported, and an empty map passes.
  for (const auto& [key, value] : props.match)
    if (value.is_null())
      return unexpected(runtime("SemanticError: Cannot merge " + std::string(element) +
                                " using null property value for `" + key + "`"));
  return {};
}

}  // namespace korvel::writer
