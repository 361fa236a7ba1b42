// The vector index side of VectorSearch and the vector procedures: the k
// nearest nodes of one vector index for a query vector as rows, from the
// graph hits and unflushed vectors that storage lists, re-checking the
// query's predicate on every row. The search declines (no rows, no error)
// whenever the index could answer wrongly; its caller then scores by
// scanning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/query_error.h"
#include "korvel/query/span.h"
#include "korvel/query/value.h"
#include "korvel/storage/manifest/index_records.h"
#include "korvel/storage/read/search/vector_search.h"

namespace korvel {

class Snapshot;

// Borrowed from the caller for the duration of the search.
struct VectorSearchRequest {
  std::string_view node_binding;
  std::optional<std::string_view> label;  // absent: the search declines
  std::string_view property;
  const RuntimeValue* query = nullptr;  // Vector or Vector8; anything else declines
  std::string_view score_binding;
  const QueryParams* params = nullptr;  // for the predicate; required with one
  uint64_t k = 0;
  const cypher::Expr* predicate = nullptr;
  std::optional<std::span<const VectorFilterTerm>> filter_terms;
  std::optional<uint64_t> ef;  // beam width; 64 when absent
  Span span;                   // attached to value-conversion errors
  VectorMetric metric = VectorMetric::Cosine;
  // When set, the rows' nodes carry only these properties; the predicate,
  // when there is one, still sees whole nodes.
  std::optional<std::span<const std::string>> node_properties;
  const ReadContext* ctx = nullptr;  // deadline and cancellation
};

// Rows best first (node binding -> Node, score binding -> Float), or none
// when the search declines.
struct VectorSearchAnswer {
  std::optional<std::vector<Row>> rows;

  bool declined() const { return !rows.has_value(); }
};

// At most k rows best first, or a decline when the index cannot answer for
// this snapshot; errors of node reads, graph loads, value scoring and the
// predicate, and the query deadline.
Result<VectorSearchAnswer, QueryError> vector_index_search(const Snapshot& snapshot,
                                                           const VectorSearchRequest& request);

namespace vector {

// One candidate of the exact fall-back: `key` is the score when lower is
// better, the score with its sign bit flipped when higher is better, so
// ascending keys put the best first.
struct ScoredRow {
  double key = 0.0;
  double score = 0.0;
  Row row;
};

// Ascending by key under the IEEE 754 total order (-NaN < -inf < ... < -0.0 <
// +0.0 < ... < +inf < +NaN); stable.
void sort_hits_by_distance(std::vector<ScoredRow>& entries);

}  // namespace vector
}  // namespace korvel
