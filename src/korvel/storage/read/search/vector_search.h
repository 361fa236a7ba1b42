// Snapshot::vector_search: the k nearest nodes of one vector index for a
// query vector, merging the one vector graph that compaction built with the
// unflushed node versions, re-checking the query's predicate on every row.
// The search declines (no rows, no error) whenever the index could answer
// wrongly; its caller then scores by scanning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/core/read_context.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/span.h"
#include "korvel/query/value.h"
#include "korvel/storage/manifest/index_records.h"

namespace korvel {

// An equality filter taken from the predicate: the node's property equals
// one of the values. Terms of one request are conjunctive; they only narrow
// the graph search, the predicate still decides every row.
struct VectorFilterTerm {
  std::string property;
  std::vector<PropertyValue> values;
};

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

namespace vector {

// The beam width when a request gives none.
inline constexpr uint64_t kDefaultEf = 64;
// Node lookups and deadline checks go in chunks of this many hits.
inline constexpr size_t kLookupChunk = 64;

// The attempt sizes. The first attempt oversamples by 8 with a predicate,
// by 4 for an int8 index, else not at all; each further attempt by 4 times
// more (the u64 maximum from 2^62 on). An attempt fetches k x factor graph
// hits plus one per memtable node (at least k; the u64 maximum when the
// product overflows), with a beam of at least that many.
uint64_t oversampling_factor(bool has_predicate, VectorQuantization quantization);
uint64_t widen(uint64_t factor);
uint64_t fetch_count(uint64_t k, uint64_t factor, uint64_t memtable_ids);
uint64_t beam_width(std::optional<uint64_t> ef, uint64_t fetch);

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
