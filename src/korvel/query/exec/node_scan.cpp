/*
 * Turns stored nodes into rows that bind a variable, either from a scan or by looking nodes up for
 * rows that already exist. In the lookups a value is evaluated against each input row, the store
 * is asked for it, and the node found is bound into that row; a row without a hit is dropped.
 * String values of a property lookup may be sent as one batch, whose answers are matched to rows
 * by position alone, so the order of the pairs must not change between collecting the strings and
 * reading the hits.
 */
#include "korvel/query/exec/node_scan.h"

#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/walker.h"

namespace korvel::walker {
namespace {

void bind_node(Row& row, const std::string& variable, NodeRecord record) {
  // Replaces a binding the row already has under this name.
  row.insert_or_assign(variable, RuntimeValue(value::property_map_to_runtime(std::move(record))));
}

}  // namespace

std::string batch_count_mismatch(size_t results, size_t values) {
  return "batch property lookup returned " + std::to_string(results) + " results for " +
         std::to_string(values) + " values";
}

Row node_row(NodeRecord record, const std::string& variable) {
  Row row;
  bind_node(row, variable, std::move(record));
  return row;
}

Rows node_rows(std::vector<NodeRecord> records, const std::string& variable) {
  Rows out;
  out.reserve(records.size());
  for (NodeRecord& r : records) out.push_back(node_row(std::move(r), variable));
  return out;
}

Result<std::vector<NodeRecord>, QueryError> node_scan_records(const plan::NodeScan& scan,
                                                              const ExecContext& ctx) {
  if (scan.label) return scan_label(ctx, *scan.label, scan.predicates, scan.properties);
  return scan_nodes_outer(ctx, scan.predicates, scan.properties);
}

Result<Rows, QueryError> execute_node_scan(const plan::NodeScan& scan, const ExecContext& ctx) {
  return node_rows(KORVEL_TRY(node_scan_records(scan, ctx)), scan.variable);
}

Result<Rows, QueryError> node_by_id_rows(Rows input, const plan::NodeById& lookup,
                                         const ExecContext& ctx) {
  Rows out;
  for (Row& row : input) {
    // Evaluated before the bind below, so the expression sees the row as it came in.
    auto v = evaluate(lookup.id, row, ctx.params);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    NodeId id = KORVEL_TRY(node_id_from_value(*v, lookup.id.span));
    std::optional<NodeRecord> found =
        lookup.label ? KORVEL_TRY(lookup_node(ctx, *lookup.label, id))
                     : KORVEL_TRY(lookup_node_by_id(ctx, id));
    if (!found) continue;
    bind_node(row, lookup.variable, std::move(*found));
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::vector<PropertyLookupPair>, QueryError> collect_property_lookup(
    Rows rows, const cypher::Expr& value, const QueryParams& params) {
  std::vector<PropertyLookupPair> pairs;
  pairs.reserve(rows.size());
  for (Row& row : rows) {
    auto v = evaluate(value, row, params);
    if (!v) return unexpected(QueryError(std::move(v).error()));
    // The row is moved only after its value has been computed from it.
    pairs.push_back(PropertyLookupPair{std::move(row), std::move(*v)});
  }
  return pairs;
}

// Keeps the order of the pairs and any repeats, and skips values of other types. The caller counts
// on one entry per string pair: "a", 7, "b" gives "a", "b".
std::vector<std::string> collect_string_values(const std::vector<PropertyLookupPair>& pairs) {
  std::vector<std::string> out;
  for (const PropertyLookupPair& p : pairs)
    if (const auto* s = p.value.get_if<std::string>()) out.push_back(*s);
  return out;
}

Result<Rows, QueryError> node_by_property_rows(Rows input, const plan::NodeByPropertyValue& lookup,
                                               const ExecContext& ctx) {
  // Chooses among three paths: an Indexed lookup with a label asks the store row by row, one
  // without a label batches across labels, and any other kind expects at most one node per row.
  const bool non_unique = lookup.lookup_kind == plan::LookupKind::Indexed;
  Rows out;
  if (non_unique && !lookup.label.empty()) {
    for (Row& row : input) {
      auto v = evaluate(lookup.value, row, ctx.params);
      if (!v) return unexpected(QueryError(std::move(v).error()));
      auto nodes = KORVEL_TRY(lookup_nodes_by_property(ctx, lookup.label, lookup.property, *v));
      for (NodeRecord& n : nodes) {
        // Several nodes may match one row, so each gets its own copy; two hits turn one input row
        // into two.
        Row copy = row;
        bind_node(copy, lookup.variable, std::move(n));
        out.push_back(std::move(copy));
      }
    }
    return out;
  }
  auto pairs = KORVEL_TRY(collect_property_lookup(std::move(input), lookup.value, ctx.params));
  std::vector<std::string> strings = collect_string_values(pairs);
  if (!non_unique) {
    std::vector<std::optional<NodeRecord>> hits;
    if (!strings.empty()) {
      hits = KORVEL_TRY(batch_lookup_nodes_by_property_outer(ctx, lookup.label, lookup.property, strings));
      // A shorter or longer answer could no longer be paired with the rows by position, so it ends
      // the query rather than binding wrong nodes.
      if (hits.size() != strings.size())
        return unexpected(QueryError::runtime(batch_count_mismatch(hits.size(), strings.size())));
    }
    // Next unread hit; it advances on string pairs only. For "a", 7, "b" the 7 is looked up on its
    // own and "b" takes hits[1].
    size_t cursor = 0;
    for (PropertyLookupPair& pair : pairs) {
      std::optional<NodeRecord> found;
      if (pair.value.get_if<std::string>()) {
        if (cursor >= hits.size()) return unexpected(QueryError::runtime(kAlignmentLost));
        found = std::move(hits[cursor++]);
      } else {
        found = KORVEL_TRY(lookup_node_by_property(ctx, lookup.label, lookup.property, pair.value));
      }
      // An empty hit here just means that no node matched.
      if (!found) continue;
      bind_node(pair.row, lookup.variable, std::move(*found));
      out.push_back(std::move(pair.row));
    }
    return out;
  }
  // One list of nodes per string. Unlike the single-node path above, an empty optional counts as
  // lost alignment and is an error, while an empty list is a plain miss.
  std::vector<std::optional<std::vector<NodeRecord>>> hits;
  if (!strings.empty()) {
    hits = KORVEL_TRY(batch_lookup_nodes_by_property_any_label(ctx, lookup.property, strings));
    if (hits.size() != strings.size())
      return unexpected(QueryError::runtime(batch_count_mismatch(hits.size(), strings.size())));
  }
  size_t cursor = 0;
  for (PropertyLookupPair& pair : pairs) {
    // Null matches nothing here. Skipping it leaves the cursor in step, as a null contributed no
    // string to the batch.
    if (pair.value.is_null()) continue;
    std::vector<NodeRecord> nodes;
    if (pair.value.get_if<std::string>()) {
      if (cursor >= hits.size() || !hits[cursor]) return unexpected(QueryError::runtime(kAlignmentLost));
      nodes = std::move(*hits[cursor++]);
    } else {
      nodes = KORVEL_TRY(lookup_nodes_by_property(ctx, "", lookup.property, pair.value));
    }
    for (NodeRecord& n : nodes) {
      Row copy = pair.row;
      bind_node(copy, lookup.variable, std::move(n));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace korvel::walker
