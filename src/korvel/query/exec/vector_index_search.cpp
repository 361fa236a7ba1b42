// vector_index_search: index choice and trust checks, the exact scoring of
// unflushed vectors, then attempts over the one vector graph, each wider
// than the last, until the rows are known to be the answer or the search
// declines. The graph searches themselves are storage's
// (storage/read/search/vector_graph_search.h).
#include "korvel/query/exec/vector_index_search.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "korvel/core/keyed_hash.h"
#include "korvel/query/eval/vector_pair.h"
#include "korvel/storage/read/search/memtable_vectors.h"
#include "korvel/storage/read/search/search_sidecar.h"
#include "korvel/storage/read/search/vector_graph_search.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel {

namespace {

// With a predicate, graph hits can be dropped after the search, so up to four attempts are made,
// each fetching by a wider factor. Without one, run() makes a single attempt.
constexpr uint64_t kPredicateAttempts = 4;

// Any status but Ok counts, and the callers report each of them as a timeout error.
bool deadline_passed(const ReadContext* ctx) {
  return ReadContext::check(ctx) != ReadContext::Status::Ok;
}

// Decides the sort direction and which score is the worst hit in resolve(). Only the Euclidean
// metric is a distance, where the smallest value wins.
bool higher_is_better(VectorMetric m) { return m != VectorMetric::Euclidean; }

// Null and non-boolean predicate results drop the row just as false does.
bool is_true(const RuntimeValue& v) {
  const bool* b = v.get_if<bool>();
  return b != nullptr && *b;
}

// What one attempt came to: Answer makes its rows final, Decline hands the query back to the
// caller's scan, and Widen discards the rows and tries again with a larger factor.
enum class Verdict : uint8_t { Answer, Decline, Widen };

// One object serves one run(). The steps depend on each other: choose_index() sets index_, which
// take_query() and memtable_phase() read, and memtable_phase() fills the ids and hits that every
// resolve() reuses. A second run() would append to the same vectors again.
class VectorSearch {
 public:
  VectorSearch(const Snapshot& snapshot, const VectorSearchRequest& req)
      : snapshot_(snapshot), req_(req) {}

  Result<VectorSearchAnswer, QueryError> run();

 private:
  using Rows = std::vector<Row>;

  bool choose_index();
  bool take_query();
  Result<void, QueryError> memtable_phase();
  Result<bool, QueryError> score_memtable_vector(const MemtableVector& entry);
  Result<Verdict, QueryError> resolve(vector_search::AttemptHits attempt, uint64_t fetch, Rows& rows);
  Result<void, QueryError> rescore_int8(std::vector<VectorHit>& hits,
                                        std::vector<WideVectorHit>& out, bool& verified,
                                        std::unordered_map<NodeId, NodeValue, KeyedHash>& values);
  Result<std::vector<std::optional<NodeRecord>>, QueryError> lookup(std::span<const NodeId> ids);
  // The nodes of the answer's rows: projected when the request says so and
  // no predicate reads them.
  Result<std::vector<std::optional<NodeRecord>>, QueryError> lookup_rows(std::span<const NodeId> ids);
  // Binary search, so memtable_ids_ must stay in ascending order and be filled before the first
  // call.
  bool in_memtable(const NodeId& id) const {
    return std::binary_search(memtable_ids_.begin(), memtable_ids_.end(), id);
  }
  Row node_row(NodeValue node) const {
    Row row;
    row.insert_or_assign(std::string(req_.node_binding), RuntimeValue(std::move(node)));
    return row;
  }

