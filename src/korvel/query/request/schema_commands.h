// The Cypher schema commands: create and drop vector and full-text indexes,
// create uniqueness constraints and range indexes, and SHOW. Each catalog
// command is a manifest commit of its own; it never touches the staged
// batch, and the session keeps its previous catalog on every failure.
#pragma once

#include <string>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/parser/ast.h"
#include "korvel/query/value.h"
#include "korvel/storage/error.h"

namespace korvel {

class WriterSession;

namespace request {

struct SchemaResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// Runs one schema clause (Clause::is_schema_command) against the session,
// which the caller holds exclusively. Anything else is an Invariant error.
Result<SchemaResult, StorageError> run_schema_command(const cypher::Clause& clause,
                                                      WriterSession& session);

// The text a uniqueness key is built from: the value alone, so the string 1
// and the integer 1 read alike.
std::string value_text(const PropertyValue& value);

}  // namespace request
}  // namespace korvel
