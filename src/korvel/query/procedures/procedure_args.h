// The argument rules that the procedures share: procedure errors, the
// single-map rule, query vectors, the metric and filter options, the posting
// terms of a filter map and the binding of result columns under YIELD.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/exec/vector_search.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/query_error.h"
#include "korvel/storage/manifest/index_records.h"

namespace korvel::walker {

using PostingTerm = VectorFilterTerm;

// An evaluation error without a source position.
QueryError procedure_error(std::string message);

// Evaluates one argument against an empty row.
Result<RuntimeValue, QueryError> evaluate_argument(const cypher::Expr& arg,
                                                   const QueryParams& params);

// "{name} requires one map argument" / "{name} expects a single map argument".
Result<RuntimeMap, QueryError> single_map_argument(std::string_view procedure,
                                                   const std::vector<cypher::Expr>& args,
                                                   const QueryParams& params);

// A list of numbers, a vector or a quantised vector as 32-bit floats.
std::optional<std::vector<float>> vector_from_value(const RuntimeValue& value);

// "{what} element {i} is not finite" for the first NaN or infinity (a
// number beyond the 32-bit range included): every score against such a
// query is NaN, and stored vectors refuse these elements too.
Result<void, QueryError> check_finite_query(std::span<const float> query, std::string_view what);

Result<VectorMetric, QueryError> parse_metric(const RuntimeValue* value);

// node.K
cypher::Expr node_property_expr(const std::string& key);
Result<cypher::Expr, QueryError> filter_value_literal(const RuntimeValue& value);
// The filter map as one predicate over `node`; none when absent.
Result<std::optional<cypher::Expr>, QueryError> parse_filter_map(const RuntimeValue* value);

// The equality and membership terms of a filter map that a vector index
// can answer from its postings.
std::vector<PostingTerm> filter_posting_terms(const RuntimeValue* filter);

// Integer of at least 0, else the message.
Result<uint64_t, QueryError> non_negative_integer(const RuntimeValue& value,
                                                  const std::string& message);

// The (column position, binding) pairs of the YIELD items, in item order
// (every column under its own name without items); an item naming no
// column fails the call.
Result<std::vector<std::pair<size_t, std::string>>, QueryError> yield_picks(
    const std::string& procedure, const std::vector<std::string>& columns,
    const std::vector<plan::YieldItem>& yields);

// Binds each value row under the YIELD items (every column under its own
// name without them).
Result<std::vector<Row>, QueryError> project_yield_columns(
    const std::string& procedure, const std::vector<std::string>& columns,
    std::vector<std::vector<RuntimeValue>> rows, const std::vector<plan::YieldItem>& yields);

// Refuses the first key of `map`, in byte order, that `accepted` does not
// list: "{procedure} accepts only {what} ({accepted}); unknown option `{key}`".
// A misspelt option must not quietly fall back to its default.
Result<void, QueryError> check_option_keys(std::string_view procedure, std::string_view what,
                                           const RuntimeMap& map,
                                           std::span<const std::string_view> accepted);

// The options of the graph projection, which every algorithm reads.
inline constexpr std::string_view kProjectionKeys[] = {"labels", "edge_types", "direction"};

// The argument check of the algorithms that take projection options only.
Result<void, QueryError> check_projection_only_args(const std::string& algorithm,
                                                    const std::vector<cypher::Expr>& args,
                                                    const QueryParams& params);

// Lower-cases A to Z only.
std::string ascii_lower(std::string_view text);

}  // namespace korvel::walker
