/*
 * Carries the executor's node and edge reads to the snapshot in the execution context and hands
 * the answers back in query-layer types. Scan predicates are first converted to storage
 * predicates; on the way back a storage error becomes a QueryError and edge views become
 * ExpandEdge rows. Node reads pass the context's read options down to storage, while the per-node
 * edge reads check the deadline themselves before they start. Equality lookups split on the value:
 * text goes to dedicated snapshot lookups, other values through index keys with a column scan as
 * the fallback. Nothing is kept here between calls.
 */
#include "korvel/query/exec/snapshot_reads.h"

#include <algorithm>
#include <utility>

#include "korvel/core/overloaded.h"
#include "korvel/core/saturating.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/value.h"
#include "korvel/storage/read/edges/edge_count.h"
#include "korvel/storage/read/edges/edge_view.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::walker {
namespace {

// Takes the result by value so that either side can be moved out: a large vector of records
// changes hands without a copy, and an error is wrapped in a QueryError.
template <class T>
QueryResult<T> lift(Result<T, StorageError> r) {
  if (!r) return unexpected(QueryError(std::move(r).error()));
  return std::move(*r);
}

// Edge type and properties are moved out of the views, which are spent afterwards; the order of
// the edges is kept.
QueryResult<std::vector<ExpandEdge>> views(Result<std::vector<EdgeView>, StorageError> r) {
  if (!r) return unexpected(QueryError(std::move(r).error()));
  std::vector<ExpandEdge> out;
  out.reserve(r->size());
  for (EdgeView& v : *r)
    out.push_back(ExpandEdge{std::move(v.edge_type), v.src, v.dst, std::move(v.properties)});
  return out;
}

// Like views, but the properties are set to nullopt whatever the view holds, so callers must not
// read them from these edges.
QueryResult<std::vector<ExpandEdge>> ends(Result<std::vector<EdgeView>, StorageError> r) {
  if (!r) return unexpected(QueryError(std::move(r).error()));
  std::vector<ExpandEdge> out;
  out.reserve(r->size());
  for (EdgeView& v : *r) out.push_back(ExpandEdge{std::move(v.edge_type), v.src, v.dst, std::nullopt});
  return out;
}

// The visitor has one case per predicate form and no catch-all, so a new form in ScanPredicate
// does not compile until it is given a case here. The five comparisons share one factory and
// differ only in the Kind.
PropertyPredicate convert(const ScanPredicate& p) {
  using K = PropertyPredicate::Kind;
  return std::visit(
      Overloaded{
          [](const ScanPredicate::Eq& c) { return PropertyPredicate::compare(K::Eq, c.property, c.value); },
          [](const ScanPredicate::Lt& c) { return PropertyPredicate::compare(K::Lt, c.property, c.value); },
          [](const ScanPredicate::Le& c) { return PropertyPredicate::compare(K::Le, c.property, c.value); },
          [](const ScanPredicate::Gt& c) { return PropertyPredicate::compare(K::Gt, c.property, c.value); },
          [](const ScanPredicate::Ge& c) { return PropertyPredicate::compare(K::Ge, c.property, c.value); },
          [](const ScanPredicate::IsNull& c) { return PropertyPredicate::is_null(c.property); },
          [](const ScanPredicate::IsNotNull& c) { return PropertyPredicate::is_not_null(c.property); },
          [](const ScanPredicate::In& c) { return PropertyPredicate::in(c.property, c.values); },
      },
      p.value);
}

}  // namespace

// One output per input in the same order; an empty span gives an empty vector. Callers keep the
// result in a local so that it lives through the snapshot call reading it.
std::vector<PropertyPredicate> to_property_predicates(std::span<const ScanPredicate> predicates) {
  std::vector<PropertyPredicate> out;
  out.reserve(predicates.size());
  for (const ScanPredicate& p : predicates) out.push_back(convert(p));
  return out;
}

QueryResult<std::vector<NodeRecord>> scan_nodes_outer(
    const ExecContext& ctx, std::span<const ScanPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) {
  auto preds = to_property_predicates(predicates);
  return lift(ctx.snapshot.scan_all_nodes_filtered(projection, preds, ctx.read));
}

