/*
 * Runs one attempt of a vector search at a time against the single graph of an index and says
 * whether a wider attempt could still help. The entry point opens the graph on first use, then
 * tries the filter postings, falls back to candidate ids from property indexes, and searches
 * unfiltered when neither can narrow. Each of these paths takes its points from the same beam walk
 * and filters after it, so a filter never steers the walk. Mode switches, the candidate set, the
 * loaded graph and the missed-points mark persist between attempts on one object.
 */
#include "korvel/storage/read/search/vector_graph_search.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "korvel/core/env.h"
#include "korvel/core/saturating.h"
#include "korvel/storage/read/search/search_sidecar.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel::vector_search {

namespace {

bool approximate(const VectorGraph& graph) {
  return std::holds_alternative<SearchVectors::Int8>(graph.search_vectors.v);
}

// Euclidean scores are distances, where smaller is better; the other metrics rank larger scores
// first.
void order_best_first(const VectorGraph& graph, std::vector<VectorHit>& hits) {
  if (graph.metric_kind == VectorMetric::Euclidean) {
    vector::sort_by_score_ascending(hits);
  } else {
    vector::sort_by_score_descending(hits);
  }
}

// Ordinal bitsets over a graph of n points.
using Bitset = std::vector<uint64_t>;

uint64_t popcount(const Bitset& bits) {
  uint64_t m = 0;
  for (uint64_t w : bits) m += static_cast<uint64_t>(std::popcount(w));
  return m;
}

// The ordinal is not checked against the bitset, so it must be below n. Ordinal 70 is bit 6 of
// word 1.
bool test_bit(const Bitset& bits, uint32_t o) { return (bits[o / 64] >> (o % 64)) & 1; }

// ORs a posting into a term's bitset, ignoring whatever lies at or beyond n.
void add_posting(Bitset& bits, const FilterPosting& posting, uint64_t n) {
  if (const auto* dense = std::get_if<FilterPosting::Dense>(&posting.v)) {
    // A shorter posting leaves the remaining words as they were; words past the bitset's end are
    // not read.
    const size_t words = std::min(dense->words.size(), bits.size());
    for (size_t i = 0; i < words; ++i) bits[i] |= dense->words[i];
  } else {
    for (uint32_t o : std::get<FilterPosting::Sparse>(posting.v).ordinals) {
      if (o < n) bits[o / 64] |= uint64_t{1} << (o % 64);
    }
  }
}

// A graph read in place whose points failed their digest is unreadable,
// as an object that does not decode: the search declines and scans.
bool damaged(const VectorGraph& graph) { return graph.in_place && graph.in_place->damaged(); }

}  // namespace

// The prefix keeps kinds apart: the text "1" gives "s:1", while true gives "b:1". No key means the
// postings cannot answer for the value, which is different from a key that has no posting.
std::optional<std::string> posting_key(const PropertyValue& value) {
  if (const auto* b = std::get_if<bool>(&value.v)) return std::string(*b ? "b:1" : "b:0");
  if (const auto* s = std::get_if<std::string>(&value.v)) return "s:" + *s;
  return std::nullopt;
}

// Postings mode starts on only when there are filter terms, which is what lets postings_search
// dereference them unchecked.
GraphSearch::GraphSearch(const Snapshot& snapshot, const VectorIndexDescriptor& index,
                         std::span<const float> query, VectorGraphQuery request)
    : snapshot_(snapshot), index_(index), query_(query), request_(request),
      postings_mode_(request.filter_terms.has_value()) {}

Result<const VectorGraph*, StorageError> GraphSearch::open() {
  if (!opened_) {
    // The graph is immutable: one load serves every attempt of the search.
    opened_ = true;
    const auto positions =
        read::find_by_id_and_name(snapshot_.manifest_index(), SstKind::VectorGraph, index_.name);
    // Anything but exactly one graph SST yields null, which attempt turns into a decline. Because
    // opened_ is already set, later calls return the same null without looking again, and so do
    // calls after a failed load.
    if (!positions || positions->size() != 1) return nullptr;
    const SstDescriptor& d = snapshot_.manifest().ssts[(*positions)[0]];
    auto loaded = VectorGraph::load(read::vector_graph_source(snapshot_, request_.ctx), d);
    if (!loaded) return unexpected(std::move(loaded).error());
    graph_ = std::move(*loaded);
  }
  return graph_.get();
}