  const Snapshot& snapshot_;
  const VectorSearchRequest& req_;
  const VectorIndexDescriptor* index_ = nullptr;
  std::vector<float> query_;
  // The query as a runtime value, the form in which vector_pair_args takes it. It is built from
  // query_, so a VecI8 query is scored by the same floats that the graph is searched with.
  RuntimeValue query_value_;
  // Every memtable node id, ascending; they hide that node's graph hits.
  std::vector<NodeId> memtable_ids_;
  // Exact scores of the unflushed vectors that passed the predicate. Each attempt copies them into
  // its merged list, so they must not be changed between attempts.
  std::vector<WideVectorHit> memtable_hits_;
  // Cleared when a memtable node could not be looked up for the predicate. Each attempt starts
  // from this value, so widening cannot restore it.
  bool verified_ = true;
};

// Takes the first index that matches label, property and metric together. An index on the same
// property under another metric is of no use, since its graph scores would rank the nodes
// differently.
bool VectorSearch::choose_index() {
  if (!req_.label) return false;
  for (const VectorIndexDescriptor& d : snapshot_.manifest().vector_indexes) {
    if (d.label == *req_.label && d.property == req_.property && d.metric == req_.metric) {
      index_ = &d;
      return true;
    }
  }
  return false;
}

bool VectorSearch::take_query() {
  if (req_.query == nullptr) return false;
  if (const auto* v = req_.query->get_if<std::vector<float>>()) {
    query_ = *v;
  } else if (const auto* q = req_.query->get_if<VecI8>()) {
    query_.reserve(q->codes.size());
    // Turns the codes back into floats: with scale 0.5, the codes 2 and -4 become 1.0 and -2.0.
    for (int8_t c : q->codes) query_.push_back(static_cast<float>(c) * q->scale);
  } else {
    return false;
  }
  // A query of another length declines instead of failing here, which leaves any error about it to
  // the caller's scan. index_ must already be set.
  if (query_.size() != index_->dim) return false;
  // A cosine query without a non-zero element has no direction to compare.
  if (req_.metric == VectorMetric::Cosine &&
      std::all_of(query_.begin(), query_.end(), [](float x) { return x == 0.0f; })) {
    return false;
  }
  query_value_ = RuntimeValue(query_);
  return true;
}

// The result is matched to `ids` by position, with an empty optional where no node was found.
// Callers rely on that to pair nodes with their hits.
Result<std::vector<std::optional<NodeRecord>>, QueryError> VectorSearch::lookup(
    std::span<const NodeId> ids) {
  auto found = snapshot_.batch_lookup_nodes("", ids, req_.ctx);
  if (!found) return unexpected(QueryError(std::move(found).error()));
  return std::move(*found);
}

Result<std::vector<std::optional<NodeRecord>>, QueryError> VectorSearch::lookup_rows(
    std::span<const NodeId> ids) {
  if (!req_.node_properties || req_.predicate != nullptr) return lookup(ids);
  auto found = snapshot_.batch_lookup_nodes_projected("", ids, *req_.node_properties, req_.ctx);
  if (!found) return unexpected(QueryError(std::move(found).error()));
  return std::move(*found);
}

// Adds the entry's exact score to the memtable hits unless the pair is not
// comparable; fails with the scoring error.
Result<bool, QueryError> VectorSearch::score_memtable_vector(const MemtableVector& entry) {
  auto score = vector_pair_args(req_.metric, RuntimeValue(*entry.vector), query_value_, req_.span);
  if (!score) return unexpected(QueryError(std::move(score).error()));
  // A pair that cannot be compared adds no hit, yet the id stays in memtable_ids_, so the older
  // graph copy of the node remains hidden.
  if (!*score) return false;
  memtable_hits_.push_back(WideVectorHit{(*score)->score, entry.id});
  return true;
}

Result<void, QueryError> VectorSearch::memtable_phase() {
  auto listed = read::memtable_vectors(snapshot_, index_->label, req_.property);
  if (!listed) return unexpected(QueryError(std::move(listed).error()));
  memtable_ids_.reserve(listed->size());
  // Entries without a vector are listed too. Their node's latest version has no vector to score,
  // and its older graph hit must not come back as a row.
  for (const MemtableVector& e : *listed) memtable_ids_.push_back(e.id);
  memtable_hits_.reserve(listed->size());

  // Without a predicate the score needs only the memtable vector, so no node is read here. The
  // nodes that reach the window are read later, in resolve().
  if (req_.predicate == nullptr) {
    for (const MemtableVector& e : *listed) {
      if (e.vector) KORVEL_TRY(score_memtable_vector(e));
    }
    return {};
  }

  std::vector<const MemtableVector*> with_vector;
  for (const MemtableVector& e : *listed) {
    if (e.vector) with_vector.push_back(&e);
  }
  std::vector<NodeId> ids;
  for (size_t at = 0; at < with_vector.size(); at += vector::kLookupChunk) {
    if (deadline_passed(req_.ctx)) return unexpected(QueryError::timeout());
    const size_t end = std::min(with_vector.size(), at + vector::kLookupChunk);
    ids.clear();
    for (size_t i = at; i < end; ++i) ids.push_back(with_vector[i]->id);
    std::vector<std::optional<NodeRecord>> nodes = KORVEL_TRY(lookup(ids));
    for (size_t i = at; i < end; ++i) {
      std::optional<NodeRecord>& node = nodes[i - at];
      if (!node) {
        // The predicate cannot be judged without the node, so the entry is left out. Clearing the
        // flag keeps resolve() from accepting a short result as the full answer.
        verified_ = false;
        continue;
      }
      // The looked-up node serves the predicate; the score comes from the
      // memtable vector.
      const Row row = node_row(value::property_map_to_runtime(std::move(*node)));
      auto keep = evaluate(*req_.predicate, row, *req_.params);
      if (!keep) return unexpected(QueryError(std::move(keep).error()));
      if (is_true(*keep)) KORVEL_TRY(score_memtable_vector(*with_vector[i]));
    }
  }
  return {};
}

// Replaces the scores of an Int8 graph by scores computed from each node's stored property. The
// nodes read on the way are kept in `values`, so resolve() need not read them again. A hit whose
// node or property is missing, or whose pair is not comparable, is left out and clears `verified`.
Result<void, QueryError> VectorSearch::rescore_int8(
    std::vector<VectorHit>& hits, std::vector<WideVectorHit>& out, bool& verified,
    std::unordered_map<NodeId, NodeValue, KeyedHash>& values) {
  std::vector<NodeId> ids;
  for (size_t at = 0; at < hits.size(); at += vector::kLookupChunk) {
    if (deadline_passed(req_.ctx)) return unexpected(QueryError::timeout());
    const size_t end = std::min(hits.size(), at + vector::kLookupChunk);
    // Memtable ids are dropped below whatever a lookup finds.
    ids.clear();
    for (size_t i = at; i < end; ++i) {
      if (!in_memtable(hits[i].id)) ids.push_back(hits[i].id);
    }
    std::vector<std::optional<NodeRecord>> nodes = KORVEL_TRY(lookup(ids));
    // `nodes` has entries only for ids outside the memtable, so it needs its own cursor. For hits
    // A, M, B with M in the memtable, ids is A, B, and B at position 2 of the hits is nodes[1].
    size_t next = 0;
    for (size_t i = at; i < end; ++i) {
      if (deadline_passed(req_.ctx)) return unexpected(QueryError::timeout());
      if (in_memtable(hits[i].id)) continue;
      std::optional<NodeRecord>& node = nodes[next++];
      if (!node) {
        verified = false;
        continue;
      }
      NodeValue value = value::property_map_to_runtime(std::move(*node));
      auto prop = value.properties.find(req_.property);
      if (prop == value.properties.end()) {
        verified = false;
        continue;
      }
      auto score = vector_pair_args(req_.metric, prop->second, query_value_, req_.span);
      if (!score) return unexpected(QueryError(std::move(score).error()));
      if (!*score) {
        verified = false;
        continue;
      }
      out.push_back(WideVectorHit{(*score)->score, hits[i].id});
      values.insert_or_assign(hits[i].id, std::move(value));
    }
  }
  return {};
}

// Turns one attempt's graph hits into rows and judges them: rescore if quantised, merge with the
// memtable hits, sort best first, then read nodes and apply the predicate until k rows are found.
Result<Verdict, QueryError> VectorSearch::resolve(vector_search::AttemptHits attempt, uint64_t fetch,
                                                  Rows& rows) {
  // A local copy, so a node missed in this attempt does not count against the next one.
  bool verified = verified_;
  std::unordered_map<NodeId, NodeValue, KeyedHash> values;
  std::vector<WideVectorHit> sst_hits;
  sst_hits.reserve(attempt.hits.size());
  if (index_->quantization == VectorQuantization::Int8) {
    KORVEL_TRY(rescore_int8(attempt.hits, sst_hits, verified, values));
  } else {
    for (const VectorHit& h : attempt.hits) sst_hits.push_back(WideVectorHit{h.score, h.id});
  }

  // A graph search cut at `fetch` hits may have left out points no better
  // than its worst hit. An unflushed row scoring below that hit could be
  // displaced by one of them that passes the predicate, so it is no row of
  // the answer until a wider attempt (or the scan) has looked further.
  const bool higher = higher_is_better(req_.metric);
  const bool cut = !attempt.complete && attempt.hits.size() >= fetch && !sst_hits.empty();
  double boundary = 0.0;
  for (size_t i = 0; i < sst_hits.size(); ++i) {
    const double s = sst_hits[i].score;
    // Keeps the worst score: for 0.9, 0.7, 0.8 that is 0.7 when higher is better and 0.9 when
    // lower is better. It is searched for because rescoring may have changed the order of the
    // hits.
    if (i == 0 || (higher ? s < boundary : s > boundary)) boundary = s;
  }
  bool displaceable = false;

  // Last write wins: a memtable version hides every graph copy, and the
  // first graph hit of an id hides later ones.
  std::unordered_set<NodeId, KeyedHash> seen;
  std::vector<WideVectorHit> merged;
  merged.reserve(sst_hits.size() + memtable_hits_.size());
  for (const WideVectorHit& h : sst_hits) {
    if (in_memtable(h.id) || !seen.insert(h.id).second) continue;
    merged.push_back(h);
  }
  merged.insert(merged.end(), memtable_hits_.begin(), memtable_hits_.end());
  if (higher_is_better(req_.metric)) {
    vector::sort_by_score_descending(merged);
  } else {
    vector::sort_by_score_ascending(merged);
  }

  // Capped at one chunk, since k may be far larger than the number of rows that pass the
  // predicate.
  rows.reserve(std::min<uint64_t>({merged.size(), req_.k, vector::kLookupChunk}));
  std::vector<NodeId> ids;
  std::unordered_map<NodeId, NodeValue, KeyedHash> chunk_nodes;
  // Nodes are read a chunk at a time, so a small k does not cause reads for the whole merged list.
  for (size_t at = 0; at < merged.size() && rows.size() < req_.k; at += vector::kLookupChunk) {
    if (deadline_passed(req_.ctx)) return unexpected(QueryError::timeout());
    const size_t end = std::min(merged.size(), at + vector::kLookupChunk);
    ids.clear();
    for (size_t i = at; i < end; ++i) {
      if (!values.contains(merged[i].id)) ids.push_back(merged[i].id);
    }
    chunk_nodes.clear();
    std::vector<std::optional<NodeRecord>> found = KORVEL_TRY(lookup_rows(ids));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (found[i]) chunk_nodes.insert_or_assign(ids[i], value::property_map_to_runtime(std::move(*found[i])));
    }
    for (size_t i = at; i < end; ++i) {
      if (rows.size() >= req_.k) break;
      if (deadline_passed(req_.ctx)) return unexpected(QueryError::timeout());
      const WideVectorHit& hit = merged[i];
      auto from = values.find(hit.id);
      std::optional<NodeValue> node;
      if (from != values.end()) {
        node = std::move(from->second);
        // Erased once moved out, so an emptied node cannot be found again. The merge keeps one
        // graph hit per id, so the entry is not needed later.
        values.erase(from);
      } else if (auto c = chunk_nodes.find(hit.id); c != chunk_nodes.end()) {
        node = std::move(c->second);
        chunk_nodes.erase(c);
      }
      if (!node) {
        verified = false;
        continue;
      }
      Row row = node_row(std::move(*node));
      row.insert_or_assign(std::string(req_.score_binding), RuntimeValue(hit.score));
      // Memtable hits passed the predicate in the memtable phase.
      if (req_.predicate != nullptr && !in_memtable(hit.id)) {
        auto keep = evaluate(*req_.predicate, row, *req_.params);
        if (!keep) return unexpected(QueryError(std::move(keep).error()));
        if (!is_true(*keep)) continue;
      }
      // With fetch 10, ten graph hits and a worst similarity of 0.80, an unflushed row at 0.75 is
      // marked: a point the graph left out could score 0.78 and belong ahead of it.
      if (cut && in_memtable(hit.id) && (higher ? hit.score < boundary : hit.score > boundary)) {
        displaceable = true;
      }
      rows.push_back(std::move(row));
    }
  }

