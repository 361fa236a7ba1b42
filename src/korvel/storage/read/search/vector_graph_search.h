// The graph side of one vector search: the one vector-graph SST of an
// index, opened once per search, and the three ways an attempt asks it for
// hits: narrowed by the graph's filter postings, narrowed by a candidate set
// drawn from property indexes, or plain. Each attempt reports whether its
// hits are all the index holds for the request (complete) and whether asking
// for more would find nothing new (exhausted).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/read/search/vector_search.h"
#include "korvel/storage/sst/vector/hits.h"

namespace korvel {

class Snapshot;

namespace vector_search {

// The hits of one attempt, best first, each node id once.
struct AttemptHits {
  std::vector<VectorHit> hits;
  bool complete = false;
  bool exhausted = false;
};

// An attempt that ends the search: a decline, or the empty answer (no node
// can satisfy the filter terms).
enum class Stop : uint8_t { Decline, Empty };

using AttemptResult = std::variant<AttemptHits, Stop>;

// The environment variable that caps the candidate ids taken per filter term.
inline constexpr const char* kCandidateCapVariable = "KORVEL_VECTOR_FILTER_ID_CANDIDATE_CAP";
inline constexpr uint64_t kDefaultCandidateCap = 8192;

// The posting key of a filter value: "b:0", "b:1", "s:<text>"; none for other
// kinds.
std::optional<std::string> posting_key(const PropertyValue& value);

class GraphSearch {
 public:
  // All references must outlive the search.
  GraphSearch(const Snapshot& snapshot, const VectorIndexDescriptor& index,
              std::span<const float> query, VectorGraphQuery request);

  // The hits of one attempt that may return `fetch` hits with beam `beam`.
  // The postings mode only switches off, and the candidate set is computed
  // once, in the first attempt that needs it.
  Result<AttemptResult, StorageError> attempt(uint64_t fetch, uint64_t beam);

 private:
  Result<const VectorGraph*, StorageError> open();
  std::optional<AttemptHits> postings_search(const VectorGraph& graph, uint64_t fetch,
                                             uint64_t beam) const;
  Result<std::optional<std::set<NodeId>>, StorageError> filter_candidates() const;
  AttemptHits candidate_search(const VectorGraph& graph, uint64_t fetch, uint64_t beam) const;
  AttemptHits plain_search(const VectorGraph& graph, uint64_t fetch, uint64_t beam) const;
  // The beam search proper; empty when k' is 0 or the graph's dimension is
  // not the query's.
  std::vector<search::Neighbor> neighbors(const VectorGraph& graph, uint64_t k_prime,
                                          uint64_t beam) const;
  // Scores results, orders them best first (stable) and keeps k'.
  std::vector<VectorHit> best(const VectorGraph& graph, std::vector<VectorHit> hits,
                              uint64_t k_prime) const;

  const Snapshot& snapshot_;
  const VectorIndexDescriptor& index_;
  std::span<const float> query_;
  VectorGraphQuery request_;
  bool postings_mode_ = false;
  bool candidates_computed_ = false;
  std::optional<std::set<NodeId>> candidates_;
  bool opened_ = false;
  std::shared_ptr<const VectorGraph> graph_;
  // Set when a walk as wide as the graph reached fewer than all its points.
  mutable bool missed_points_ = false;
};

}  // namespace vector_search
}  // namespace korvel
