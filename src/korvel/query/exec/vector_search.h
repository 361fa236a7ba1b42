// The VectorSearch operator and the vector row source it shares with the
// vector-search procedures: the k best nodes of a label by a vector
// property, through the vector index or by scoring the label's nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/manifest/index_records.h"

namespace korvel::walker {

struct VectorFilterTerm {
  std::string property;
  std::vector<RuntimeValue> values;
};

// The value of an expression that needs no row (literals, parameters and
// what is built from them), or none.
std::optional<RuntimeValue> constant_value(const cypher::Expr& expr, const QueryParams& params);

// Equality of a property of `variable` with a text or boolean constant, or
// membership in a constant list, per AND-conjunct; other conjuncts add
// nothing.
void vector_filter_terms(const cypher::Expr& filter, const std::string& variable,
                         const QueryParams& params, std::vector<VectorFilterTerm>& terms);

struct VectorSourceRequest {
  std::string variable;
  std::optional<std::string> label;
  std::string property;
  RuntimeValue query;
  std::string score_alias;
  uint64_t k = 0;
  std::optional<uint64_t> ef;
  VectorMetric metric = VectorMetric::Cosine;
  const cypher::Expr* filter = nullptr;
  std::vector<VectorFilterTerm> terms;
  Span query_span;
  // When set, the hit nodes carry only these properties (sorted).
  const std::vector<std::string>* node_properties = nullptr;
};

// At most k rows, best score first.
Result<Rows, QueryError> vector_source_rows(const ExecContext& ctx, const VectorSourceRequest& req);

Result<Rows, QueryError> execute_vector_search(const plan::VectorSearch& search,
                                               const ExecContext& ctx);

}  // namespace korvel::walker
