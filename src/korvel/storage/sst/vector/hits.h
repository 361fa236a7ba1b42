// From graph-search results to scored hits: the iterator that keeps the
// results whose node is in a candidate set and scores them, and the orderings
// that vector searches apply to hits. Scores compare under the IEEE 754 total
// order (-0.0 before +0.0, NaNs beyond the infinities); node ids by bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "korvel/ann/search.h"
#include "korvel/core/node_id.h"
#include "korvel/storage/sst/vector/graph.h"

namespace korvel {

// A hit scored from a graph.
struct VectorHit {
  NodeId id;
  float score = 0.0f;
  friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

// A hit scored from node values.
struct WideVectorHit {
  double score = 0.0;
  NodeId id;
  friend bool operator==(const WideVectorHit&, const WideVectorHit&) = default;
};

namespace vector {

// The score of the graph's point at `ordinal`: 1 - distance when
// `approximate` (int8 storage), else the exact score of its stored row
// against the query (without a dot index's trailing 0.0), narrowed to f32.
float hit_score(const VectorGraph& graph, uint32_t ordinal, float distance, bool approximate,
                std::span<const float> query);

// Walks a search result in order, yielding (node id, score) for each result
// whose node the candidate set (anything with contains(NodeId)) holds.
template <class CandidateSet>
class CandidateHits {
 public:
  CandidateHits(std::span<const search::Neighbor> results, const VectorGraph& graph,
                 const CandidateSet& candidates, bool approximate, std::span<const float> query)
      : results_(results), graph_(&graph), candidates_(&candidates),
        approximate_(approximate), query_(query) {}

  std::optional<VectorHit> next() {
    while (at_ < results_.size()) {
      const search::Neighbor& r = results_[at_++];
      const NodeId id = graph_->node_id(r.ordinal);
      if (!candidates_->contains(id)) continue;
      return VectorHit{id, hit_score(*graph_, r.ordinal, r.distance, approximate_, query_)};
    }
    return std::nullopt;
  }

 private:
  std::span<const search::Neighbor> results_;
  const VectorGraph* graph_;
  const CandidateSet* candidates_;
  bool approximate_;
  std::span<const float> query_;
  size_t at_ = 0;
};

template <class CandidateSet>
CandidateHits<CandidateSet> candidate_hits(std::span<const search::Neighbor> results,
                                           const VectorGraph& graph, const CandidateSet& candidates,
                                           bool approximate, std::span<const float> query) {
  return CandidateHits<CandidateSet>(results, graph, candidates, approximate, query);
}

// Stable: equal scores keep their input order (the search's, nearest first).
void sort_by_score_ascending(std::vector<VectorHit>& hits);
void sort_by_score_descending(std::vector<VectorHit>& hits);
void sort_by_score_ascending(std::vector<WideVectorHit>& hits);
void sort_by_score_descending(std::vector<WideVectorHit>& hits);
// Equal scores ordered by node id ascending.
void sort_by_score_ascending_then_id(std::vector<VectorHit>& hits);
void sort_by_score_descending_then_id(std::vector<VectorHit>& hits);

}  // namespace vector
}  // namespace korvel