std::vector<search::Neighbor> GraphSearch::neighbors(const VectorGraph& graph, uint64_t k_prime,
                                                     uint64_t beam) const {
  const uint64_t n = graph.point_count();
  if (k_prime == 0 || graph.dim != query_.size()) return {};
  // The walk is at least k' wide and never wider than the graph: with k' 50 and beam 64, 1000
  // points give width 64, and 40 points (where k' is at most 40) give width 40.
  const uint64_t width = std::min(n, std::max(beam, k_prime));
  std::vector<float> extended;
  std::span<const float> q = query_;
  // The extra coordinate is zero, so it adds nothing to an inner product with any point. The
  // buffer is declared outside this block because q refers to it until the walk ends.
  if (graph.mips) {
    extended.assign(query_.begin(), query_.end());
    extended.push_back(0.0f);
    q = extended;
  }
  std::vector<search::Neighbor> results;
  if (const InPlaceGraph* in_place = graph.in_place.get()) {
    const InPlaceLayout& l = in_place->layout();
    // The callback returns nothing to the walk; a failed check shows up through damaged(), which
    // attempt asks again once the hits are in.
    const search::RowCheck check{in_place, [](const void* c, std::span<const uint32_t> ids) {
                                   static_cast<const InPlaceGraph*>(c)->check(ids);
                                 }};
    results = search::sampled_beam_search(search::SlotGraph{l.lists, l.slots}, n, graph.entry, width,
                                          width, q, graph.search_vectors, check);
  } else {
    results = search::sampled_beam_search(graph.adjacency, n, graph.entry, width, width, q,
                                          graph.search_vectors);
  }
  // A walk as wide as the graph returns every point it reached.
  if (width >= n && results.size() < n) missed_points_ = true;
  return results;
}

std::vector<VectorHit> GraphSearch::best(const VectorGraph& graph, std::vector<VectorHit> hits,
                                         uint64_t k_prime) const {
  // The walk may return more than k' points when the beam is wider, so sorting must come before
  // the cut for the worst hits to be the ones dropped.
  order_best_first(graph, hits);
  if (hits.size() > k_prime) hits.resize(k_prime);
  return hits;
}

AttemptHits GraphSearch::plain_search(const VectorGraph& graph, uint64_t fetch,
                                      uint64_t beam) const {
  const uint64_t n = graph.point_count();
  const uint64_t k_prime = std::min(n, fetch);
  std::vector<VectorHit> scored;
  for (const search::Neighbor& r : neighbors(graph, k_prime, beam)) {
    scored.push_back(VectorHit{graph.node_id(r.ordinal),
                               vector::hit_score(graph, r.ordinal, r.distance, approximate(graph), query_)});
  }
  AttemptHits out;
  out.hits = best(graph, std::move(scored), k_prime);
  // The cut above looked at scores alone; this second sort puts equal scores among the kept hits
  // in id order, so the output order is deterministic.
  if (graph.metric_kind == VectorMetric::Euclidean) {
    vector::sort_by_score_ascending_then_id(out.hits);
  } else {
    vector::sort_by_score_descending_then_id(out.hits);
  }
  // With 50 points and fetch 80, 50 hits are complete. With 500 points, 80 hits are neither
  // complete nor exhausted, while 70 hits are exhausted because the walk could not fill the
  // request.
  out.complete = out.hits.size() == n;
  out.exhausted = out.complete || out.hits.size() < fetch;
  return out;
}

// Values within a term are ORed and terms are ANDed. nullopt means that no term could be used, and
// the caller then leaves postings mode; a filter that matches no point is an answer instead, empty
// and complete.
std::optional<AttemptHits> GraphSearch::postings_search(const VectorGraph& graph, uint64_t fetch,
                                                        uint64_t beam) const {
  if (graph.filters.empty()) return std::nullopt;
  const uint64_t n = graph.point_count();
  const size_t words = static_cast<size_t>((n + 63) / 64);
  std::optional<Bitset> combined;
  for (const VectorFilterTerm& term : *request_.filter_terms) {
    auto property = graph.filters.find(term.property);
    // Skipping a term only leaves more points in, which is harmless because the predicate still
    // decides every row.
    if (property == graph.filters.end()) continue;
    Bitset bits(words, 0);
    bool usable = true;
    for (const PropertyValue& value : term.values) {
      const std::optional<std::string> key = posting_key(value);
      if (!key) {
        // One value without a key spoils the whole term: keeping the other values' bits would
        // exclude points that match this one.
        usable = false;
        break;
      }
      if (auto p = property->second.find(*key); p != property->second.end()) {
        add_posting(bits, p->second, n);
      }
    }
    if (!usable) continue;
    if (!combined) {
      combined = std::move(bits);
    } else {
      for (size_t i = 0; i < words; ++i) (*combined)[i] &= bits[i];
    }
    // Further terms can only clear bits, so an empty intersection is final.
    if (popcount(*combined) == 0) break;
  }
  if (!combined) return std::nullopt;

  const uint64_t m = popcount(*combined);
  const uint64_t k_prime = std::min(n, fetch);
  AttemptHits out;
  if (m != 0) {
    std::vector<VectorHit> kept;
    for (const search::Neighbor& r : neighbors(graph, k_prime, beam)) {
      // Points are dropped after the walk, so fewer than m may survive even when m is small.
      if (!test_bit(*combined, r.ordinal)) continue;
      kept.push_back(VectorHit{graph.node_id(r.ordinal),
                               vector::hit_score(graph, r.ordinal, r.distance, approximate(graph), query_)});
    }
    out.hits = best(graph, std::move(kept), k_prime);
  }
  // With m 30 and fetch 80, 30 kept hits are complete, but 22 are not, and a wider beam may find
  // the rest. Once the beam reaches n, the walk width is capped and a wider attempt would repeat
  // it.
  out.complete = m == 0 || (out.hits.size() == m && m <= fetch);
  out.exhausted = out.complete || beam >= n;
  return out;
}

