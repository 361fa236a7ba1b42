// The result rows of SHOW INDEXES and SHOW CONSTRAINTS, built from a
// snapshot's manifest without lowering or executing anything. Rows come out
// sorted by name, then type, label and properties.
#pragma once

#include <string>
#include <vector>

#include "korvel/query/value.h"
#include "korvel/storage/manifest/manifest_doc.h"

namespace korvel::plan {

// Range indexes of declared properties, vector indexes and full-text
// indexes.
std::vector<Row> show_indexes_rows(const Manifest& manifest);
// Declared constraints, and the constraints implied by unique properties
// that no declared constraint covers.
std::vector<Row> show_constraints_rows(const Manifest& manifest);
// "name", "type", "entityType", "labelsOrTypes", "properties"
std::vector<std::string> show_result_columns();
Row show_row(std::string name, std::string type, std::string label,
             std::vector<std::string> properties);

}  // namespace korvel::plan