  // The order of these tests matters. A full window holding a displaceable row must be caught
  // before the plain test for k rows, which would accept it.
  if (rows.size() >= req_.k && displaceable) return attempt.exhausted ? Verdict::Decline : Verdict::Widen;
  if (rows.size() >= req_.k) return Verdict::Answer;
  // Fewer than k rows are the answer only if the graph had nothing more to give and no candidate
  // was lost. With k = 10, seven rows from a complete, verified attempt are returned; if one node
  // lookup failed, the search goes on or declines.
  if (attempt.complete && verified) return Verdict::Answer;
  if (attempt.exhausted) return Verdict::Decline;
  return Verdict::Widen;
}

Result<VectorSearchAnswer, QueryError> VectorSearch::run() {
  const VectorSearchAnswer decline;
  if (!choose_index()) return decline;
  // Checked before any vector is read, so a stale index costs no memtable work.
  if (read::search_index_stale(snapshot_.manifest_state(), index_->name, SstKind::VectorGraph)) {
    return decline;
  }
  if (!take_query()) return decline;
  if (req_.filter_terms) {
    for (const VectorFilterTerm& t : *req_.filter_terms) {
      // A term without values, as an IN over an empty list gives, matches no node. That is a known
      // empty answer, not a decline, so the caller does not scan.
      if (t.values.empty()) return VectorSearchAnswer{Rows{}};
    }
  }
  KORVEL_TRY(memtable_phase());

  const bool has_predicate = req_.predicate != nullptr;
  uint64_t factor = vector::oversampling_factor(has_predicate, index_->quantization);
  const uint64_t attempts = has_predicate ? kPredicateAttempts : 1;
  vector_search::GraphSearch graph(snapshot_, *index_, query_,
                                   VectorGraphQuery{*req_.label, req_.filter_terms, req_.ctx});
  for (uint64_t attempt = 0; attempt < attempts; ++attempt) {
    // The memtable size goes in because resolve() drops graph hits with those ids, which would
    // otherwise use up places in the fetch.
    const uint64_t fetch = vector::fetch_count(req_.k, factor, memtable_ids_.size());
    const uint64_t beam = vector::beam_width(req_.ef, fetch);
    auto hits = KORVEL_TRY(graph.attempt(fetch, beam));
    if (auto* stop = std::get_if<vector_search::Stop>(&hits)) {
      if (*stop == vector_search::Stop::Decline) return decline;
      // Any stop but Decline means there are no rows to find, which is an answer in itself.
      return VectorSearchAnswer{Rows{}};
    }
    Rows rows;
    const Verdict verdict =
        KORVEL_TRY(resolve(std::move(std::get<vector_search::AttemptHits>(hits)), fetch, rows));
    if (verdict == Verdict::Answer) return VectorSearchAnswer{std::move(rows)};
    if (verdict == Verdict::Decline) return decline;
    factor = vector::widen(factor);
  }
  // Reached when the last attempt still asked to widen. Without a predicate that is the first one.
  return decline;
}

}  // namespace

Result<VectorSearchAnswer, QueryError> vector_index_search(const Snapshot& snapshot,
                                                           const VectorSearchRequest& request) {
  return VectorSearch(snapshot, request).run();
}

namespace vector {

namespace {

int64_t total_order_key(double d) {
  const int64_t bits = std::bit_cast<int64_t>(d);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

}  // namespace

// Comparing the doubles with < would not give a valid sort order once a NaN is present; the
// integer keys do. Rows with equal keys keep the order in which they were scanned.
void sort_hits_by_distance(std::vector<ScoredRow>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ScoredRow& a, const ScoredRow& b) {
    return total_order_key(a.key) < total_order_key(b.key);
  });
}

}  // namespace vector
}  // namespace korvel