Result<std::optional<std::set<NodeId>>, StorageError> GraphSearch::filter_candidates() const {
  using Candidates = std::optional<std::set<NodeId>>;
  // A cap of 0 turns candidates off, and the search goes on unfiltered.
  const uint64_t cap = env::count(kCandidateCapVariable).value_or(kDefaultCandidateCap);
  if (cap == 0) return Candidates();
  Candidates candidates;
  for (const VectorFilterTerm& term : *request_.filter_terms) {
    std::set<NodeId> term_ids;
    bool abandoned = false;
    for (const PropertyValue& value : term.values) {
      // term_ids never exceeds the cap here, so the subtraction cannot wrap. With cap 8192 and
      // 8000 ids held, room is 192 and 193 are requested; getting 193 back abandons the term.
      const uint64_t room = cap - term_ids.size();
      // One id more than there is room for tells an answer that fits from
      // one that was cut at the limit; a cut answer would drop nodes.
      auto found = snapshot_.indexed_node_ids_by_property_value(
          request_.label, term.property, value, sat_add(room, 1), std::nullopt, std::nullopt,
          request_.ctx);
      if (!found) return unexpected(std::move(found).error());
      if (found->kind != Snapshot::IndexedNodeIds::Kind::Ids || found->ids.size() > room) {
        abandoned = true;
        break;
      }
      term_ids.insert(found->ids.begin(), found->ids.end());
      if (term_ids.size() > cap) {
        abandoned = true;
        break;
      }
    }
    // An abandoned term narrows nothing; intersecting with its partial ids would lose matching
    // nodes.
    if (abandoned) continue;
    if (!candidates) {
      candidates = std::move(term_ids);
    } else {
      std::set<NodeId> both;
      std::set_intersection(candidates->begin(), candidates->end(), term_ids.begin(),
                            term_ids.end(), std::inserter(both, both.end()));
      candidates = std::move(both);
    }
    if (candidates->empty()) break;
  }
  return candidates;
}

AttemptHits GraphSearch::candidate_search(const VectorGraph& graph, uint64_t fetch,
                                          uint64_t beam) const {
  const uint64_t n = graph.point_count();
  const uint64_t k_prime = std::min(n, fetch);
  const std::set<NodeId>& candidates = *candidates_;
  const std::vector<search::Neighbor> results = neighbors(graph, k_prime, beam);
  std::vector<VectorHit> kept;
  auto it = vector::candidate_hits(results, graph, candidates, approximate(graph), query_);
  while (auto hit = it.next()) kept.push_back(*hit);
  AttemptHits out;
  out.hits = best(graph, std::move(kept), k_prime);
  // A candidate that has no point in the graph keeps the hits below the candidate count, so such a
  // search ends through a beam of at least n instead.
  out.complete = candidates.empty() ||
                 (candidates.size() <= fetch && out.hits.size() == candidates.size());
  out.exhausted = out.complete || beam >= n;
  return out;
}

Result<AttemptResult, StorageError> GraphSearch::attempt(uint64_t fetch, uint64_t beam) {
  const VectorGraph* graph = KORVEL_TRY(open());
  // Damage is tested before the walk, and again in checked, because an in-place graph may fail its
  // checks only while rows are being read.
  if (graph == nullptr || damaged(*graph)) return Stop::Decline;
  // A graph whose entry cannot reach all its points (a walk as wide as the
  // graph reached fewer) may leave out hits of the answer, however wide the
  // attempt: only the scan can give it then.
  auto checked = [this](const VectorGraph& g, AttemptHits hits) -> AttemptResult {
    if (damaged(g) || missed_points_) return Stop::Decline;
    return hits;
  };
  if (postings_mode_) {
    if (std::optional<AttemptHits> hits = postings_search(*graph, fetch, beam)) return checked(*graph, std::move(*hits));
    // Whether postings can serve depends on the graph and the terms, not on the attempt's size, so
    // later attempts need not try them again.
    postings_mode_ = false;
  }
  if (request_.filter_terms && !candidates_computed_) {
    candidates_computed_ = true;
    candidates_ = KORVEL_TRY(filter_candidates());
    // An empty set ends the search, whereas an absent one means no term could be used and leads to
    // the plain search.
    if (candidates_ && candidates_->empty()) return Stop::Empty;
  }
  if (candidates_) return checked(*graph, candidate_search(*graph, fetch, beam));
  return checked(*graph, plain_search(*graph, fetch, beam));
}

}  // namespace korvel::vector_search
