/*
 * Builds the result rows of the two SHOW listings from a manifest. Each listing function collects
 * plain Entry records from several parts of the manifest and hands them to to_rows, which sorts
 * them and converts each through show_row. The column names stand both in show_result_columns and
 * as keys in show_row, and the two must agree.
 */
#include "korvel/query/plan/show_rows.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "korvel/core/schema_names.h"

namespace korvel::plan {

namespace {

struct Entry {
  std::string name;
  std::string type;
  std::string label;
  std::vector<std::string> properties;

  // Texts compare as bytes, property lists element by element with a
  // prefix first.
  friend bool operator<(const Entry& a, const Entry& b) {
    return std::tie(a.name, a.type, a.label, a.properties) <
           std::tie(b.name, b.type, b.label, b.properties);
  }
};

// Sorting comes first because the order is defined on Entry, not on Row. Each entry is moved from
// afterwards and must not be read again.
std::vector<Row> to_rows(std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end());
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (Entry& e : entries)
    rows.push_back(show_row(std::move(e.name), std::move(e.type), std::move(e.label),
                            std::move(e.properties)));
  return rows;
}

}  // namespace

std::vector<Row> show_indexes_rows(const Manifest& manifest) {
  std::vector<Entry> entries;
  // The name of a range index is composed here: label Person with indexed property age gives
  // "index_Person_age". Vector and text indexes bring their own names.
  for (const auto& [label, def] : manifest.schema.labels)
    for (const PropertyDef& p : def.properties)
      if (p.indexed) entries.push_back(Entry{"index_" + label + "_" + p.name, "RANGE", label, {p.name}});
  for (const VectorIndexDescriptor& v : manifest.vector_indexes)
    entries.push_back(Entry{v.name, "VECTOR", v.label, {v.property}});
  for (const TextIndexDescriptor& t : manifest.text_indexes)
    entries.push_back(Entry{t.name, "FULLTEXT", t.label, t.properties});
  return to_rows(std::move(entries));
}

std::vector<Row> show_constraints_rows(const Manifest& manifest) {
  const std::vector<Constraint>& declared = manifest.schema.constraints;
  std::vector<Entry> entries;
  for (const Constraint& c : declared)
    entries.push_back(Entry{c.name, "UNIQUENESS", c.label, c.properties});
  for (const auto& [label, def] : manifest.schema.labels)
    for (const PropertyDef& p : def.properties) {
      if (!p.unique) continue;
      // Wrapped in a list because constraints are compared by their property list, here one of
      // length one.
      std::vector<std::string> props{p.name};
      // A declared constraint that matches this label and property suppresses the implied row, so
      // the same rule is not listed twice.
      bool covered = std::any_of(declared.begin(), declared.end(), [&](const Constraint& c) {
        return constraint_def_eq(c, label, props);
      });
      if (!covered)
        entries.push_back(Entry{unique_constraint_name(label, props), "UNIQUENESS", label, props});
    }
  return to_rows(std::move(entries));
}

std::vector<std::string> show_result_columns() {
  return {"name", "type", "entityType", "labelsOrTypes", "properties"};
}

// entityType is fixed to "NODE", and the single label becomes a one-element list.
Row show_row(std::string name, std::string type, std::string label,
             std::vector<std::string> properties) {
  RuntimeList props;
  props.reserve(properties.size());
  for (std::string& p : properties) props.emplace_back(std::move(p));
  Row row;
  row.emplace("name", RuntimeValue(std::move(name)));
  row.emplace("type", RuntimeValue(std::move(type)));
  row.emplace("entityType", RuntimeValue("NODE"));
  row.emplace("labelsOrTypes", RuntimeValue(RuntimeList{RuntimeValue(std::move(label))}));
  row.emplace("properties", RuntimeValue(std::move(props)));
  return row;
}

}  // namespace korvel::plan