QueryResult<std::vector<NodeRecord>> scan_label(
    const ExecContext& ctx, std::string_view label, std::span<const ScanPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) {
  auto preds = to_property_predicates(predicates);
  return lift(ctx.snapshot.scan_label_filtered(label, projection, preds, ctx.read));
}

// Labels come as a list, and an empty list sets no label limit: scanned_nodes_equal_to relies on
// that when it is asked for any label.
QueryResult<NodeColumns> scan_node_columns(const ExecContext& ctx, std::span<const std::string> labels,
                                           std::span<const ScanPredicate> predicates,
                                           const std::vector<std::string>& names) {
  auto preds = to_property_predicates(predicates);
  return lift(ctx.snapshot.scan_node_columns(labels, names, preds, ctx.read));
}

// The chunked form of scan_node_columns. The sink is borrowed for the call; taking it by reference
// means the pointer passed on is not null.
QueryResult<NodeColumns> scan_node_column_chunks(const ExecContext& ctx, std::span<const std::string> labels,
                                                 std::span<const ScanPredicate> predicates,
                                                 const std::vector<std::string>& names, NodeColumnSink& sink) {
  auto preds = to_property_predicates(predicates);
  return lift(ctx.snapshot.scan_node_column_chunks(labels, names, preds, ctx.read, &sink));
}

// Counts stored rows, not distinct nodes: a memtable of 10, 5 staged and node SSTs of 100 and 200
// give 315, and a node with rows in both SSTs counts twice. Use it as a size estimate. The
// saturating add keeps a huge total from wrapping round to a small one.
uint64_t stored_node_rows(const Snapshot& snapshot) {
  uint64_t rows = sat_add(snapshot.memtable_len(), snapshot.staged_len());
  // The manifest lists SSTs of other kinds too, and their rows must not count as nodes.
  for (const SstDescriptor& d : snapshot.manifest().ssts)
    if (d.kind == SstKind::Nodes) rows = sat_add(rows, d.row_count);
  return rows;
}

QueryResult<std::vector<NodeRecord>> node_merge_cursor(
    const ExecContext& ctx, const std::optional<std::string>& label,
    std::span<const ScanPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection, uint64_t k) {
  // A limit of zero is answered before the predicates are converted or storage is touched.
  if (k == 0) return std::vector<NodeRecord>{};
  auto preds = to_property_predicates(predicates);
  // The view borrows the caller's string, which outlives the call. A missing label stays missing
  // instead of turning into an empty name.
  std::optional<std::string_view> l;
  if (label) l = *label;
  return lift(ctx.snapshot.scan_nodes_limited(l, projection, preds, k, ctx.read));
}

// Two layers to check: the outer result tells of a storage error, the inner optional may be empty
// on success. `within` is a pointer and is passed on unchanged, null included.
QueryResult<std::optional<std::vector<NodeId>>> ordered_node_ids_by_property(
    const ExecContext& ctx, std::string_view label, std::string_view property, uint64_t k, bool descending,
    bool with_ties, const PagedKeyRange* within) {
  return lift(ctx.snapshot.ordered_node_ids_by_property(label, property, k, descending, with_ties, within, ctx.read));
}

// A slot can be empty even when the call succeeds, so callers test each one, as
// scanned_nodes_equal_to does.
QueryResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes(
    const ExecContext& ctx, std::string_view label, std::span<const NodeId> ids) {
  return lift(ctx.snapshot.batch_lookup_nodes(label, ids, ctx.read));
}

QueryResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes_projected(
    const ExecContext& ctx, std::string_view label, std::span<const NodeId> ids,
    std::span<const std::string> properties) {
  return lift(ctx.snapshot.batch_lookup_nodes_projected(label, ids, properties, ctx.read));
}

QueryResult<std::optional<NodeRecord>> lookup_node(const ExecContext& ctx, std::string_view label,
                                                   const NodeId& id) {
  return lift(ctx.snapshot.lookup_node(label, id, ctx.read));
}

