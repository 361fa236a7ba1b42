/*
 * Turns the results of a graph search into scores and puts hit lists in order. A score comes
 * either from the search distance or from the stored row, and the sorts compare integer keys made
 * from scores, so NaN and signed zeros also have a fixed place. Ties keep their input order or
 * fall back to the node id, depending on the sort chosen.
 */
#include "korvel/storage/sst/vector/hits.h"

#include <algorithm>
#include <bit>

#include "korvel/ann/exact_score.h"

namespace korvel::vector {

namespace {

// For a negative value the shift yields a mask of every bit but the sign, and the XOR reverses the
// order of magnitudes. Thus -0.0 maps to -1, just below +0.0 at 0.
int64_t total_order_key(double d) {
  const int64_t bits = std::bit_cast<int64_t>(d);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

int32_t key_of(const VectorHit& h) { return search::total_order_key(h.score); }
int64_t key_of(const WideVectorHit& h) { return total_order_key(h.score); }

}  // namespace

float hit_score(const VectorGraph& graph, uint32_t ordinal, float distance, bool approximate,
                std::span<const float> query) {
  // A distance of 0.25 gives 0.75; the query and the stored row are not read.
  if (approximate) return 1.0f - distance;
  // Every beam result is scored: a float row is read in place.
  if (graph.in_place) {
    return static_cast<float>(exact_score(graph.metric_kind, graph.in_place->stored_row(ordinal), query));
  }
  if (const auto* f = std::get_if<VectorStorage::F32>(&graph.storage.v)) {
    return static_cast<float>(exact_score(graph.metric_kind, f->vectors[ordinal], query));
  }
  // Rows not stored as floats are first expanded into a temporary float row.
  const std::vector<float> row = graph.storage.row_f32(ordinal);
  return static_cast<float>(exact_score(graph.metric_kind, row, query));
}

void sort_by_score_ascending(std::vector<VectorHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const VectorHit& a, const VectorHit& b) { return key_of(a) < key_of(b); });
}
void sort_by_score_descending(std::vector<VectorHit>& hits) {
  // Comparing with > rather than reversing an ascending sort keeps tied hits in input order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const VectorHit& a, const VectorHit& b) { return key_of(a) > key_of(b); });
}
void sort_by_score_ascending(std::vector<WideVectorHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const WideVectorHit& a, const WideVectorHit& b) {
    return key_of(a) < key_of(b);
  });
}
void sort_by_score_descending(std::vector<WideVectorHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const WideVectorHit& a, const WideVectorHit& b) {
    return key_of(a) > key_of(b);
  });
}
void sort_by_score_ascending_then_id(std::vector<VectorHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
    return key_of(a) != key_of(b) ? key_of(a) < key_of(b) : a.id < b.id;
  });
}
void sort_by_score_descending_then_id(std::vector<VectorHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
    // Ids still ascend among ties, although scores descend.
    return key_of(a) != key_of(b) ? key_of(a) > key_of(b) : a.id < b.id;
  });
}

}  // namespace korvel::vector
