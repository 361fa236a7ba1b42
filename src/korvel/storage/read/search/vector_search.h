// The storage side of a vector search: the filter terms that narrow the
// graph search, what the graph side reads of a request, and the sizes of the
// attempts, each wider than the last, over the one vector graph that
// compaction built. The query layer turns the hits into rows
// (query/exec/vector_index_search.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/property_value.h"
#include "korvel/core/read_context.h"
#include "korvel/storage/manifest/index_records.h"

namespace korvel {

// An equality filter taken from the predicate: the node's property equals
// one of the values. Terms of one request are conjunctive; they only narrow
// the graph search, the predicate still decides every row.
struct VectorFilterTerm {
  std::string property;
  std::vector<PropertyValue> values;
};

// What the graph side of one search reads of its request; borrowed for the
// duration of the search.
struct VectorGraphQuery {
  std::string_view label;
  std::optional<std::span<const VectorFilterTerm>> filter_terms;
  const ReadContext* ctx = nullptr;  // deadline and cancellation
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

}  // namespace vector
}  // namespace korvel