QueryResult<std::optional<NodeRecord>> lookup_node_by_id(const ExecContext& ctx, const NodeId& id) {
  return lift(ctx.snapshot.lookup_node_by_id(id, ctx.read));
}

namespace {

// nodes_equal_to by a column scan of the compared property alone; the
// nodes that pass are then read whole, so wide nodes (vectors, long texts)
// cost a decode only when they match.
QueryResult<std::vector<NodeRecord>> scanned_nodes_equal_to(const ExecContext& ctx, std::string_view label,
                                                            std::string_view property,
                                                            const RuntimeValue& value) {
  // An empty label means any, so the list is left empty; an empty string in it would be a label
  // name to match.
  std::vector<std::string> labels;
  if (!label.empty()) labels.emplace_back(label);
  const std::vector<std::string> names{std::string(property)};
  // Drops nodes without the property inside the scan. The equality itself is not pushed down,
  // because it has to follow the query language's rules, which the loop below applies.
  const ScanPredicate held{ScanPredicate::IsNotNull{std::string(property)}};
  NodeColumns cols = KORVEL_TRY(scan_node_columns(ctx, labels, {&held, 1}, names));
  // One name was asked for, so the first column is that property, and cell i belongs to
  // cols.ids[i].
  const std::vector<ColumnCell>& cells = cols.columns.front();
  std::vector<NodeId> ids;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cells[i].kind == ColumnCell::Kind::Missing) continue;
    // For the value 1, cells holding 1, 1.0 and 2 give the ids of the first two, since the
    // comparison is made on runtime values and not on the stored form.
    if (runtime_value_eq(value::property_value_to_runtime(cells[i].to_property()), value))
      ids.push_back(cols.ids[i]);
  }
  std::vector<std::optional<NodeRecord>> whole = KORVEL_TRY(batch_lookup_nodes(ctx, label, ids));
  std::vector<NodeRecord> out;
  out.reserve(whole.size());
  // An id whose lookup gives no record is dropped, so the result can be shorter than the id list.
  for (std::optional<NodeRecord>& n : whole) {
    if (n) out.push_back(std::move(*n));
  }
  return out;
}

