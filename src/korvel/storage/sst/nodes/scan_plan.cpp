/*
 * Decides what a scan has to read from an SST, using only its footer. Each row group is tested
 * against the predicates through its column statistics, and the projection, if given, is turned
 * into the Parquet leaves to decode. stats_columns resolves predicate properties to leaves once,
 * before the loop over row groups, so that work isn't repeated per group. plan_scan lets Parquet
 * exceptions through; plan_scan_checked turns them into a StorageError.
 */
#include "korvel/storage/sst/nodes/scan_plan.h"

#include <algorithm>
#include <string_view>

#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/sst/nodes/stats.h"

namespace korvel::nodes {
namespace {

// The result points into the caller's span, so it is valid only as long as those definitions are.
const PropertyDefRepr* find_property(std::span<const PropertyDefRepr> properties, std::string_view name) {
  for (const PropertyDefRepr& p : properties) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

struct StatsColumn {
  std::string property;
  std::optional<int> leaf;  // none: the property never prunes
  DataType type;
};

std::vector<StatsColumn> stats_columns(const parquet::SchemaDescriptor& schema,
                                       std::span<const PropertyDefRepr> properties,
                                       std::span<const PropertyPredicate> predicates) {
  std::vector<StatsColumn> out;
  for (const PropertyPredicate& p : predicates) {
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const StatsColumn& c) { return c.property == p.property; });
    // Two predicates on one property, such as a lower and an upper limit, share a single entry.
    if (seen) continue;
    StatsColumn column{p.property, std::nullopt, {}};
    // An undeclared property, or a declared one whose column is absent from the file, keeps an
    // empty leaf but still gets an entry, which plan_scan relies on.
    if (const PropertyDefRepr* def = find_property(properties, p.property)) {
      column.leaf = parquet_file::find_leaf(schema, prop_column_name(def->name));
      column.type = def->data_type;
    }
    out.push_back(std::move(column));
  }
  return out;
}

// A property lives in its declared column or in the overflow JSON, never in
// both: names that are all declared need no overflow text.
bool all_declared(std::span<const PropertyDefRepr> properties, const std::vector<std::string>& projection) {
  return std::all_of(projection.begin(), projection.end(),
                     [&](const std::string& name) { return find_property(properties, name) != nullptr; });
}

std::vector<int> projection_leaves(const parquet::SchemaDescriptor& schema,
                                   std::span<const PropertyDefRepr> properties,
                                   const std::vector<std::string>& projection, bool with_overflow) {
  std::vector<int> leaves;
  // Matches by root name because a nested column such as a list has its leaves below the root, and
  // all of them must be read. The search in leaves keeps an index from being added twice when a
  // name is repeated.
  const auto add_root = [&](std::string_view root) {
    for (int i = 0; i < schema.num_columns(); ++i) {
      if (parquet_file::root_name(schema, i) == root &&
          std::find(leaves.begin(), leaves.end(), i) == leaves.end()) {
        leaves.push_back(i);
      }
    }
  };
  // Added whatever the projection asks for, so even an empty projection reads these columns.
  for (std::string_view system : {kNodeIdColumn, kTombstoneColumn, kLsnColumn, kSchemaVersionColumn, kLabelsColumn}) {
    add_root(system);
  }
  if (with_overflow) add_root(kOverflowJsonColumn);
  for (const std::string& name : projection) {
    // Undeclared names add no leaf of their own; their values can only come from the overflow
    // column.
    if (const PropertyDefRepr* def = find_property(properties, name)) add_root(prop_column_name(def->name));
  }
  // The reader emits columns in the order of the indices: keep file order.
  std::sort(leaves.begin(), leaves.end());
  return leaves;
}

}  // namespace

ScanPlan plan_scan(const parquet::FileMetaData& metadata, std::span<const PropertyDefRepr> properties,
                   std::span<const PropertyPredicate> predicates,
                   const std::optional<std::vector<std::string>>& projection) {
  ScanPlan plan;
  const parquet::SchemaDescriptor& schema = *metadata.schema();
  const std::vector<StatsColumn> columns = stats_columns(schema, properties, predicates);
  for (int rg = 0; rg < metadata.num_row_groups(); ++rg) {
    bool keep = true;
    for (const PropertyPredicate& p : predicates) {
      // Always finds an entry, since stats_columns made one for each predicate's property; that is
      // why the end iterator isn't tested.
      const auto column = std::find_if(columns.begin(), columns.end(),
                                       [&](const StatsColumn& c) { return c.property == p.property; });
      const ColumnChunkStats stats = column->leaf ? chunk_stats(metadata, rg, *column->leaf, column->type)
                                                  : ColumnChunkStats{};
      // Predicates are combined with AND: one that cannot match rules out the whole row group. A
      // match here only means the group may hold such rows, so the predicates still have to be
      // applied to the rows themselves.
      if (!predicates::may_match_stats(p, stats)) {
        keep = false;
        break;
      }
    }
    if (keep) plan.row_groups.push_back(rg);
  }
  // Without a projection neither leaves nor overflow_elided is touched, which differs from an
  // empty projection: that one still sets leaves to the system columns.
  if (projection) {
    // Only when the file really has the overflow leaf to leave out.
    plan.overflow_elided = all_declared(properties, *projection) &&
                           parquet_file::find_leaf(schema, kOverflowJsonColumn).has_value();
    plan.leaves = projection_leaves(schema, properties, *projection, !plan.overflow_elided);
  }
  return plan;
}

Result<ScanPlan, StorageError> plan_scan_checked(const parquet::FileMetaData& metadata,
                                                 std::span<const PropertyDefRepr> properties,
                                                 std::span<const PropertyPredicate> predicates,
                                                 const std::optional<std::vector<std::string>>& projection) {
  // Footer metadata is decoded lazily in places, so reading row groups and statistics can still
  // throw after the file was opened.
  auto plan = parquet_file::catching([&] { return plan_scan(metadata, properties, predicates, projection); });
  if (!plan) return unexpected(parquet_file::status_error("parquet open", plan.error()));
  return std::move(*plan);
}

}  // namespace korvel::nodes