// Nodes of `label` (any when empty) whose property equals `value` under the
// query language's `=`, by id: from the property indexes when every source
// has one, else from a scan.
QueryResult<std::vector<NodeRecord>> nodes_equal_to(const ExecContext& ctx, std::string_view label,
                                                    std::string_view property,
                                                    const RuntimeValue& value) {
  // Stays empty when the indexes cannot answer, either because the value has no key form or
  // because the snapshot returns none; both cases fall through to the scan.
  std::optional<std::vector<NodeRecord>> hits;
  if (std::optional<std::vector<std::string>> keys = value::index_keys_equal_to(value)) {
    // An empty key list differs from no list: no stored value can be equal, so the answer is empty
    // and no scan is needed.
    if (keys->empty()) return std::vector<NodeRecord>{};
    hits = KORVEL_TRY(lift(ctx.snapshot.lookup_nodes_by_index_keys(label, property, *keys, ctx.read)));
  }
  if (!hits) return scanned_nodes_equal_to(ctx, label, property, value);
  std::vector<NodeRecord> out;
  for (NodeRecord& n : *hits) {
    // Index hits are only candidates. Each is compared again under the language's equality, so a
    // key that covers more than the equal values lets no wrong node through.
    if (value::property_equals_runtime(n.properties, property, value)) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

// Gives at most one node for a text value. Other values can give several, one per distinct stored
// value.
QueryResult<std::vector<NodeRecord>> lookup_node_by_property(const ExecContext& ctx,
                                                              std::string_view label,
                                                              std::string_view property,
                                                              const RuntimeValue& value) {
  const std::string* text = value.get_if<std::string>();
  if (text == nullptr) {
    // A number equals stored values that the constraint keeps apart (1 and
    // 1.0), so each distinct stored value gives its holder: between several
    // holders of one value the newest version wins, then the smallest id.
    auto nodes = KORVEL_TRY(nodes_equal_to(ctx, label, property, value));
    std::vector<NodeRecord> best;
    for (NodeRecord& n : nodes) {
      // The iterator is used without a check, which relies on nodes_equal_to returning only nodes
      // that hold the property. Keep that true if its paths change.
      const PropertyValue& held = n.properties.find(std::string_view(property))->second;
      // Compares stored values with ==, which is stricter than the query's equality: 1 and 1.0 are
      // both matches but get separate entries.
      auto same = std::find_if(best.begin(), best.end(), [&](const NodeRecord& b) {
        return b.properties.find(std::string_view(property))->second == held;
      });
      if (same == best.end()) {
        best.push_back(std::move(n));
      } else if (n.lsn > same->lsn) {
        *same = std::move(n);
      }
    }
    return best;
  }
  std::optional<NodeRecord> one;
  // Without a label the lookup goes through the batch call with a batch of one. Its first slot is
  // itself optional and may be empty.
  if (label.empty()) {
    auto hits = KORVEL_TRY(lift(ctx.snapshot.batch_lookup_nodes_by_property(
        label, property, std::span<const std::string>(text, 1), ctx.read)));
    if (!hits.empty()) one = std::move(hits.front());
  } else {
    one = KORVEL_TRY(lift(ctx.snapshot.lookup_node_by_property(label, property, *text, ctx.read)));
  }
  std::vector<NodeRecord> out;
  if (one) out.push_back(std::move(*one));
  return out;
}

// Unlike lookup_node_by_property, this returns the holders without reducing them to one per stored
// value.
QueryResult<std::vector<NodeRecord>> lookup_nodes_by_property(const ExecContext& ctx,
                                                              std::string_view label,
                                                              std::string_view property,
                                                              const RuntimeValue& value) {
  const std::string* text = value.get_if<std::string>();
  if (text == nullptr) return nodes_equal_to(ctx, label, property, value);
  if (label.empty())
    return lift(ctx.snapshot.lookup_nodes_by_property_any_label(property, *text, ctx.read));
  return lift(ctx.snapshot.lookup_nodes_by_property(label, property, *text, ctx.read));
}

QueryResult<std::vector<std::optional<NodeRecord>>> batch_lookup_nodes_by_property_outer(
    const ExecContext& ctx, std::string_view label, std::string_view property,
    std::span<const std::string> values) {
  return lift(ctx.snapshot.batch_lookup_nodes_by_property(label, property, values, ctx.read));
}

// Moves each element of the reply into the optional slot at the same position, so results still
// line up with the reply's order.
QueryResult<std::vector<std::optional<std::vector<NodeRecord>>>>
batch_lookup_nodes_by_property_any_label(const ExecContext& ctx, std::string_view property,
                                         std::span<const std::string> values) {
  auto hits = KORVEL_TRY(lift(ctx.snapshot.batch_lookup_nodes_by_property_any_label(property, values, ctx.read)));
  std::vector<std::optional<std::vector<NodeRecord>>> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.emplace_back(std::move(h));
  return out;
}

QueryResult<uint64_t> count_edges_of_type(const ExecContext& ctx, std::string_view edge_type) {
  return lift(ctx.snapshot.count_edges_of_type(edge_type, ctx.read));
}

QueryResult<uint64_t> count_edges_with_live_ends(const ExecContext& ctx, std::span<const std::string> edge_types) {
  return lift(read::count_edges_with_live_ends(ctx.snapshot, edge_types, ctx.read));
}

// Returned without lift, as the list of names comes straight from the snapshot and not as a
// storage result.
QueryResult<std::vector<std::string>> collect_expand_candidates(const ExecContext& ctx) {
  return read::edge_type_names(ctx.snapshot);
}

// The snapshot's edge calls are not given ctx.read, so the deadline is checked here first; an
// expansion over many nodes then stops between two nodes once time is up.
QueryResult<std::vector<ExpandEdge>> out_edges(const ExecContext& ctx, const NodeId& node,
                                               std::string_view edge_type, bool with_properties) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  if (with_properties)
    return views(ctx.snapshot.edge_lookup_via_sst(edge_type, node, EdgeDirection::Outgoing));
  return views(ctx.snapshot.out_edges(edge_type, node));
}

// The mirror of out_edges. Source and destination are copied as the snapshot gives them and are
// not swapped for the incoming direction.
QueryResult<std::vector<ExpandEdge>> in_edges(const ExecContext& ctx, const NodeId& node,
                                              std::string_view edge_type, bool with_properties) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  if (with_properties)
    return views(ctx.snapshot.edge_lookup_via_sst(edge_type, node, EdgeDirection::Incoming));
  return views(ctx.snapshot.in_edges(edge_type, node));
}

QueryResult<std::vector<ExpandEdge>> edge_ends(const ExecContext& ctx, const NodeId& node,
                                               std::string_view edge_type, bool incoming) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  return ends(ctx.snapshot.edge_ends_via_csr(edge_type, node,
                                             incoming ? EdgeDirection::Incoming : EdgeDirection::Outgoing));
}

// Fills a buffer the caller owns, which can be reused across nodes. It is neither cleared here
// before the read nor restored after an error, so do not use its contents when the call fails.
QueryResult<void> edge_partners(const ExecContext& ctx, const NodeId& node, std::string_view edge_type,
                                bool incoming, std::vector<NodeId>& out) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  auto r = ctx.snapshot.edge_partners_via_csr(edge_type, node,
                                              incoming ? EdgeDirection::Incoming : EdgeDirection::Outgoing, out);
  if (!r) return unexpected(QueryError(std::move(r).error()));
  return {};
}

QueryResult<std::vector<ExpandEdge>> sorted_partners_outer(const ExecContext& ctx,
                                                           const NodeId& node,
                                                           std::string_view edge_type,
                                                           bool incoming) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  auto edges = ctx.snapshot.sorted_partners_outer(
      edge_type, node, incoming ? EdgeDirection::Incoming : EdgeDirection::Outgoing);
  if (!edges) return unexpected(QueryError(std::move(edges).error()));
  std::vector<ExpandEdge> out;
  out.reserve(edges->size());
  // Edges are pushed in the order received, so the snapshot's ordering survives; properties are
  // left out as in ends.
  for (EdgeView& v : *edges) out.push_back(ExpandEdge{std::move(v.edge_type), v.src, v.dst, std::nullopt});
  return out;
}

QueryResult<std::vector<NodeId>> sorted_partners_for_join(const ExecContext& ctx,
                                                          const NodeId& node,
                                                          std::string_view edge_type,
                                                          bool incoming) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  return lift(ctx.snapshot.sorted_partners_for_join(
      edge_type, node, incoming ? EdgeDirection::Incoming : EdgeDirection::Outgoing));
}

// False is a successful answer, apart from the error returned for a storage failure or a passed
// deadline.
QueryResult<bool> edge_point_lookup(const ExecContext& ctx, std::string_view edge_type,
                                    const NodeId& src, const NodeId& dst) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  return lift(ctx.snapshot.edge_point_lookup(edge_type, src, dst));
}

// The ends are passed on in the order given, with no swap here, so the caller must supply the
// edge's real source and destination.
QueryResult<std::optional<ExpandEdge>> edge_point_lookup_inverse_outer(const ExecContext& ctx,
                                                                       std::string_view edge_type,
                                                                       const NodeId& src,
                                                                       const NodeId& dst) {
  KORVEL_TRY(limits::deadline_ok(ctx.read));
  auto found = KORVEL_TRY(lift(ctx.snapshot.edge_point_lookup_with_properties(edge_type, src, dst)));
  // No such edge is a success holding an empty optional, not an error.
  if (!found) return std::optional<ExpandEdge>{};
  return std::optional<ExpandEdge>(
      ExpandEdge{std::move(found->edge_type), found->src, found->dst, std::move(found->properties)});
}

}  // namespace korvel::walker
